// Small pieces for tasks that race a cancellation token, sleep, and hand results back: what the
// transfer engines build their workers, tickers and retry waits from.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/cancel.hpp"
#include "base/runtime.hpp"

namespace vidovo {

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

inline asio::awaitable<std::optional<bool>> into_optional(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// Runs `op` on `strand` (where this coroutine runs too) with a cancellation signal that the token
// emits on that strand, so installing the signal's handler and emitting it never overlap.
template <class T>
asio::awaitable<std::optional<T>> raced_on(asio::strand<asio::any_io_executor> strand, CancelToken token,
                                           asio::awaitable<std::optional<T>> op) {
    if (token.cancelled()) co_return std::nullopt;
    // An emit already posted when the operation ends must not reach the finished operation's
    // handler (that handler's memory is gone): `ended` is set and read on the strand only.
    struct Signal {
        asio::cancellation_signal signal;
        bool ended = false;
    };
    auto signal = std::make_shared<Signal>();
    auto registration = token.subscribe([signal, strand] {
        asio::post(strand, [signal] {
            if (!signal->ended) signal->signal.emit(asio::cancellation_type::all);
        });
    });
    auto [error, value] =
        co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->signal.slot(), use_tuple));
    signal->ended = true;
    registration.reset();
    // The token is looked at first: once it fired, whatever the operation made of it is dropped.
    if (token.cancelled()) co_return std::nullopt;
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
}

}  // namespace detail

// Waits for `op` unless `token` fires first; nothing when it did (also when both happened, the
// token is looked at first). The operation sees the token as a terminal cancellation of its own.
template <class T>
asio::awaitable<std::optional<T>> race_with_cancel(CancelToken token, asio::awaitable<T> op) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, detail::raced_on<T>(strand, token, detail::into_optional(std::move(op))),
                                      asio::use_awaitable);
}

// The same for an operation without a result: true when it ended, false when the token won.
inline asio::awaitable<bool> race_with_cancel(CancelToken token, asio::awaitable<void> op) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto done = co_await asio::co_spawn(
        strand, detail::raced_on<bool>(strand, token, detail::into_optional(std::move(op))), asio::use_awaitable);
    co_return done.has_value();
}

// Sleeps for `duration`; a cancelled sleep (the losing side of `||`) ends early without throwing.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
}

// Sleeps for `duration` unless the token fires first: true when the whole time passed.
inline asio::awaitable<bool> sleep_unless_cancelled(CancelToken token, std::chrono::steady_clock::duration duration) {
    auto sleep = [](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
    co_return co_await race_with_cancel(token, sleep(duration));
}

// Runs `task` on `strand` (made from the runtime's executor), so that tasks that share something
// (a child and the pipes its watcher and readers use) never run on two threads at once.
TaskHandle spawn_on(Runtime& runtime, const asio::any_io_executor& strand, asio::awaitable<void> task);

// Tasks spawned on the runtime whose results are collected in the order they finish. A task that
// throws hands in `on_failure(what)` instead, so one broken task never ends the process.
template <class R>
class TaskSet {
public:
    explicit TaskSet(asio::any_io_executor executor, std::size_t capacity = 64)
        : executor_(executor), channel_(std::make_shared<Channel>(executor, capacity)) {}

    template <class OnFailure>
    void spawn(asio::awaitable<R> task, OnFailure on_failure) {
        ++spawned_;
        auto channel = channel_;
        asio::co_spawn(
            executor_,
            [](asio::awaitable<R> task, std::shared_ptr<Channel> channel,
               OnFailure on_failure) -> asio::awaitable<void> {
                std::optional<R> result;
                try {
                    result.emplace(co_await std::move(task));
                } catch (const std::exception& e) {
                    result.emplace(on_failure(std::string(e.what())));
                } catch (...) {
                    result.emplace(on_failure(std::string("unknown failure")));
                }
                channel->try_send(boost::system::error_code{}, std::move(result));
            }(std::move(task), channel, std::move(on_failure)),
            asio::detached);
    }

    // How many spawned tasks have not been collected yet.
    std::size_t pending() const { return spawned_ - collected_; }

    // The next result to arrive. Only call while pending() > 0.
    asio::awaitable<R> next() {
        auto result = co_await channel_->async_receive(asio::use_awaitable);
        ++collected_;
        co_return std::move(*result);
    }

private:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
    asio::any_io_executor executor_;
    std::shared_ptr<Channel> channel_;
    std::size_t spawned_ = 0;
    std::size_t collected_ = 0;
};

}  // namespace vidovo
