#include "base/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/strand.hpp>

namespace vidovo {

void fatal(const std::string& message, const std::string& detail) {
    if (detail.empty())
        std::fprintf(stderr, "%s\n", message.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", message.c_str(), detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void log_task_failure(std::exception_ptr error) {
    std::string what = "unknown failure";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    std::fprintf(stderr, "a background task failed: %s\n", what.c_str());
    std::fflush(stderr);
}

// One: the loop's work is short steps between waits (heavy work goes to the blocking pool), so a
// second thread adds no speed, and each handler that finds another thread asleep wakes it (a
// daemon request crossed threads about 14 times with eight, where it needs about 2).
unsigned Runtime::default_workers() { return 1; }

void Runtime::Loop::start(unsigned count, std::string name) {
    threads.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        threads.emplace_back([this, name] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            io.run();
        });
}

// Pending handlers are dropped; a thread busy with one finishes it first.
void Runtime::Loop::stop() {
    work.reset();
    io.stop();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Runtime::Runtime(unsigned workers, unsigned blocking) : events_(workers), pool_(blocking) {
    events_.start(workers, "rt-worker");
    pool_.start(blocking, "rt-blocking");
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        events_.stop();
        pool_.stop();
        std::lock_guard lock(lanes_mutex_);
        lanes_stopped_ = true;
        for (auto& lane : lanes_)
            if (lane) lane->stop();
    });
}

Runtime::Loop& Runtime::lane_of(Lane which) {
    std::lock_guard lock(lanes_mutex_);
    auto& slot = lanes_[static_cast<std::size_t>(which)];
    if (slot) return *slot;
    slot = std::make_unique<Loop>(1);
    // A thread's name holds 15 characters.
    if (!lanes_stopped_) slot->start(1, ("rt-" + std::string(lane_name(which))).substr(0, 15));
    return *slot;
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) { return spawn_on(events_.io.get_executor(), std::move(task)); }

TaskHandle Runtime::spawn_serial(asio::awaitable<void> task) {
    return spawn_on(asio::make_strand(events_.io), std::move(task));
}

template <class Executor>
TaskHandle Runtime::spawn_on(Executor executor, asio::awaitable<void> task) {
    TaskHandle handle;
    asio::co_spawn(executor, std::move(task), [handle](std::exception_ptr error) mutable {
        if (error) log_task_failure(error);
        handle.mark_done();
    });
    return handle;
}

}  // namespace vidovo
