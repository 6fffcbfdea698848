// The runtime's tasks and its blocking pool.
#include "base/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesTheTask) {
    Runtime rt(2, 2);
    std::thread::id worker, blocker, resumed;
    std::string worker_name, blocker_name;
    const auto this_thread_name = [] {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return std::string(name);
    };
    int answer = 0;
    bool ran_void = false;
    // The coroutine reads its captures through the closure, so the closure must outlive the task.
    auto body = [&]() -> asio::awaitable<void> {
        worker = std::this_thread::get_id();
        worker_name = this_thread_name();
        answer = co_await rt.blocking([&] {
            blocker = std::this_thread::get_id();
            blocker_name = this_thread_name();
            return 42;
        });
        co_await rt.blocking([&] { ran_void = true; });
        resumed = std::this_thread::get_id();
    };
    TaskHandle done = rt.spawn(body());
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(answer, 42);
    EXPECT_TRUE(ran_void);
    EXPECT_NE(blocker, worker);
    EXPECT_NE(blocker, resumed);
    // Profiles tell the runtime's threads apart by these names.
    EXPECT_EQ(worker_name, "rt-worker");
    EXPECT_EQ(blocker_name, "rt-blocking");
}

// A task that throws (a watcher of a child, say) ends there: the failure is logged, its handle is
// done, and the runtime goes on running other tasks, on a strand of their own or not.
TEST(Runtime, ATaskThatThrowsEndsAloneAndIsLogged) {
    Runtime rt(2, 1);
    auto failing = [](const char* what) -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error(what);
    };
    testing::internal::CaptureStderr();
    TaskHandle plain = rt.spawn(failing("the pipe broke"));
    TaskHandle serial = rt.spawn_serial(failing("the watcher broke"));
    const bool ended = plain.wait_for(std::chrono::seconds(10)) && serial.wait_for(std::chrono::seconds(10));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(log.find("a background task failed: the pipe broke\n"), std::string::npos) << log;
    EXPECT_NE(log.find("a background task failed: the watcher broke\n"), std::string::npos) << log;

    bool ran = false;
    auto next = [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    };
    EXPECT_TRUE(rt.spawn(next()).wait_for(std::chrono::seconds(10)));
    EXPECT_TRUE(ran);
}

// Blocking work that throws, for a caller with an answer of its own: the cause is logged as a
// failed background task's and the caller gets nothing; work that answers is answered as before.
TEST(Runtime, TryBlockingLogsWhatTheWorkThrew) {
    Runtime rt(1, 1);
    std::optional<int> answered, failed = 0;
    auto body = [&]() -> asio::awaitable<void> {
        answered = co_await rt.try_blocking([] { return 7; });
        failed = co_await rt.try_blocking([]() -> int { throw std::runtime_error("the disk went away"); });
    };
    testing::internal::CaptureStderr();
    const bool ended = rt.spawn(body()).wait_for(std::chrono::seconds(10));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(answered, 7);
    EXPECT_EQ(failed, std::nullopt);
    EXPECT_NE(log.find("a background task failed: the disk went away\n"), std::string::npos) << log;
}

// The lane's rule holds while calls wait: a call whose turn has not come within its limit is
// answered then, however long the job ahead of it takes, and its job never runs afterwards.
TEST(Runtime, ALaneCallThatCannotStartInTimeIsAnsweredWithoutWaitingForTheJobAhead) {
    Runtime rt(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ahead_started{false}, queued_ran{false};
    int ahead = 0, queued = 0, after = 0;

    // A job that holds the lane until the test lets it go, as a keyring that never answers does.
    auto hold = [&]() -> asio::awaitable<void> {
        ahead = co_await rt.lane(
            Lane::keyring, std::chrono::seconds(30), [] { return -1; },
            [&] {
                ahead_started = true;
                released.wait();
                return 1;
            });
    };
    TaskHandle holding = rt.spawn(hold());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ahead_started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(ahead_started);

    auto wait_behind = [&]() -> asio::awaitable<void> {
        queued = co_await rt.lane(
            Lane::keyring, std::chrono::milliseconds(200), [] { return -1; },
            [&] {
                queued_ran = true;
                return 2;
            });
    };
    TaskHandle waiting = rt.spawn(wait_behind());
    const bool answered_while_held = waiting.wait_for(std::chrono::seconds(20));
    release.set_value();
    ASSERT_TRUE(answered_while_held) << "the queued call waited for the job ahead of it";
    EXPECT_EQ(queued, -1);
    ASSERT_TRUE(holding.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(ahead, 1);

    // The lane is free again: the next call runs, and the given-up job did not run before it.
    auto next = [&]() -> asio::awaitable<void> {
        after = co_await rt.lane(
            Lane::keyring, std::chrono::seconds(30), [] { return -1; }, [] { return 3; });
    };
    ASSERT_TRUE(rt.spawn(next()).wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(after, 3);
    EXPECT_FALSE(queued_ran);
}

// Each outside service has a lane of its own: a keyring that never answers does not keep a
// notification from going out.
TEST(Runtime, ALaneHeldByOneServiceLeavesTheOtherFree) {
    Runtime rt(1, 1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> keyring_started{false};
    auto hold_keyring = [&]() -> asio::awaitable<void> {
        co_await rt.lane(
            Lane::keyring, std::chrono::seconds(30), [] { return 0; },
            [&] {
                keyring_started = true;
                released.wait();
                return 1;
            });
    };
    TaskHandle holding = rt.spawn(hold_keyring());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!keyring_started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(keyring_started);

    int notified = 0;
    auto notify = [&]() -> asio::awaitable<void> {
        notified = co_await rt.lane(
            Lane::notify, std::chrono::milliseconds(200), [] { return -1; }, [] { return 2; });
    };
    const bool done = rt.spawn(notify()).wait_for(std::chrono::seconds(10));
    release.set_value();
    ASSERT_TRUE(done);
    EXPECT_EQ(notified, 2);
    ASSERT_TRUE(holding.wait_for(std::chrono::seconds(10)));
}

TEST(Runtime, AStoppedRuntimeDropsItsTasks) {
    Runtime rt(0, 1);
    bool ran = false;
    auto body = [&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    };
    TaskHandle handle = rt.spawn(body());
    rt.stop();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(handle.done());
}

}  // namespace
}  // namespace vidovo
