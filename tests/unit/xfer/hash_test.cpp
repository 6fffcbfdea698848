// The hashing thread against the reference tool, its stops and read errors, the positional file
// helpers, the rate window and ticker, and the done bitmaps.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/leaf_support.hpp"
#include "support/xfer_test_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using leaf_test::TempDir;
using xfer_test::b3sum_of;
using xfer_test::random_bytes;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

template <class T>
T run_on(Runtime& runtime, boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return std::move(
        *boost::asio::co_spawn(runtime.executor(), wrapped(std::move(task)), boost::asio::use_future).get());
}

FilePtr open_shared(const fs::path& path) {
    return std::make_shared<SharedFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::uint64_t chunks_of(std::uint64_t size, std::uint64_t chunk) { return (size + chunk - 1) / chunk; }

class HasherTest : public ::testing::Test {
protected:
    TempDir tmp;
    Runtime runtime{2, 2};
};

TEST_F(HasherTest, DigestMatchesTheReferenceWhileChunksBecomeReadyOutOfOrder) {
    constexpr std::uint64_t chunk = 4096;
    for (const std::uint64_t size : std::vector<std::uint64_t>{0, 1, chunk - 1, chunk, chunk + 1, 5 * chunk + 17}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto path = tmp.write("f" + std::to_string(size), random_bytes(size, static_cast<unsigned>(size)));
        const auto count = chunks_of(size, chunk);
        auto gate = std::make_shared<HashGate>(std::vector<std::uint8_t>(count, 0));
        auto hasher = start_hasher(open_shared(path), size, chunk, count, gate);
        ASSERT_TRUE(hasher);
        // Last chunk first, as a download's workers may finish them.
        std::thread writer([gate, count] {
            for (std::uint64_t i = count; i-- > 0;) {
                std::this_thread::sleep_for(2ms);
                gate->set(i);
            }
        });
        const auto digest = run_on(runtime, await_hash(runtime, *hasher));
        writer.join();
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, b3sum_of(path));
    }
}

TEST_F(HasherTest, HandedChunksAreHashedFromMemoryAndTakenBackOnesFromTheFile) {
    // Chunks larger than what the thread reads from a file at a time.
    constexpr std::uint64_t chunk = 1300 * 1024;
    constexpr std::uint64_t size = 3 * chunk - 5;
    const std::string file_bytes = random_bytes(size, 7);
    const std::string memory_bytes = random_bytes(chunk, 8);  // chunk 1 as a worker wrote it
    const auto path = tmp.write("part", file_bytes);
    auto gate = std::make_shared<HashGate>(std::vector<std::uint8_t>(3, 0));
    gate->buffer_limit = 2;
    gate->buffer_capacity = chunk;
    auto hasher = start_hasher(open_shared(path), size, chunk, 3, gate);
    ASSERT_TRUE(hasher);

    const auto hand = [&](std::size_t index, std::string_view bytes) {
        auto buffer = gate->take_buffer();
        std::copy(bytes.begin(), bytes.end(), buffer->data());
        buffer->size = bytes.size();
        const char* at = buffer->data();
        gate->set_written(index, std::move(buffer));
        return at;
    };
    const char* second = hand(1, memory_bytes);
    const char* third = hand(2, std::string_view(file_bytes).substr(2 * chunk));
    // At the limit, a worker takes back the handed chunk the hasher reaches last.
    auto taken = gate->take_buffer();
    EXPECT_EQ(taken->data(), third);
    EXPECT_EQ(gate->live->load(), 2u);
    gate->set(0);

    const auto digest = run_on(runtime, await_hash(runtime, *hasher));
    ASSERT_TRUE(digest) << digest.error().message;
    const auto expected =
        tmp.write("expected", file_bytes.substr(0, chunk) + memory_bytes + file_bytes.substr(2 * chunk));
    EXPECT_EQ(*digest, b3sum_of(expected));
    // The hashed buffer came back for reuse.
    const auto reused = gate->take_buffer();
    EXPECT_EQ(reused->data(), second);
    EXPECT_EQ(gate->live->load(), 2u);
}

TEST_F(HasherTest, AFileReadAheadOfTheHashingGivesTheReferenceDigest) {
    // As an upload hashes: every chunk ready from the start and read from the file, in pieces that
    // do not line up with the chunks; and as a resumed download does, some chunks held in memory
    // between chunks read from the file.
    constexpr std::uint64_t chunk = 3 * 1024 * 1024 + 4097;
    constexpr std::uint64_t size = 7 * chunk - 11;
    const std::string bytes = random_bytes(size, 9);
    const auto path = tmp.write("f", bytes);
    for (const bool some_in_memory : {false, true}) {
        SCOPED_TRACE(some_in_memory ? "some chunks in memory" : "all from the file");
        auto gate = std::make_shared<HashGate>(std::vector<std::uint8_t>(7, some_in_memory ? 0 : 1));
        gate->buffer_limit = 7;
        gate->buffer_capacity = chunk;
        if (some_in_memory) {
            for (std::size_t i = 0; i < 7; ++i) {
                if (i % 3 == 1) {
                    auto buffer = gate->take_buffer();
                    const auto piece = std::string_view(bytes).substr(i * chunk, chunk);
                    std::copy(piece.begin(), piece.end(), buffer->data());
                    buffer->size = piece.size();
                    gate->set_written(i, std::move(buffer));
                } else {
                    gate->set(i);
                }
            }
        }
        auto hasher = start_hasher(open_shared(path), size, chunk, 7, gate);
        ASSERT_TRUE(hasher);
        const auto digest = run_on(runtime, await_hash(runtime, *hasher));
        ASSERT_TRUE(digest) << digest.error().message;
        EXPECT_EQ(*digest, b3sum_of(path));
    }
}

TEST_F(HasherTest, StoppedWhileWaitingForAChunkEndsWithStopped) {
    const auto path = tmp.write("f", random_bytes(3000, 1));
    auto gate = std::make_shared<HashGate>(std::vector<std::uint8_t>{1, 0, 1});
    auto hasher = start_hasher(open_shared(path), 3000, 1000, 3, gate);
    ASSERT_TRUE(hasher);
    std::thread stopper([gate] {
        std::this_thread::sleep_for(20ms);
        gate->stop();
    });
    const auto digest = run_on(runtime, await_hash(runtime, *hasher));
    stopper.join();
    ASSERT_FALSE(digest);
    EXPECT_EQ(error_code_message(digest.error()), std::make_pair(std::string("local_io"), std::string("stopped")));
}

TEST_F(HasherTest, AnAbandonedHasherLetsGoOfTheFile) {
    const auto path = tmp.write("f", random_bytes(3000, 2));
    auto file = open_shared(path);
    auto gate = std::make_shared<HashGate>(std::vector<std::uint8_t>{1, 0, 1});
    auto hasher = start_hasher(file, 3000, 1000, 3, gate);
    ASSERT_TRUE(hasher);
    hasher->reset();  // nobody will join it; the gate is never stopped
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (file.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(file.use_count(), 1);
}

TEST_F(HasherTest, ReadFailuresBecomeLocalIo) {
    const auto short_file = tmp.write("short", "abc");
    struct Case {
        const char* name;
        FilePtr file;
        std::string message;
    } cases[] = {
        {"file shorter than its size", open_shared(short_file), "failed to fill whole buffer"},
        {"a folder", open_shared(tmp.path()), "Is a directory"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<HashGate>(std::vector<std::uint8_t>{1, 1});
        auto hasher = start_hasher(c.file, 10, 8, 2, gate);
        ASSERT_TRUE(hasher);
        const auto digest = run_on(runtime, await_hash(runtime, *hasher));
        ASSERT_FALSE(digest);
        EXPECT_EQ(error_code_message(digest.error()), std::make_pair(std::string("local_io"), c.message));
    }
}

TEST(PositionalIo, WritesAndReadsWholeRangesAtOffsets) {
    TempDir tmp;
    const auto path = tmp.path() / "f";
    SharedFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.fd(), 0);
    const std::string data = random_bytes(200000, 3);
    EXPECT_FALSE(write_all_at(file.fd(), data.data(), data.size(), 100));
    std::string back(data.size(), '\0');
    EXPECT_FALSE(read_exact_at(file.fd(), back.data(), back.size(), 100));
    EXPECT_EQ(back, data);
    EXPECT_EQ(fs::file_size(path), 200100u);
    // One byte past the end is an early end, not a silent short read.
    EXPECT_EQ(read_exact_at(file.fd(), back.data(), 2, 200099).message(), "failed to fill whole buffer");
    EXPECT_EQ(write_all_at(-1, data.data(), 1, 0), std::error_code(EBADF, std::system_category()));
}

// ----- progress ---------------------------------------------------------------------------------

TEST(RateWindow, RatesOverTheLastThreeSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t bytes;
        double bps;
    };
    const std::vector<Step> steps = {
        {0ms, 500, 0},               // the first sample has nothing to compare with
        {40ms, 900, 0},              // less than 50 ms after the window's start
        {1000ms, 1500, 1000},        // (1500 − 500) / 1 s
        {2000ms, 1500, 500},         // no growth since the last tick, still counted over the window
        {3000ms, 3500, 1000},        // window start still t0
        {4000ms, 3500, 2000 / 3.0},  // start moved to the 1 s sample: (3500 − 1500) / 3 s
        {5000ms, 1000, 0},           // a rollback never gives a negative rate
    };
    RateWindow window;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_DOUBLE_EQ(window.add(t0 + step.at, step.bytes), step.bps);
    }
}

TEST(ProgressTicker, ReportsTheCappedCounterUntilStopped) {
    Runtime runtime{2, 1};

    std::mutex mutex;
    std::vector<ProgressNote> notes;
    TransferSettings settings;
    settings.timings.ticker_interval = 10ms;
    // A slow sink: the ticker is nearly always in the middle of a hand-over when it is stopped.
    settings.event_sink = std::make_shared<const std::function<void(const ProgressNote&)>>([&](const ProgressNote& n) {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(mutex);
        notes.push_back(n);
    });
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(700);  // counted past the total before a rollback
    auto ticker = start_progress_ticker(runtime.executor(), settings, counter, 500, 64);
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return notes.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ticker.stop();
    // Once stop() has returned nothing more lands, although the ticker runs on another thread and
    // lets go of the sink only later.
    const auto at_stop = count();
    const auto ended_by = std::chrono::steady_clock::now() + 5s;
    while (settings.event_sink.use_count() > 1 && std::chrono::steady_clock::now() < ended_by)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(settings.event_sink.use_count(), 1) << "the ticker kept running after it was stopped";
    EXPECT_EQ(count(), at_stop) << "a tick landed after stop() had returned";

    std::lock_guard lock(mutex);
    ASSERT_GE(notes.size(), 3u);
    EXPECT_EQ(notes.front().bps, 0.0);
    for (const auto& note : notes) {
        EXPECT_FALSE(note.hashing);
        EXPECT_EQ(note.done, 500u);
        EXPECT_EQ(note.total, 500u);
        EXPECT_EQ(note.resumed_from, 64u);
        EXPECT_EQ(note.bps, 0.0) << "the capped count does not grow";
    }
}

// ----- done bitmaps -----------------------------------------------------------------------------

TEST(DoneBitmaps, RangesAndBitmapsConvertBothWays) {
    struct Case {
        const char* name;
        std::uint64_t count;
        Ranges ranges;
        std::vector<std::uint8_t> bitmap;
    };
    const Case cases[] = {
        {"nothing", 3, {}, {0, 0, 0}},
        {"no chunks", 0, {{0, 4}}, {}},
        {"one range inside", 5, {{1, 3}}, {0, 1, 1, 0, 0}},
        {"range cut at the count", 5, {{3, 10}}, {0, 0, 0, 1, 1}},
        {"range wholly past the count", 5, {{7, 9}}, {0, 0, 0, 0, 0}},
        {"empty and reversed ranges", 5, {{2, 2}, {4, 1}}, {0, 0, 0, 0, 0}},
        {"overlapping and unordered", 6, {{4, 6}, {0, 2}, {1, 3}}, {1, 1, 1, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ranges_to_bitmap(c.count, c.ranges), c.bitmap);
    }
    EXPECT_EQ(bitmap_to_ranges({}), Ranges{});
    EXPECT_EQ(bitmap_to_ranges({0, 0}), Ranges{});
    EXPECT_EQ(bitmap_to_ranges({1, 1, 1, 0, 1, 1}), (Ranges{{0, 3}, {4, 6}}));
    EXPECT_EQ(bitmap_to_ranges({0, 1, 0, 1}), (Ranges{{1, 2}, {3, 4}}));
}

TEST(HashGate, SetWakesWaitersAndIgnoresIndexesPastTheEnd) {
    HashGate gate(std::vector<std::uint8_t>(2, 0));
    gate.set(5);
    EXPECT_FALSE(gate.is_set(5));
    // Waits as the hashing thread does: it names the chunk it waits for, under the lock.
    std::thread waiter([&] {
        std::unique_lock lock(gate.mutex);
        gate.awaited = 1;
        gate.wakeup.wait(lock, [&] { return gate.ready[1] == 1; });
    });
    // Sets the chunk only once the waiter waits (it named its chunk and gave the lock back), so
    // that the wake-up is what ends its wait.
    for (;;) {
        std::unique_lock lock(gate.mutex);
        if (gate.awaited == 1) break;
        lock.unlock();
        std::this_thread::yield();
    }
    gate.set(1);
    waiter.join();
    EXPECT_EQ(gate.snapshot(), (std::vector<std::uint8_t>{0, 1}));
}

}  // namespace
}  // namespace vidovo::xfer
