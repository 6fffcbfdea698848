// The websocket bridge: its registry and outgoing queues (what `ws_send` and `ws_close` put on a
// socket's queue, and the queue the socket's pump drains), and `ws_open`, which connects a socket
// to a daemon and starts the pump that carries its messages to and from the page.
#pragma once

#include <chrono>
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

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "shell/shell.hpp"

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

// A message to the page on a socket's `onEvent` channel.
struct WsEvent {
    enum class Kind { open, binary, text, close };
    Kind kind = Kind::open;
    // binary: the message's bytes in standard Base64; text: the message; close: the reason.
    std::string value;

    // {"kind":"open"}, {"kind":"binary","data":...}, {"kind":"text","data":...} or
    // {"kind":"close","reason":...}, "kind" first.
    shell::Value to_json() const;
    bool operator==(const WsEvent&) const = default;
};

// Waits and limits of the bridge that tests shorten.
struct WsTimings {
    // From the start of the TCP connection until the opening handshake is complete.
    std::chrono::milliseconds open_limit{135000};
    // How often an open socket looks whether the page that opened it is still there (it also looks
    // whenever a message arrives).
    std::chrono::milliseconds page_check{2000};
};
WsTimings& ws_timings();

// Messages from a daemon longer than this end the socket, and so do frames longer than the frame
// limit.
inline constexpr std::size_t ws_message_limit = 64u << 20;
inline constexpr std::size_t ws_frame_limit = 16u << 20;

struct AppState;

// The command `ws_open`: connects to the websocket at `path` of the daemon that target `ip` names
// (after the connect gate for "connect:" targets), registers it in `state.ws_sockets` and starts its
// pump on the calling task's executor; answers the new socket id. {"kind":"open"} goes out on
// `on_event` before the answer, and exactly one {"kind":"close"} when the pump ends: on `ws_close`,
// the daemon's close or a failure, or once the page that opened the socket is gone. Errors are
// whole command-error texts; a failed open registers nothing and sends nothing.
boost::asio::awaitable<Result<std::uint64_t>> ws_open(AppState& state, std::string ip, std::string path,
                                                      shell::ChannelPtr on_event);

}  // namespace vidovo
