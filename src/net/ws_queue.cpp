#include "net/ws_queue.hpp"

#include "base/base64.hpp"

namespace vidovo {

namespace detail {
struct WsQueueState {
    std::mutex mutex;
    std::deque<WsOutgoing> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::function<void()> wake;
};
}  // namespace detail

namespace {
void wake(detail::WsQueueState& s, std::unique_lock<std::mutex>& lock) {
    auto waker = s.wake;
    lock.unlock();
    if (waker) waker();
}
}  // namespace

std::pair<WsSender, WsReceiver> ws_queue() {
    auto s = std::make_shared<detail::WsQueueState>();
    return {WsSender(s), WsReceiver(s)};
}

WsSender::WsSender(std::shared_ptr<detail::WsQueueState> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
}

WsSender::WsSender(const WsSender& other) : WsSender(other.s_) {}

WsSender& WsSender::operator=(const WsSender& other) {
    if (this != &other) {
        WsSender copy(other);
        *this = std::move(copy);
    }
    return *this;
}

WsSender& WsSender::operator=(WsSender&& other) noexcept {
    if (this != &other) {
        release();
        s_ = std::move(other.s_);
    }
    return *this;
}

WsSender::~WsSender() { release(); }

void WsSender::release() {
    if (!s_) return;
    auto s = std::move(s_);
    std::unique_lock lock(s->mutex);
    if (--s->senders == 0) wake(*s, lock);
}

bool WsSender::send(WsOutgoing item) const {
    std::unique_lock lock(s_->mutex);
    if (!s_->receiver_alive) return false;
    s_->items.push_back(std::move(item));
    wake(*s_, lock);
    return true;
}

WsReceiver::~WsReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->items.clear();
    s_->wake = nullptr;
}

std::optional<WsOutgoing> WsReceiver::try_pop() {
    std::lock_guard lock(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    WsOutgoing item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
}

bool WsReceiver::ended() const {
    std::lock_guard lock(s_->mutex);
    return s_->items.empty() && s_->senders == 0;
}

void WsReceiver::set_waker(std::function<void()> wake) {
    std::lock_guard lock(s_->mutex);
    s_->wake = std::move(wake);
}

Status ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data) {
    const Error closed{"", "socket closed"};
    std::optional<WsSender> sender;
    {
        std::lock_guard lock(sockets.mutex);
        auto it = sockets.sockets.find(id);
        if (it == sockets.sockets.end()) return closed;
        sender.emplace(it->second);
    }
    WsOutgoing item;
    if (kind == "binary") {
        auto bytes = base64_decode(data);
        if (!bytes) return bytes.error();
        item = WsBinary{std::move(*bytes)};
    } else {
        item = WsText{data};
    }
    if (!sender->send(std::move(item))) return closed;
    return success();
}

void ws_close(WsSockets& sockets, std::uint64_t id) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    if (it != sockets.sockets.end()) (void)it->second.send(WsClose{});
}

}  // namespace vidovo
