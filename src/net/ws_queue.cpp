#include "net/ws_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/await.hpp"
#include "base/base64.hpp"

namespace vidovo {

namespace asio = boost::asio;

std::pair<WsSender, WsReceiver> ws_queue() { return channel<WsOutgoing>(); }

std::uint64_t ws_message_cost(const WsOutgoing& message) {
    if (const auto* text = std::get_if<WsText>(&message)) return text->text.size() + ws_message_overhead;
    if (const auto* binary = std::get_if<WsBinary>(&message)) return binary->bytes.size() + ws_message_overhead;
    return 0;
}

// ----- what a socket holds ----------------------------------------------------------------------

bool WsInput::take(std::uint64_t cost) {
    std::lock_guard lock(mutex_);
    if (cost > ws_input_limit - held_) return false;
    held_ += cost;
    return true;
}

void WsInput::written(std::uint64_t cost) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, cost);
    ++writes_;
    notify();
}

void WsInput::ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    notify();
}

void WsInput::notify() {
    // A notice already waiting says the same: the waiter looks at the counts after each.
    if (waiter_) waiter_->try_send(boost::system::error_code{});
}

asio::awaitable<WsInput::Room> WsInput::wait_for_room(std::chrono::milliseconds stall_limit) {
    const auto executor = co_await asio::this_coro::executor;
    auto notice = std::make_shared<Notice>(executor, 1);
    {
        std::lock_guard lock(mutex_);
        if (held_ <= ws_input_limit / 2 || waiter_) co_return Room::room;
        if (ended_) co_return Room::ended;
        waiter_ = notice;
    }
    asio::steady_timer timer(executor);
    for (;;) {
        // Each write starts the stall limit afresh: a daemon that takes the input slowly is waited for.
        std::uint64_t writes_before = 0;
        {
            std::lock_guard lock(mutex_);
            writes_before = writes_;
        }
        auto stalled = std::make_shared<std::atomic<bool>>(false);
        timer.expires_after(stall_limit);
        // Touches only what is safe from any thread: the flag and the channel.
        timer.async_wait([notice, stalled](const boost::system::error_code& ec) {
            if (ec) return;
            stalled->store(true);
            notice->cancel();
        });
        co_await notice->async_receive(use_tuple);
        timer.cancel();
        std::lock_guard lock(mutex_);
        std::optional<Room> outcome;
        if (held_ <= ws_input_limit / 2)
            outcome = Room::room;
        else if (ended_)
            outcome = Room::ended;
        else if (stalled->load() && writes_ == writes_before)
            outcome = Room::stalled;
        if (outcome) {
            waiter_.reset();
            co_return *outcome;
        }
    }
}

std::string ws_input_stalled(std::chrono::milliseconds stall_limit) {
    const auto seconds = std::chrono::duration<double>(stall_limit).count();
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return std::string("the terminal has taken none of the input for ") + text + " s";
}

asio::awaitable<Status> ws_room(std::shared_ptr<WsInput> input, std::chrono::milliseconds stall_limit) {
    const WsInput::Room room = co_await input->wait_for_room(stall_limit);
    Status answer = success();
    if (room == WsInput::Room::stalled)
        answer = Error{"", ws_input_stalled(stall_limit)};
    else if (room == WsInput::Room::ended)
        answer = Error{"", "socket closed"};
    co_return answer;
}

// ----- the commands' steps ----------------------------------------------------------------------

Result<std::shared_ptr<WsInput>> ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind,
                                         const std::string& data) {
    const Error closed{"", "socket closed"};
    std::optional<WsSender> sender;
    std::shared_ptr<WsInput> input;
    {
        std::lock_guard lock(sockets.mutex);
        auto it = sockets.sockets.find(id);
        if (it == sockets.sockets.end()) return closed;
        sender.emplace(it->second.queue);
        input = it->second.input;
    }
    WsOutgoing item;
    if (kind == "binary") {
        auto bytes = base64_decode(data);
        if (!bytes) return bytes.error();
        item = WsBinary{std::move(*bytes)};
    } else {
        item = WsText{data};
    }
    const std::uint64_t cost = ws_message_cost(item);
    if (!input->take(cost)) return Error{"", std::string(ws_input_full)};
    if (!sender->send(std::move(item))) {
        input->written(cost);
        return closed;
    }
    return input;
}

void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    if (it != sockets.sockets.end() && it->second.control.acknowledged) it->second.control.acknowledged(bytes);
}

void ws_close(WsSockets& sockets, std::uint64_t id) {
    std::lock_guard lock(sockets.mutex);
    auto it = sockets.sockets.find(id);
    if (it == sockets.sockets.end()) return;
    (void)it->second.queue.send(WsClose{});
    if (it->second.control.closing) it->second.control.closing();
}

}  // namespace vidovo
