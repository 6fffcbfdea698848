// Running one asynchronous operation to its end from a test body.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace task_test {

// Runs `task` on a pool of its own and waits for its answer (co_spawn wants an answer type it can
// make empty, which Result is not, so the answer travels in an optional).
template <class T>
T run_on_pool(boost::asio::awaitable<T> task) {
    boost::asio::thread_pool pool(2);
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
    } else {
        auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        return std::move(*boost::asio::co_spawn(pool, wrapped(std::move(task)), boost::asio::use_future).get());
    }
}

}  // namespace task_test
