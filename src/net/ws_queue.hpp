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

// What one socket holds of the page's input, and the answer each message of it gets. Safe from
// any thread.
//
// A message is queued at once, in the order the messages come, and answered later, once:
// - sent, once at most half the limit is held by it and the messages ahead of it, or once its
//   writing has begun (what has begun cannot be taken back): it is written whole unless the socket
//   ends first;
// - stalled, when nothing has been written for the stall limit while it waited: it is taken off
//   the queue and never written, not a byte of it, and so is every other message still waiting;
// - ended, when the socket ends while it waits: nothing of it was written.
// So a sender that waits for each answer holds at most the limit, and one that sends many messages
// at once gets them answered in order.
class WsInput {
public:
    explicit WsInput(std::chrono::milliseconds stall_limit);

    // One queued message's answer, once it has one.
    struct Ticket;
    enum class Answer { sent, stalled, ended };

    // Queues a message of `cost` by calling `push`, which puts it on the socket's queue and answers
    // false when the pump is gone; refuses it unqueued with `ws_input_full` when the socket would
    // then hold more than the limit, and with "socket closed" when the socket has ended.
    Result<std::shared_ptr<Ticket>> queue(std::uint64_t cost, const std::function<bool()>& push);
    // The pump takes the oldest message off its queue: true to write it, false when it was refused
    // and is dropped unwritten.
    bool begin();
    // The pump has written the message it began, of `cost`.
    void written(std::uint64_t cost);
    // The pump has ended: nothing more is written.
    void ended();

    // Waits for the message's answer; runs the stall limit meanwhile.
    boost::asio::awaitable<Answer> answer(std::shared_ptr<Ticket> ticket);
    std::chrono::milliseconds stall_limit() const { return stall_limit_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Queued {
        std::uint64_t cost = 0;
        std::shared_ptr<Ticket> ticket;  // until answered
        bool refused = false;
    };
    // Under the lock, each of these.
    void give(Queued& message, Answer answer);
    // Answers as sent, in order, the messages that now have room.
    void settle();
    // Answers every message that waits with `answer`; the pump drops each unwritten.
    void refuse_waiting(Answer answer);
    void check_stall();

    const std::chrono::milliseconds stall_limit_;
    std::mutex mutex_;
    // Queued and not yet begun, oldest first: those answered, then those that wait.
    std::deque<Queued> queue_;
    std::size_t answered_ = 0;
    std::uint64_t held_ = 0;   // the cost of everything queued or being written
    std::uint64_t ahead_ = 0;  // of that, what is being written and what is answered
    // The last write, or when a message began to wait while none did: the stall limit runs from it.
    // Each write starts it afresh, so a daemon that takes the input slowly is waited for.
    Clock::time_point progress_;
    bool ended_ = false;
};

// What `ws_send` queued: the message's answer waits on its socket's input.
struct WsSent {
    std::shared_ptr<WsInput> input;
    std::shared_ptr<WsInput::Ticket> ticket;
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
// the bytes; any other kind sends `data` as text. Answers where the message's answer will come
// from (`ws_room`). Fails with "socket closed" (unknown id or ended pump; looked at first), the
// Base64 decoder's message, or, when the socket holds too much of the input already,
// `ws_input_full`; a message refused is not queued. Never waits.
Result<WsSent> ws_send(WsSockets& sockets, std::uint64_t id, const std::string& kind, const std::string& data);

// The refusal of a message that would bring its socket past `ws_input_limit`.
inline constexpr std::string_view ws_input_full =
    "the terminal has not yet taken the input sent before, and at most 4 MiB of it may wait";
static_assert(ws_input_limit == 4u << 20, "ws_input_full names the limit");
// The refusal of a message that waited while nothing was written for `stall_limit`.
std::string ws_input_stalled(std::chrono::milliseconds stall_limit);

// `ws_send`'s answer: null once the message is sent (`WsInput`); "socket closed" when the socket
// ends first; `ws_input_stalled` when it was refused for the stall. Neither refusal wrote any of it.
boost::asio::awaitable<Status> ws_room(WsSent sent);

// Tells socket `id` that the page has drawn `bytes` more of its output, ahead of anything queued;
// nothing happens for an unknown or ended socket. Never fails.
void ws_ack(WsSockets& sockets, std::uint64_t id, std::uint64_t bytes);

// Asks socket `id` to close: what was queued before goes first, as long as the daemon takes it
// within the socket's close limit. Nothing happens for an unknown id. Never fails.
void ws_close(WsSockets& sockets, std::uint64_t id);

}  // namespace vidovo
