#include "shell/detail/outbox.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "shell/detail/message.hpp"

namespace shell::detail {

namespace {

// What a batch spends on each delivery besides its texts: the names of its fields, its kind, its
// index, and their framing (about a hundred bytes), with room to spare.
constexpr std::size_t framing_bytes = 128;

}  // namespace

Outbox::Outbox(HandOver hand_over, CanHandOver can_hand_over)
    : hand_over_(std::move(hand_over)), can_hand_over_(std::move(can_hand_over)) {}

std::size_t Outbox::cost(const Delivery& delivery) {
    return delivery.target.size() + delivery.payload.size() + delivery.data.size() + framing_bytes;
}

void Outbox::add(Delivery delivery, Hold hold, Clock::time_point now, std::optional<Clock::time_point> deadline) {
    if (delivery.channel && delivery.channel->ended()) return;
    const std::size_t bytes = cost(delivery);
    // Events keep their order: while some wait aside for room, a new one waits behind them.
    if (delivery.kind == DeliveryKind::event && !events_.empty())
        return keep_event(Entry{std::move(delivery), bytes, now + longest_wait});
    // What waits already goes in a batch of its own when this one would take it past the batch size.
    if (!stuck_ && !queue_.empty() && queue_bytes_ + bytes > batch_bytes) send(now);
    queue_bytes_ += bytes;
    queue_.push_back(Entry{std::move(delivery), bytes, deadline.value_or(now + longest_wait)});
    first_deadline_ = std::min(first_deadline_, queue_.back().deadline);
    // While a delivery waits for room, what comes after it waits too: only a retry, or a deadline,
    // sends.
    if (stuck_) return;
    if (queue_bytes_ > batch_bytes) return send(now);
    if (hold == Hold::no)
        send_now_ = true;
    else if (!send_now_ && !hold_until_)
        hold_until_ = now + hold_for;
}

std::size_t Outbox::fitting(const std::deque<Entry>& entries) const {
    std::size_t count = 0, bytes = 0;
    for (const Entry& entry : entries) {
        if (count > 0 && bytes + entry.bytes > batch_bytes) break;
        bytes += entry.bytes;
        ++count;
    }
    if (can_hand_over_(bytes)) return count;
    // Grown from the first, so that only the delivery that finds no room asks for it again.
    std::size_t fit = 0, fit_bytes = 0;
    while (fit < count && can_hand_over_(fit_bytes + entries[fit].bytes)) fit_bytes += entries[fit++].bytes;
    return fit;
}

void Outbox::send(Clock::time_point now) {
    send_now_ = false;
    hold_until_.reset();
    stuck_ = false;
    std::size_t must_go = overdue(now);
    while (!queue_.empty()) {
        if (const std::size_t count = fitting(queue_); count > 0) {
            hand_over_first(queue_, queue_bytes_, count);
            must_go -= std::min(must_go, count);
            continue;
        }
        // What stands in for a cut delivery is small, and the page takes small ones at any time; should
        // it not, it is tried again rather than lost, since the call or channel it ends has no other.
        if (must_go == 0 || queue_.front().stands_in) {
            wait_for_room(now);
            break;
        }
        cut_first();
        must_go = overdue(now);
    }
    if (!stuck_) first_deadline_ = Clock::time_point::max();
    send_events_aside(now);
}

void Outbox::wait_for_room(Clock::time_point now) {
    stuck_ = true;
    retry_at_ = now + room_again;
    // A deadline already past can change nothing until the first delivery goes: only those to come count.
    first_deadline_ = Clock::time_point::max();
    for (const Entry& entry : queue_)
        if (entry.deadline > now) first_deadline_ = std::min(first_deadline_, entry.deadline);
}

std::size_t Outbox::overdue(Clock::time_point now) const {
    for (std::size_t i = queue_.size(); i > 0; --i)
        if (queue_[i - 1].deadline <= now) return i;
    return 0;
}

void Outbox::cut_first() {
    if (queue_.front().delivery.kind == DeliveryKind::event) return set_events_aside();
    Entry first = std::move(queue_.front());
    queue_bytes_ -= first.bytes;
    queue_.pop_front();
    std::optional<Delivery> instead;
    switch (first.delivery.kind) {
        case DeliveryKind::reply:
            instead = Delivery{
                DeliveryKind::reply, std::move(first.delivery.target), 0, reply_error(undelivered_answer), {}, {}};
            break;
        case DeliveryKind::channel:
        case DeliveryKind::channel_data: {
            const auto channel = first.delivery.channel;
            if (!channel) break;
            if (auto last = channel->end(undelivered_message))
                instead = Delivery{
                    DeliveryKind::channel, first.delivery.target, first.delivery.index, std::move(*last), {}, {}};
            // The channel's later messages go with it: the page would wait for the missing one forever.
            std::erase_if(queue_, [&](const Entry& entry) {
                const bool same = entry.delivery.channel == channel;
                if (same) queue_bytes_ -= entry.bytes;
                return same;
            });
            break;
        }
        case DeliveryKind::event:
            break;
    }
    // It takes the cut one's place, first in line: being small, it goes at once.
    if (!instead) return;
    const std::size_t bytes = cost(*instead);
    queue_bytes_ += bytes;
    queue_.push_front(Entry{std::move(*instead), bytes, first.deadline, true});
}

void Outbox::set_events_aside() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->delivery.kind != DeliveryKind::event) {
            ++it;
            continue;
        }
        queue_bytes_ -= it->bytes;
        keep_event(std::move(*it));
        it = queue_.erase(it);
    }
}

void Outbox::keep_event(Entry entry) {
    events_bytes_ += entry.bytes;
    events_.push_back(std::move(entry));
    while (events_bytes_ > events_kept_bytes && events_.size() > 1) {
        std::fprintf(stderr, "shell: the event %s did not reach the page: %s\n",
                     events_.front().delivery.target.c_str(), undelivered_message);
        events_bytes_ -= events_.front().bytes;
        events_.pop_front();
    }
}

void Outbox::send_events_aside(Clock::time_point now) {
    while (!events_.empty()) {
        const std::size_t count = fitting(events_);
        if (count == 0) {
            events_retry_at_ = now + room_again;
            return;
        }
        hand_over_first(events_, events_bytes_, count);
    }
}

void Outbox::hand_over_first(std::deque<Entry>& entries, std::size_t& entries_bytes, std::size_t count) {
    std::vector<Delivery> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries_bytes -= entries.front().bytes;
        batch.push_back(std::move(entries.front().delivery));
        entries.pop_front();
    }
    hand_over_(std::move(batch));
}

std::optional<Outbox::Clock::time_point> Outbox::due() const {
    std::optional<Clock::time_point> due;
    if (!events_.empty()) due = events_retry_at_;
    if (queue_.empty()) return due;
    std::optional<Clock::time_point> queue_due = hold_until_;
    if (stuck_)
        queue_due = std::min(retry_at_, first_deadline_);
    else if (send_now_)
        queue_due = Clock::time_point::min();
    if (!due || (queue_due && *queue_due < *due)) return queue_due;
    return due;
}

bool Outbox::may_reply_with(std::size_t bytes) const { return queue_.empty() && can_hand_over_(bytes); }

void Outbox::clear() {
    queue_.clear();
    events_.clear();
    events_bytes_ = 0;
    first_deadline_ = Clock::time_point::max();
    queue_bytes_ = 0;
    send_now_ = false;
    hold_until_.reset();
    stuck_ = false;
}

}  // namespace shell::detail
