// The runtime's tasks and its blocking pool.
#include "base/runtime.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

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
