// What the native side sends the page (answers, events, channel messages) on its way there: gathered
// into batches, an answer held a moment for its siblings, and kept, in order, while the page cannot be
// handed it, each until its time runs out. It knows nothing of the web view: it is given how to hand a
// batch to the page and whether a batch of so many bytes can be handed over now. One thread (the main
// thread); tests drive it with times of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell::detail {

// Why a delivery did not reach the page: this computer's own shortage, in the words its other
// failures for want of descriptors use. An answer becomes this failure; a channel ends with it.
inline constexpr const char* undelivered_answer =
    "io: this computer has too many open files to pass the answer to the window in time";
inline constexpr const char* undelivered_message =
    "this computer has too many open files to pass its messages to the window in time";

// A channel, as its messages on their way to the page see it.
class ChannelEnd {
public:
    virtual ~ChannelEnd() = default;
    // Whether the channel has ended: its messages no longer go.
    virtual bool ended() const = 0;
    // Ends the channel because one of its messages cannot reach the page in time, for `failure`;
    // answers the JSON of its last message, which the page gets in that one's place (nullopt: none).
    virtual std::optional<std::string> end(const std::string& failure) = 0;
};

// What the page's delivery function is handed: what it is, for whom, its place among its channel's
// messages, its JSON, and, for a channel's message with data, the field "data" passed apart from
// its JSON (else empty). A channel's message names its channel.
enum class DeliveryKind { event, reply, channel, channel_data };
struct Delivery {
    DeliveryKind kind = DeliveryKind::event;
    std::string target;
    double index = 0;
    std::string payload;
    std::string data;
    std::shared_ptr<ChannelEnd> channel;
};

// Whether a delivery may wait a moment for company: an answer whose sibling calls still run.
enum class Hold : bool { no, for_siblings };

class Outbox {
public:
    using Clock = std::chrono::steady_clock;
    // Hands `batch` (one delivery or more, in order) to the page.
    using HandOver = std::function<void(std::vector<Delivery> batch)>;
    // Whether a batch of `bytes` (as `cost` counts them) can be handed to the page now.
    using CanHandOver = std::function<bool(std::size_t bytes)>;

    // What goes to the page in one hand-over: every hand-over costs both processes a message and its
    // answer, and each message wakes a thread on each side and then the other side's main thread, so
    // what comes together goes together. A batch stays below this size; a delivery larger than it
    // (a terminal flood's megabyte) goes alone, at once.
    static constexpr std::size_t batch_bytes = 64 * 1024;
    // How long an answer waits for the calls that came in the same message with it: the page makes
    // the calls of a fan-out in one turn and needs all their answers, which then come back together.
    static constexpr std::chrono::milliseconds hold_for{30};
    // How soon a batch that could not be handed over is tried again.
    static constexpr std::chrono::milliseconds room_again{50};
    // How long a delivery without a time limit of its own (an event, a channel's message, the answer
    // to a call that has none) may wait for the page to take it, from when it came.
    static constexpr std::chrono::seconds longest_wait{20};
    // How much of the events set aside for want of room is kept (as `cost` counts them): a shortage
    // that lasts while a program prints line after line must not grow the outbox without end.
    static constexpr std::size_t events_kept_bytes = 4 * 1024 * 1024;

    Outbox(HandOver hand_over, CanHandOver can_hand_over);

    // What a delivery adds to a batch: its texts and what the batch spends to carry them.
    static std::size_t cost(const Delivery& delivery);

    // Queues `delivery` behind everything before it, to reach the page by `deadline` (an answer's, the
    // end of its call's time limit), else within `longest_wait`. It goes at the next `send`; a held
    // one (an answer whose siblings still run) waits up to `hold_for` unless something else goes. A
    // batch that grows past `batch_bytes` goes at once. A message of a channel that has ended is
    // dropped.
    void add(Delivery delivery, Hold hold, Clock::time_point now,
             std::optional<Clock::time_point> deadline = std::nullopt);
    // Hands over, in order and in batches, whatever can go. Without room for a batch, what needs none
    // still goes, and a delivery that cannot go keeps itself and everything after it waiting until a
    // later `send`; but once the time of any delivery has run out, whatever cannot go before it is cut
    // so that it passes: an answer becomes this computer's failure (`undelivered_answer`), and a
    // channel ends with its last message in place of the one that could not go. What takes a cut
    // one's place is never cut itself: it waits first in line until the page takes it, however long
    // that is. An event is not lost: it steps aside, with every event after it, into a line of their
    // own that keeps their order and goes once there is room, up to `events_kept_bytes`, past which
    // the oldest go unsent. (An event may carry state the page would not otherwise learn again.)
    void send(Clock::time_point now);
    // When `send` is next due: a time not later than now means at the loop's next turn; nullopt when
    // nothing waits.
    std::optional<Clock::time_point> due() const;
    // Whether an answer of `bytes` may go to the page ahead of the outbox (in the reply to the
    // message that asked for it): only while nothing sent before it waits, and it can go now. Events
    // set aside for want of room are no such thing: they wait in a line of their own.
    bool may_reply_with(std::size_t bytes) const;
    // Forgets whatever waits: it belongs to a page that is gone.
    void clear();

private:
    struct Entry {
        Delivery delivery;
        std::size_t bytes = 0;
        Clock::time_point deadline;
        // It took the place of a delivery that was cut: it is not cut in turn.
        bool stands_in = false;
    };
    // How many of the first of `entries` can go now, in one batch.
    std::size_t fitting(const std::deque<Entry>& entries) const;
    void hand_over_first(std::deque<Entry>& entries, std::size_t& entries_bytes, std::size_t count);
    // How many of the first deliveries must go now: up to the last whose time has run out.
    std::size_t overdue(Clock::time_point now) const;
    void cut_first();
    // Nothing goes until `retry_at_`, or until the next deadline still to come.
    void wait_for_room(Clock::time_point now);
    // Moves the first event, and every event behind it, to the events set aside.
    void set_events_aside();
    void keep_event(Entry entry);
    void send_events_aside(Clock::time_point now);

    HandOver hand_over_;
    CanHandOver can_hand_over_;
    std::deque<Entry> queue_;  // not yet handed over, in order
    std::size_t queue_bytes_ = 0;
    // Events that could not reach the page in time and those sent after them, in order; while any
    // waits here, every new event joins them. Tried again at `events_retry_at_`.
    std::deque<Entry> events_;
    std::size_t events_bytes_ = 0;
    Clock::time_point events_retry_at_{};
    bool send_now_ = false;                        // something goes at the loop's next turn
    std::optional<Clock::time_point> hold_until_;  // held answers go then
    // The first delivery could not go: only a retry, at `retry_at_`, or the earliest deadline of what
    // waits sends again.
    bool stuck_ = false;
    Clock::time_point retry_at_{};
    Clock::time_point first_deadline_ = Clock::time_point::max();  // kept while stuck
};

}  // namespace shell::detail
