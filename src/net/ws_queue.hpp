// The registry of the page's open websockets and their outgoing queues: what `ws_send` and
// `ws_close` put on a socket's queue, and the queue the socket's pump drains.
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
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/channel.hpp"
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

// A socket's outgoing queue: its sending sides (the registry's and the commands' copies) and the
// one receiving side, held by the socket's pump.
using WsSender = Sender<WsOutgoing>;
using WsReceiver = Receiver<WsOutgoing>;

std::pair<WsSender, WsReceiver> ws_queue();

// The most of the page's input that one socket holds on its way to the daemon: a daemon that stops
// reading holds no more of this process's memory than this. Each message counts its payload and
// `ws_message_overhead` for what keeping it costs besides, so that many small messages are bounded
// as well as a few large ones.
inline constexpr std::uint64_t ws_input_limit = 4u << 20;
inline constexpr std::uint64_t ws_message_overhead = 64;
// What a message counts against the limit.
std::uint64_t ws_message_cost(const WsOutgoing& message);

// What one socket holds of the page's input, counted as `ws_message_cost`: taken by `ws_send` as
// a message is queued, given back by the socket's pump as it is written. Safe from any thread.
class WsInput {
public:
    // Counts a message of `cost` as held; false, counting nothing, when the socket would then hold
    // more than the limit.
    bool take(std::uint64_t cost);
    // The pump has written a message of `cost`, or dropped it.
    void written(std::uint64_t cost);
    // The pump has ended: nothing more is written.
    void ended();

    enum class Room { room, ended, stalled };
    // Waits until the socket holds at most half the limit (`room`), its pump has ended (`ended`), or
    // nothing has been written for `stall_limit` (`stalled`). Answers `room` at once when another
    // wait of the socket is running: only one waits at a time, however many messages come.
    boost::asio::awaitable<Room> wait_for_room(std::chrono::milliseconds stall_limit);

private:
    using Notice = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    void notify();  // under the lock

    std::mutex mutex_;
    std::uint64_t held_ = 0;
    std::uint64_t writes_ = 0;  // messages written so far
    bool ended_ = false;
    std::shared_ptr<Notice> waiter_;
};

// What the page says to a socket that must not wait behind the messages queued for the daemon: a
// daemon that stops reading until its output is read would otherwise never see them. Each only
// hands the word to the socket's pump and never waits; either may be empty.
struct WsControl {
    // The page has drawn this many more bytes of the daemon's output: the pump may read that much more.
    std::function<void(std::uint64_t bytes)> acknowledged;
    // The page has asked to close: the socket ends within its close limit, written out or not.
    std::function<void()> closing;
};

struct WsEntry {
    WsSender queue;
    WsControl control;
    std::shared_ptr<WsInput> input;  // shared with the socket's pump
};

// The registry of open sockets: id -> its queue's sending side and its control. Its lock is held
// only for a lookup, an insert or a removal, never while waiting.
struct WsSockets {
    std::mutex mutex;
    std::map<std::uint64_t, WsEntry> sockets;
};

// Queues one message for socket `id`: with `kind` exactly "binary", `data` is standard Base64 of
// the bytes; any other kind sends `data` as text. Answers the socket's input, on which the sender
// waits for room before the next message. Fails with "socket closed" (unknown id or ended pump;
// looked at first), the Base64 decoder's message, or, when the socket holds too much of the input
// already, `ws_input_full`; a message refused is not queued. Never waits.
Result<std::shared_ptr<WsInput>> ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind,
                                         const std::string& data);

// The refusal of a message that would bring its socket past `ws_input_limit`.
inline constexpr std::string_view ws_input_full =
    "the terminal has not yet taken the input sent before, and at most 4 MiB of it may wait";
static_assert(ws_input_limit == 4u << 20, "ws_input_full names the limit");
// What a sender that waited for room is told when nothing was written for `stall_limit` (the
// message stays queued).
std::string ws_input_stalled(std::chrono::milliseconds stall_limit);

// `ws_send`'s answer: null once `input` holds at most half its limit; "socket closed" when the
// socket ends first; `ws_input_stalled` when nothing of it is written for `stall_limit`.
boost::asio::awaitable<Status> ws_room(std::shared_ptr<WsInput> input, std::chrono::milliseconds stall_limit);

// Tells socket `id` that the page has drawn `bytes` more of its output, ahead of anything queued;
// nothing happens for an unknown or ended socket. Never fails.
void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes);

// Asks socket `id` to close: what was queued before goes first, as long as the daemon takes it
// within the socket's close limit. Nothing happens for an unknown id. Never fails.
void ws_close(WsSockets& sockets, std::uint64_t id);

}  // namespace vidovo
