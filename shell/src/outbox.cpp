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

void Outbox::send(Clock::time_point now) {
    send_now_ = false;
    hold_until_.reset();
    std::size_t must_go = overdue(now);
    while (!queue_.empty()) {
        std::size_t count = 0, bytes = 0;
        for (const Entry& entry : queue_) {
            if (count > 0 && bytes + entry.bytes > batch_bytes) break;
            bytes += entry.bytes;
            ++count;
        }
        if (!can_hand_over_(bytes)) {
            // Grown from the first, so that only the delivery that finds no room asks for it again.
            std::size_t fit = 0, fit_bytes = 0;
            while (fit < count && can_hand_over_(fit_bytes + queue_[fit].bytes)) fit_bytes += queue_[fit++].bytes;
            count = fit;
        }
        if (count > 0) {
            hand_over_first(count);
            must_go -= std::min(must_go, count);
            continue;
        }
        if (must_go == 0) {
            stuck_ = true;
            retry_at_ = now + room_again;
            first_deadline_ = Clock::time_point::max();
            for (const Entry& entry : queue_) first_deadline_ = std::min(first_deadline_, entry.deadline);
            return;
        }
        cut_first();
        must_go = overdue(now);
    }
    stuck_ = false;
    first_deadline_ = Clock::time_point::max();
}

std::size_t Outbox::overdue(Clock::time_point now) const {
    for (std::size_t i = queue_.size(); i > 0; --i)
        if (queue_[i - 1].deadline <= now) return i;
    return 0;
}

void Outbox::cut_first() {
    Delivery first = std::move(queue_.front().delivery);
    queue_bytes_ -= queue_.front().bytes;
    queue_.pop_front();
    std::optional<Delivery> instead;
    switch (first.kind) {
        case DeliveryKind::reply:
            instead =
                Delivery{DeliveryKind::reply, std::move(first.target), 0, reply_error(undelivered_answer), {}, {}};
            break;
        case DeliveryKind::channel:
        case DeliveryKind::channel_data: {
            if (!first.channel) break;
            if (auto last = first.channel->end(undelivered_message))
                instead = Delivery{DeliveryKind::channel, first.target, first.index, std::move(*last), {}, {}};
            // The channel's later messages go with it: the page would wait for the missing one forever.
            std::erase_if(queue_, [&](const Entry& entry) {
                const bool same = entry.delivery.channel == first.channel;
                if (same) queue_bytes_ -= entry.bytes;
                return same;
            });
            break;
        }
        case DeliveryKind::event:
            std::fprintf(stderr, "shell: the event %s did not reach the page: %s\n", first.target.c_str(),
                         undelivered_message);
            break;
    }
    // What takes its place is small: it passes without room, and goes at once. (One that does not
    // would stall the page's queue as the one it replaces did.)
    if (instead && can_hand_over_(cost(*instead))) {
        std::vector<Delivery> alone;
        alone.push_back(std::move(*instead));
        hand_over_(std::move(alone));
    }
}

void Outbox::hand_over_first(std::size_t count) {
    std::vector<Delivery> batch;
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        queue_bytes_ -= queue_.front().bytes;
        batch.push_back(std::move(queue_.front().delivery));
        queue_.pop_front();
    }
    hand_over_(std::move(batch));
}

std::optional<Outbox::Clock::time_point> Outbox::due() const {
    if (queue_.empty()) return std::nullopt;
    if (stuck_) return std::min(retry_at_, first_deadline_);
    if (send_now_) return Clock::time_point::min();
    return hold_until_;
}

bool Outbox::may_reply_with(std::size_t bytes) const { return queue_.empty() && can_hand_over_(bytes); }

void Outbox::clear() {
    queue_.clear();
    first_deadline_ = Clock::time_point::max();
    queue_bytes_ = 0;
    send_now_ = false;
    hold_until_.reset();
    stuck_ = false;
}

}  // namespace shell::detail
