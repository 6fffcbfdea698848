// The runtime's tasks and its blocking pool.
#include "base/runtime.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesTheTask) {
    Runtime rt(2, 2);
    std::thread::id worker, blocker, resumed;
    int answer = 0;
    bool ran_void = false;
    // The coroutine reads its captures through the closure, so the closure must outlive the task.
    auto body = [&]() -> asio::awaitable<void> {
        worker = std::this_thread::get_id();
        answer = co_await rt.blocking([&] {
            blocker = std::this_thread::get_id();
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
