// The outbox to the page: what goes together, what waits, and that the page gets everything in the
// order it was sent.
#include "shell/detail/outbox.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using shell::detail::Delivery;
using shell::detail::DeliveryKind;
using shell::detail::Hold;
using shell::detail::Outbox;
using Clock = Outbox::Clock;
using namespace std::chrono_literals;

// What goes without a descriptor, as WebKit passes a small message inline.
constexpr std::size_t inline_bytes = 2048;

// A page that takes batches while `room` holds, and small ones always; it keeps each batch as the
// targets of its deliveries.
struct Page {
    bool room = true;
    std::vector<std::vector<std::string>> batches;
    Outbox outbox{[this](std::vector<Delivery> batch) {
                      std::vector<std::string> targets;
                      for (const auto& d : batch) targets.push_back(d.target);
                      batches.push_back(std::move(targets));
                  },
                  [this](std::size_t bytes) { return bytes <= inline_bytes || room; }};

    // Sends if the outbox is due by `now`.
    void tick(Clock::time_point now) {
        if (const auto due = outbox.due(); due && *due <= now) outbox.send(now);
    }
};

Delivery event(std::string name, std::size_t bytes = 10) {
    return Delivery{DeliveryKind::event, std::move(name), 0, std::string(bytes, 'x'), {}};
}
Delivery answer(std::string call, std::size_t bytes = 10) {
    return Delivery{DeliveryKind::reply, std::move(call), 0, std::string(bytes, 'x'), {}};
}

const Clock::time_point t0 = Clock::now();

TEST(Outbox, WhatComesTogetherGoesTogetherAtTheNextTurn) {
    Page page;
    page.outbox.add(event("a"), Hold::no, t0);
    page.outbox.add(answer("1"), Hold::no, t0);
    page.outbox.add(event("b"), Hold::no, t0);
    EXPECT_TRUE(page.batches.empty());
    ASSERT_TRUE(page.outbox.due());
    EXPECT_LE(*page.outbox.due(), t0);  // the loop's next turn
    page.tick(t0);
    EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"a", "1", "b"}}));
    EXPECT_FALSE(page.outbox.due());
}

// An answer whose siblings still run waits for them a moment, and no longer than that; anything else
// that goes takes it along.
TEST(Outbox, AHoldEndsAfterItsMomentOrWhenSomethingElseGoes) {
    {
        Page page;
        page.outbox.add(answer("1"), Hold::for_siblings, t0);
        page.outbox.add(answer("2"), Hold::for_siblings, t0 + 10ms);
        EXPECT_EQ(page.outbox.due(), t0 + Outbox::hold_for);  // from the first, not moved on by the second
        page.tick(t0 + Outbox::hold_for - 1ms);
        EXPECT_TRUE(page.batches.empty());
        page.tick(t0 + Outbox::hold_for);
        EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"1", "2"}}));
    }
    {
        Page page;
        page.outbox.add(answer("1"), Hold::for_siblings, t0);
        page.outbox.add(event("e"), Hold::no, t0 + 1ms);
        page.tick(t0 + 1ms);
        EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"1", "e"}}));
    }
}

TEST(Outbox, ABatchStaysWithinItsSizeAndALargerDeliveryGoesAloneAtOnce) {
    Page page;
    const std::size_t third = Outbox::batch_bytes / 3;
    page.outbox.add(event("a", third), Hold::no, t0);
    page.outbox.add(event("b", third), Hold::no, t0);
    EXPECT_TRUE(page.batches.empty());
    page.outbox.add(event("c", third), Hold::no, t0);  // past the size with a and b: they go first
    EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    page.outbox.add(event("huge", Outbox::batch_bytes * 2), Hold::no, t0);
    EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"huge"}}));
    EXPECT_FALSE(page.outbox.due());
}

// A batch the page cannot take now waits, and whatever was sent after it waits behind it, however
// small, until it can go.
TEST(Outbox, ASmallDeliveryWaitsBehindOneThatCannotGo) {
    Page page;
    page.room = false;
    page.outbox.add(event("large", 10'000), Hold::no, t0);
    page.tick(t0);
    EXPECT_TRUE(page.batches.empty());
    page.outbox.add(answer("1"), Hold::no, t0 + 1ms);
    page.tick(t0 + 1ms);
    EXPECT_TRUE(page.batches.empty());
    EXPECT_EQ(page.outbox.due(), t0 + Outbox::room_again);
    page.tick(t0 + Outbox::room_again);
    EXPECT_TRUE(page.batches.empty());  // still no room

    page.room = true;
    page.tick(t0 + 2 * Outbox::room_again);
    EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"large", "1"}}));
    EXPECT_FALSE(page.outbox.due());
}

// An answer may go in the reply to its message, ahead of the outbox, only when nothing sent before it
// still waits there and it can go now.
TEST(Outbox, NoReplyWhileAnythingWaits) {
    Page page;
    EXPECT_TRUE(page.outbox.may_reply_with(100));
    page.outbox.add(answer("1"), Hold::for_siblings, t0);
    EXPECT_FALSE(page.outbox.may_reply_with(100));
    page.tick(t0 + Outbox::hold_for);
    EXPECT_TRUE(page.outbox.may_reply_with(100));

    page.room = false;
    EXPECT_FALSE(page.outbox.may_reply_with(10'000));
    page.outbox.add(event("large", 10'000), Hold::no, t0);
    page.tick(t0 + Outbox::hold_for);
    EXPECT_FALSE(page.outbox.may_reply_with(100));

    page.outbox.clear();  // the page went
    EXPECT_TRUE(page.outbox.may_reply_with(100));
    EXPECT_FALSE(page.outbox.due());
    EXPECT_EQ(page.batches.size(), 1u);
}

}  // namespace
