// The main-thread queue: order, waiting for the loop, dropping after it, nested loops.
#include "shell/detail/post.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

using shell::post;
using namespace shell::detail;

// Runs the default main context on this thread until `done` holds (bounded by an iteration cap).
template <class Pred>
void spin_until(Pred done) {
    for (int i = 0; i < 1'000'000 && !done(); ++i) iterate_main_context(false);
}

TEST(ShellPost, KeepsEachThreadsOrderAndLosesNothing) {
    open_main_queue();
    EXPECT_TRUE(shell::on_main_thread());
    constexpr int threads = 4, per_thread = 2000;
    std::vector<std::vector<int>> seen(threads);  // touched only on this thread, by the posted tasks
    std::atomic<int> total{0};
    std::vector<std::thread> workers;
    std::atomic<bool> off_main_thread_seen{false};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            if (shell::on_main_thread()) off_main_thread_seen = true;
            for (int i = 0; i < per_thread; ++i)
                post([&, t, i] {
                    EXPECT_TRUE(shell::on_main_thread());
                    seen[t].push_back(i);
                    ++total;
                });
        });
    for (auto& w : workers) w.join();
    spin_until([&] { return total == threads * per_thread; });
    EXPECT_FALSE(off_main_thread_seen);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i) ASSERT_EQ(seen[t][i], i);
    }
    close_main_queue();
}

TEST(ShellPost, PostsBeforeTheLoopWaitAndPostsAfterItAreDropped) {
    close_main_queue();  // as after an earlier run
    std::vector<int> order;
    open_main_queue();
    close_main_queue();
    post([&] { order.push_back(-1); });  // dropped: the loop has ended
    spin_until([] { return false; });
    EXPECT_TRUE(order.empty());

    // A fresh queue, fed before the loop runs (as setup hooks and early workers do).
    open_main_queue();
    post([&] { order.push_back(1); });
    post([&] { order.push_back(2); });
    spin_until([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    close_main_queue();
}

TEST(ShellPost, ANestedLoopDoesNotLetLaterPostsOvertake) {
    open_main_queue();
    std::vector<int> order;
    post([&] {
        order.push_back(1);
        post([&] { order.push_back(4); });
        // A modal dialog or a synchronous wait spins the loop from inside a task.
        for (int i = 0; i < 100; ++i) iterate_main_context(false);
        order.push_back(2);
    });
    post([&] { order.push_back(3); });
    spin_until([&] { return order.size() == 4; });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    close_main_queue();
}

TEST(ShellPostDeathTest, AnExceptionInATaskStopsTheProcessWithItsMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            open_main_queue();
            post([] { throw std::runtime_error("broken invariant"); });
            for (int i = 0; i < 100; ++i) iterate_main_context(false);
        },
        "broken invariant");
}

}  // namespace
