// The registry of the page's open websockets and their outgoing queues: what `ws_send` and
// `ws_close` put on a socket's queue, and the queue the socket's pump drains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"

namespace vidovo {

struct WsText {
    std::string text;
    bool operator==(const WsText&) const = default;
};
struct WsBinary {
    std::string bytes;
    bool operator==(const WsBinary&) const = default;
};
struct WsClose {
    bool operator==(const WsClose&) const = default;
};
using WsOutgoing = std::variant<WsText, WsBinary, WsClose>;

namespace detail {
struct WsQueueState;
}

// A sending side of one socket's unbounded queue. Copies are further sending sides; the queue
// has ended for the receiver once every sending side is gone. Thread-safe; never waits.
class WsSender {
public:
    WsSender(const WsSender& other);
    WsSender& operator=(const WsSender& other);
    WsSender(WsSender&& other) noexcept = default;
    WsSender& operator=(WsSender&& other) noexcept;
    ~WsSender();
    // Puts `item` on the queue; false when the receiver is gone.
    bool send(WsOutgoing item) const;

private:
    friend std::pair<WsSender, class WsReceiver> ws_queue();
    explicit WsSender(std::shared_ptr<detail::WsQueueState> s);
    void release();
    std::shared_ptr<detail::WsQueueState> s_;
};

// The one receiving side, held by the socket's pump.
class WsReceiver {
public:
    WsReceiver(WsReceiver&&) noexcept = default;
    WsReceiver& operator=(WsReceiver&&) = delete;
    ~WsReceiver();
    // The oldest item, if any.
    std::optional<WsOutgoing> try_pop();
    // True when the queue is empty and every sending side is gone.
    bool ended() const;
    // `wake` runs (on the sender's thread, outside the queue's lock) after every item put on the
    // queue and when the last sending side goes away; it should only post or signal.
    void set_waker(std::function<void()> wake);

private:
    friend std::pair<WsSender, WsReceiver> ws_queue();
    explicit WsReceiver(std::shared_ptr<detail::WsQueueState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::WsQueueState> s_;
};

std::pair<WsSender, WsReceiver> ws_queue();

// The registry of open sockets: id -> sending side of its queue. Its lock is held only for a
// lookup, an insert or a removal, never while waiting.
struct WsSockets {
    std::mutex mutex;
    std::map<std::uint64_t, WsSender> sockets;
};

// Queues one message for socket `id`: with `kind` exactly "binary", `data` is standard Base64 of
// the bytes; any other kind sends `data` as text. Fails with "socket closed" (unknown id or ended
// pump; looked at first) or the Base64 decoder's message.
Status ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data);

// Asks socket `id` to close; nothing happens for an unknown id. Never fails.
void ws_close(WsSockets& sockets, std::uint64_t id);

}  // namespace vidovo
