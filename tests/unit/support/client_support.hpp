// Running asynchronous operations of the daemon client from test bodies on a context that outlives
// each single call, so that what one request leaves behind (an idle connection) is there for the next.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace client_test {

// Runs `task` on `pool` and waits for its answer (carried in an optional: co_spawn wants an answer
// type it can make empty, which Result is not).
template <class T>
T run_in(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
        return;
    } else {
        auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return std::move(*boost::asio::co_spawn(pool, wrapped(std::move(task)), boost::asio::use_future).get());
    }
}

// A pool stopped and joined before the members declared ahead of it go away.
struct Pool {
    boost::asio::thread_pool pool{2};
    ~Pool() {
        pool.stop();
        pool.join();
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_in(pool, std::move(task));
    }
};

// The pool of run_on_pool: one for the whole test program, never torn down, as the application
// runs its tasks on one event loop for its whole life. An operation's answer can come before the
// operation has let go of the pool: a sender dropped on another thread (a second pairing attempt
// replacing the first, a cancel from the test's thread) completes the waiting task and only then
// releases its copy of the task's executor, which a pool of the call's own would have destroyed.
inline boost::asio::thread_pool& shared_pool() {
    // Never destroyed: at the program's end its threads may still hold work (an idle connection).
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

// One operation on the shared pool, waited for.
template <class T>
T run_on_pool(boost::asio::awaitable<T> task) {
    return run_in(shared_pool(), std::move(task));
}

}  // namespace client_test
