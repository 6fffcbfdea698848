// The chunk workers both engines fan out: every chunk that is not done is moved exactly once, the
// first failure stops the others and is what the attempt reports, a cancellation alone is one.
#include "xfer/fanout.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/tasks.hpp"
#include "support/client_support.hpp"

namespace vidovo::xfer {
namespace {

using namespace std::chrono_literals;

struct TestWork : ChunkWork {
    std::mutex mutex;
    std::multiset<std::uint64_t> moved;
    std::uint64_t fails = UINT64_MAX;   // this chunk fails
    std::uint64_t waits = UINT64_MAX;   // this chunk waits for the worker's token
    std::uint64_t throws = UINT64_MAX;  // this chunk throws
};

asio::awaitable<XStatus> test_worker(TransferContext ctx, std::shared_ptr<TestWork> work) {
    for (;;) {
        if (ctx.cancel.cancelled()) co_return TransferError::cancelled();
        const auto index = work->take();
        if (!index) co_return Unit{};
        if (*index == work->fails) co_return TransferError::local_io("chunk " + std::to_string(*index));
        if (*index == work->throws) throw std::runtime_error("boom");
        if (*index == work->waits && !co_await sleep_unless_cancelled(ctx.cancel, 60s))
            co_return TransferError::cancelled();
        std::lock_guard lock(work->mutex);
        work->moved.insert(*index);
    }
}

class FanOut : public ::testing::Test {
protected:
    Runtime runtime{2, 1};
    client_test::Pool pool;

    std::shared_ptr<TestWork> work(std::uint64_t count, std::vector<std::uint8_t> done = {}) {
        if (done.empty()) done.assign(count, 0);
        auto w = std::make_shared<TestWork>();
        w->done = std::make_shared<HashGate>(std::move(done));
        w->count = count;
        return w;
    }
    XStatus run(std::shared_ptr<TestWork> w, std::uint64_t workers, CancelToken cancel = {}) {
        const auto ctx =
            make_transfer_context_with(runtime, http::Client(), "http://127.0.0.1:9", TransferSettings{}, cancel);
        return pool.run(run_workers(ctx, w, workers, test_worker));
    }
};

TEST_F(FanOut, EveryChunkNotDoneIsMovedOnceAcrossTheWorkers) {
    std::vector<std::uint8_t> done(200, 0);
    for (std::size_t i = 0; i < done.size(); i += 3) done[i] = 1;
    auto w = work(200, done);
    ASSERT_TRUE(run(w, 6));
    std::multiset<std::uint64_t> expected;
    for (std::uint64_t i = 0; i < 200; ++i)
        if (!done[i]) expected.insert(i);
    EXPECT_EQ(w->moved, expected);
}

TEST_F(FanOut, TheFirstFailureStopsTheOthersAndIsTheResult) {
    // Chunk 0 waits until its worker is told to stop; only chunk 1's failure can tell it.
    auto w = work(50);
    w->waits = 0;
    w->fails = 1;
    auto result = run(w, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TransferError::Kind::local_io);
    EXPECT_EQ(result.error().message, "chunk 1");
    EXPECT_EQ(w->moved.count(0), 0u);

    // A worker that throws is a failure of the attempt, not of the process.
    auto thrown = work(10);
    thrown->throws = 3;
    result = run(thrown, 3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "transfer task failed: boom");
}

TEST_F(FanOut, ACancelledAttemptReportsACancellation) {
    CancelToken cancel;
    cancel.cancel();
    auto w = work(20);
    auto result = run(w, 4, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TransferError::Kind::cancelled);
    EXPECT_TRUE(w->moved.empty());
}

TEST(ChunkCounts, HeldChunksCountTheShortLastChunkByItsLength) {
    // 10 bytes in chunks of 4: 4, 4 and 2.
    EXPECT_EQ(chunk_count(10, 4), 3u);
    EXPECT_EQ(chunk_count(8, 4), 2u);
    EXPECT_EQ(chunk_count(0, 4), 0u);
    const auto held = held_chunks({1, 0, 1}, 4, 10);
    EXPECT_EQ(held.count, 2u);
    EXPECT_EQ(held.bytes, 6u);

    TransferSettings settings;
    settings.streams = 6;
    EXPECT_EQ(worker_count(settings, 100), 6u);
    EXPECT_EQ(worker_count(settings, 2), 2u);
    EXPECT_EQ(worker_count(settings, 0), 1u);  // an attempt with nothing left still runs one
}

}  // namespace
}  // namespace vidovo::xfer
