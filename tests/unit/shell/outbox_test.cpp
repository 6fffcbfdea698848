// The outbox to the page: what goes together, what waits, and that the page gets everything in the
// order it was sent.
#include "shell/detail/outbox.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/detail/message.hpp"

namespace {

using shell::detail::ChannelEnd;
using shell::detail::Delivery;
using shell::detail::DeliveryKind;
using shell::detail::Hold;
using shell::detail::Outbox;
using Clock = Outbox::Clock;
using namespace std::chrono_literals;

// What goes without a descriptor, as WebKit passes a small message inline.
constexpr std::size_t inline_bytes = 2048;

// A page that takes batches while `room` holds, and small ones unless it `refuses` everything; it
// keeps each batch as the targets of its deliveries, and the deliveries in order.
struct Page {
    bool room = true;
    bool refuses = false;
    std::vector<std::vector<std::string>> batches;
    std::vector<Delivery> got;
    Outbox outbox{[this](std::vector<Delivery> batch) {
                      std::vector<std::string> targets;
                      for (auto& d : batch) {
                          targets.push_back(d.target);
                          got.push_back(std::move(d));
                      }
                      batches.push_back(std::move(targets));
                  },
                  [this](std::size_t bytes) { return !refuses && (bytes <= inline_bytes || room); }};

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

// A channel whose last message, when it ends, is `last` with the failure's text.
struct Channel : ChannelEnd {
    explicit Channel(std::optional<std::string> last = std::nullopt) : last_(std::move(last)) {}
    bool ended() const override { return !failure.empty(); }
    std::optional<std::string> end(const std::string& why) override {
        failure = why;
        if (!last_) return std::nullopt;
        return *last_ + why;
    }
    std::string failure;

private:
    std::optional<std::string> last_;
};

Delivery message(const std::shared_ptr<Channel>& channel, std::string id, double index, std::size_t bytes = 10) {
    return Delivery{DeliveryKind::channel_data, std::move(id), index, "{}", std::string(bytes, 'x'), channel};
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

// Without room, what needs none still goes, in order, up to the first delivery that needs it.
TEST(Outbox, WithoutRoomWhatNeedsNoneStillGoesUpToTheFirstThatDoes) {
    Page page;
    page.room = false;
    for (const char* call : {"1", "2", "3"}) page.outbox.add(answer(call, 800), Hold::no, t0);
    page.outbox.add(event("large", 10'000), Hold::no, t0);
    page.outbox.add(answer("4"), Hold::no, t0);
    page.tick(t0);
    EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3"}}));
    page.room = true;
    page.tick(t0 + Outbox::room_again);
    EXPECT_EQ(page.batches.back(), (std::vector<std::string>{"large", "4"}));
}

// Whatever cannot go keeps what follows it waiting only until the time of one of those runs out: then
// it is cut, and the rest passes in order. What is cut says so where it can, first in line: the page
// takes small ones at any time, but should it refuse even that one, it is tried again after the pause
// for room until the page takes it, with what follows waiting behind it, and never lost.
TEST(Outbox, WhatCannotGoIsCutOnceTheTimeOfADeliveryBehindItRunsOut) {
    struct Case {
        const char* name;
        Delivery blocker;
        std::shared_ptr<Channel> channel;
        // What the page gets in the blocker's place; empty for nothing.
        std::string instead;
    };
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the page refuses even small ones as the blocker is cut" : "the page takes small ones");
        const auto with_last = std::make_shared<Channel>("{\"closed\":");
        const auto silent = std::make_shared<Channel>();
        const std::vector<Case> cases = {
            {"an answer", answer("9", 10'000), nullptr, shell::detail::reply_error(shell::detail::undelivered_answer)},
            {"a channel's message", message(with_last, "c", 4, 10'000), with_last,
             std::string("{\"closed\":") + shell::detail::undelivered_message},
            {"a channel's message without a last one", message(silent, "c", 4, 10'000), silent, ""},
        };
        for (const auto& c : cases) {
            if (refused && c.instead.empty()) continue;  // nothing takes its place
            SCOPED_TRACE(c.name);
            Page page;
            page.room = false;
            page.outbox.add(c.blocker, Hold::no, t0);
            page.outbox.add(answer("1"), Hold::no, t0, t0 + 1s);
            page.outbox.add(event("e"), Hold::no, t0);
            page.tick(t0);
            page.tick(t0 + 1s - 1ms);
            EXPECT_TRUE(page.got.empty());

            page.refuses = refused;
            page.tick(t0 + 1s);
            auto now = t0 + 1s;
            if (refused) {
                EXPECT_TRUE(page.got.empty());
                EXPECT_EQ(page.outbox.due(), now + Outbox::room_again);
                page.tick(now += Outbox::room_again);
                EXPECT_TRUE(page.got.empty());
                page.refuses = false;
                page.tick(now += Outbox::room_again);
            }
            std::vector<std::string> targets;
            for (const auto& d : page.got) targets.push_back(d.target);
            if (c.instead.empty()) {
                EXPECT_EQ(targets, (std::vector<std::string>{"1", "e"}));
            } else {
                ASSERT_EQ(targets, (std::vector<std::string>{c.blocker.target, "1", "e"}));
                EXPECT_EQ(page.got[0].payload, c.instead);
                EXPECT_EQ(page.got[0].index, c.blocker.index);
                EXPECT_TRUE(page.got[0].data.empty());
            }
            EXPECT_FALSE(page.outbox.due());
            if (c.channel) {
                EXPECT_EQ(c.channel->failure, shell::detail::undelivered_message);
            }
        }
    }
}

// An answer that cannot reach the page by the end of its call's limit reaches it as this computer's
// failure, which needs no room; and a delivery without a limit of its own waits no longer than the
// outbox's longest wait.
TEST(Outbox, ADeliveryThatCannotGoInTimeIsCutItself) {
    Page page;
    page.room = false;
    page.outbox.add(answer("1", 10'000), Hold::no, t0, t0 + 2s);
    page.tick(t0);
    page.tick(t0 + 2s);
    ASSERT_EQ(page.got.size(), 1u);
    EXPECT_EQ(page.got[0].payload, shell::detail::reply_error(shell::detail::undelivered_answer));

    // An event, once its time is out, steps aside, and goes when there is room.
    page.outbox.add(event("large", 10'000), Hold::no, t0 + 3s);
    page.tick(t0 + 3s);
    page.tick(t0 + 3s + Outbox::longest_wait - 1ms);
    page.outbox.add(answer("2"), Hold::no, t0 + 3s + Outbox::longest_wait - 1ms);
    page.tick(t0 + 3s + Outbox::longest_wait);
    ASSERT_EQ(page.got.size(), 2u);
    EXPECT_EQ(page.got[1].target, "2");
    EXPECT_EQ(page.outbox.due(), t0 + 3s + Outbox::longest_wait + Outbox::room_again);
    page.room = true;
    page.tick(t0 + 3s + Outbox::longest_wait + Outbox::room_again);
    ASSERT_EQ(page.got.size(), 3u);
    EXPECT_EQ(page.got[2].target, "large");
    EXPECT_FALSE(page.outbox.due());
}

std::vector<std::string> targets_of(const std::vector<Delivery>& got) {
    std::vector<std::string> targets;
    for (const auto& d : got) targets.push_back(d.target);
    return targets;
}

// An event that cannot reach the page in time is not lost: it steps aside, with the events after it,
// so that answers pass; the events, in their order, go once there is room, and an event sent
// meanwhile goes after them.
TEST(Outbox, AnEventThatCannotGoInTimeGoesOnceThereIsRoomWithTheEventsAfterIt) {
    Page page;
    page.room = false;
    page.outbox.add(event("ended", 10'000), Hold::no, t0);
    page.outbox.add(answer("1"), Hold::no, t0, t0 + 1s);
    page.outbox.add(event("e"), Hold::no, t0);
    page.tick(t0);
    page.tick(t0 + 1s);
    EXPECT_EQ(targets_of(page.got), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(page.outbox.may_reply_with(100));

    page.outbox.add(event("f"), Hold::no, t0 + 2s);
    page.outbox.add(answer("2"), Hold::no, t0 + 2s);
    page.tick(t0 + 2s);
    EXPECT_EQ(targets_of(page.got), (std::vector<std::string>{"1", "2"}));
    page.tick(t0 + 20s);
    EXPECT_EQ(page.got.size(), 2u);

    page.room = true;
    page.tick(t0 + 20s + Outbox::room_again);
    EXPECT_EQ(targets_of(page.got), (std::vector<std::string>{"1", "2", "ended", "e", "f"}));
    EXPECT_FALSE(page.outbox.due());
    page.outbox.add(event("g"), Hold::no, t0 + 21s);
    page.tick(t0 + 21s);
    EXPECT_EQ(page.got.back().target, "g");
}

// What waits aside is bounded: past the bound the oldest events go unsent, and the newest are kept.
TEST(Outbox, TheEventsSetAsideKeepToTheirBound) {
    Page page;
    page.room = false;
    page.outbox.add(event("first", 10'000), Hold::no, t0);
    page.outbox.add(answer("1"), Hold::no, t0, t0 + 1s);
    page.tick(t0 + 1s);
    const std::size_t each = 100'000;
    const std::size_t count = 2 * Outbox::events_kept_bytes / each;
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < count; ++i) page.outbox.add(event(std::to_string(i), each), Hold::no, t0 + 2s);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("shell: the event first did not reach the page: "), std::string::npos) << said;
    page.room = true;
    page.tick(t0 + 2s + Outbox::room_again);
    auto targets = targets_of(page.got);
    ASSERT_GT(targets.size(), 2u);
    std::size_t bytes = 0;
    for (std::size_t i = 1; i < page.got.size(); ++i) bytes += Outbox::cost(page.got[i]);
    EXPECT_LE(bytes, Outbox::events_kept_bytes);
    EXPECT_GT(bytes + each + 200, Outbox::events_kept_bytes);  // no more went than the bound asked
    EXPECT_EQ(targets[0], "1");
    EXPECT_EQ(targets.back(), std::to_string(count - 1));
    EXPECT_EQ(std::stoul(targets[1]) + targets.size() - 1, count);  // the newest, none skipped among them
}

// A channel whose message could not go has ended: the page gets none of its later messages, waiting
// or sent after, and the messages of other channels go on.
TEST(Outbox, AChannelEndedForAMessageThatCouldNotGoSendsNothingMore) {
    Page page;
    const auto cut = std::make_shared<Channel>("{\"closed\":");
    const auto other = std::make_shared<Channel>();
    page.room = false;
    page.outbox.add(message(cut, "c", 0, 10'000), Hold::no, t0);
    page.outbox.add(message(other, "o", 0), Hold::no, t0);
    page.outbox.add(message(cut, "c", 1), Hold::no, t0);
    page.outbox.add(answer("1"), Hold::no, t0, t0 + 1s);
    page.outbox.add(message(cut, "c", 2), Hold::no, t0);
    page.tick(t0 + 1s);
    page.outbox.add(message(cut, "c", 3), Hold::no, t0 + 1s);
    page.outbox.add(message(other, "o", 1), Hold::no, t0 + 1s);
    page.tick(t0 + 1s);

    std::vector<std::pair<std::string, double>> got;
    for (const auto& d : page.got) got.emplace_back(d.target, d.index);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"c", 0}, {"o", 0}, {"1", 0}, {"o", 1}}));
    EXPECT_TRUE(cut->ended());
    EXPECT_FALSE(other->ended());
}

}  // namespace
