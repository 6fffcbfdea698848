#include "base/runtime.hpp"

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
    } catch (...) {
    }
    std::fprintf(stderr, "a background task failed: %s\n", what.c_str());
    std::fflush(stderr);
}

unsigned Runtime::default_workers() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

Runtime::Runtime(unsigned workers, unsigned blocking) : work_(io_.get_executor()), pool_(blocking) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    std::call_once(stopped_, [this] {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        pool_.stop();
        pool_.join();
        lane_.stop();
        lane_.join();
    });
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) { return spawn_on(io_.get_executor(), std::move(task)); }

TaskHandle Runtime::spawn_serial(asio::awaitable<void> task) {
    return spawn_on(asio::make_strand(io_), std::move(task));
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
