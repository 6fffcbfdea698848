// Tasks left waiting for answers that never come, for as long as a test needs them held, then
// ended together by cancelling them.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace held_test {

template <class T>
class HeldTasks {
public:
    explicit HeldTasks(boost::asio::thread_pool& pool) : pool_(pool) {}
    ~HeldTasks() { end(); }
    HeldTasks(const HeldTasks&) = delete;
    HeldTasks& operator=(const HeldTasks&) = delete;

    void add(boost::asio::awaitable<T> task) {
        // co_spawn wants an answer it can make empty, which a Result is not. A task cancelled
        // between two of its awaits ends by throwing at the next one, as every task does; here
        // that end is an empty answer, not an exception for end() to rethrow from a destructor.
        auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
            try {
                co_return co_await std::move(t);
            } catch (const boost::system::system_error& e) {
                if (e.code() != boost::asio::error::operation_aborted) throw;
            }
            co_return std::nullopt;
        };
        signals_.push_back(std::make_unique<boost::asio::cancellation_signal>());
        tasks_.push_back(boost::asio::co_spawn(
            pool_, wrapped(std::move(task)),
            boost::asio::bind_cancellation_slot(signals_.back()->slot(), boost::asio::use_future)));
    }

    // The outcome of the first task that has ended by itself, if one has.
    std::optional<T> ended() {
        for (auto& task : tasks_)
            if (task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                if (auto outcome = task.get()) return std::move(*outcome);
        return std::nullopt;
    }

    // Cancels every task and waits for each to end; answers their outcomes.
    std::vector<T> end() {
        for (auto& signal : signals_)
            boost::asio::post(pool_, [s = signal.get()] { s->emit(boost::asio::cancellation_type::terminal); });
        std::vector<T> outcomes;
        for (auto& task : tasks_)
            if (task.valid())
                if (auto outcome = task.get()) outcomes.push_back(std::move(*outcome));
        tasks_.clear();
        signals_.clear();
        return outcomes;
    }

private:
    boost::asio::thread_pool& pool_;
    std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals_;
    std::vector<std::future<std::optional<T>>> tasks_;
};

}  // namespace held_test
