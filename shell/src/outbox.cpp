#include "shell/detail/outbox.hpp"

#include <iterator>
#include <utility>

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

void Outbox::add(Delivery delivery, Hold hold, Clock::time_point now) {
    const std::size_t bytes = cost(delivery);
    // What waits already goes in a batch of its own when this one would take it past the batch size.
    if (!stuck_ && !queue_.empty() && queue_bytes_ + bytes > batch_bytes) send(now);
    queue_bytes_ += bytes;
    queue_.push_back(Entry{std::move(delivery), bytes});
    // While a batch waits for room, what comes after it waits too: only the retry sends.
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
    while (!queue_.empty()) {
        std::size_t count = 0, bytes = 0;
        for (const Entry& entry : queue_) {
            if (count > 0 && bytes + entry.bytes > batch_bytes) break;
            bytes += entry.bytes;
            ++count;
        }
        if (!can_hand_over_(bytes)) {
            stuck_ = true;
            retry_at_ = now + room_again;
            return;
        }
        hand_over_first(count);
    }
    stuck_ = false;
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
    if (stuck_) return retry_at_;
    if (send_now_) return Clock::time_point::min();
    return hold_until_;
}

bool Outbox::may_reply_with(std::size_t bytes) const { return queue_.empty() && can_hand_over_(bytes); }

void Outbox::clear() {
    queue_.clear();
    queue_bytes_ = 0;
    send_now_ = false;
    hold_until_.reset();
    stuck_ = false;
}

}  // namespace shell::detail
