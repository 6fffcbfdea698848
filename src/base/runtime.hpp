// The asynchronous runtime: one Asio event loop run by worker threads for command tasks, timers
// and sockets, plus a pool for blocking work and a lane for each outside service that may hang.
// Command tasks are asio::awaitable coroutines. The threads carry names of their own ("rt-worker",
// "rt-blocking", "rt-keyring", "rt-notify") so that profiles and /proc tell them apart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vidovo {

namespace asio = boost::asio;

// Ends the process for a broken invariant: the message (and the error, if any) to standard error,
// then abort, with no unwinding. Any thread.
[[noreturn]] void fatal(const std::string& message, const std::string& detail = {});

// Says on standard error that a background task ended with `error` (its text when it is a
// std::exception); the task ends alone and the application goes on.
void log_task_failure(std::exception_ptr error);

// Completion of one spawned task, for the few callers that wait for one (the exit path waits for
// a cancelled sign-in). Copies share one state. Thread-safe.
class TaskHandle {
public:
    TaskHandle() : s_(std::make_shared<State>()) {}
    void mark_done() {
        {
            std::lock_guard lock(s_->mutex);
            s_->done = true;
        }
        s_->cv.notify_all();
    }
    bool done() const {
        std::lock_guard lock(s_->mutex);
        return s_->done;
    }
    // Blocks the calling thread until the task finished or `limit` passed on the monotonic clock;
    // true when it finished.
    bool wait_for(std::chrono::steady_clock::duration limit) const {
        std::unique_lock lock(s_->mutex);
        return s_->cv.wait_for(lock, limit, [&] { return s_->done; });
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> s_;
};

// The outside services that get a thread of their own (Runtime::lane): one lane each, named here,
// so that no caller can make another by naming it differently.
enum class Lane { keyring, notify };
inline constexpr std::size_t lane_count = static_cast<std::size_t>(Lane::notify) + 1;  // the last lane's, plus one
// The lane's name, which its thread bears.
constexpr std::string_view lane_name(Lane which) { return which == Lane::keyring ? "keyring" : "notify"; }

class Runtime {
public:
    // `workers` threads run the event loop; `blocking` threads serve blocking work. Handlers run on
    // any worker unless a strand holds them, so code stays thread-safe for more than one.
    explicit Runtime(unsigned workers = default_workers(), unsigned blocking = 16);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return events_.io.get_executor(); }

    // Starts `task` on the workers and returns at once. An exception escaping the task ends that
    // task only: it is logged on standard error, the handle counts the task done, and everything
    // else goes on (a watcher that fails must not take the application with it).
    TaskHandle spawn(asio::awaitable<void> task);
    // The same on a strand of its own: the task's parallel branches (`||`) never run at the same
    // time, so they may share one socket or child.
    TaskHandle spawn_serial(asio::awaitable<void> task);

    // Runs `fn` on the blocking pool and resumes the awaiting task on the workers with its result.
    template <class F>
    auto blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>>;
    // The same for a caller that has its own answer when the work fails: what `fn` throws is logged
    // as a failed background task's (log_task_failure) and the task gets nothing.
    template <class F>
    auto try_blocking(F fn) -> asio::awaitable<std::optional<std::invoke_result_t<F&>>>;

    // Runs `fn` on the lane `which` and resumes the awaiting task with its result. A lane is a
    // thread of its own for an outside service that may hang without answering (the keyring, the
    // desktop's notifications), made the first time it is asked for. So such a service never holds
    // the workers, the blocking pool or another
    // service's lane; its jobs run one at a time, in order. A job that has not started `start_within` after
    // it was asked (the lane is still busy with earlier ones) is given up at that moment: the task
    // gets `late()`, evaluated then on a worker, and the job never runs. So a call waits at most
    // `start_within` for its turn, however long the job ahead of it takes; each job bounds its own
    // run.
    template <class F, class Late>
    auto lane(Lane which, std::chrono::steady_clock::duration start_within, Late late, F fn)
        -> asio::awaitable<std::invoke_result_t<F&>>;

    // Runs the handlers that are ready on the calling thread and answers how many ran; for a runtime
    // built with no workers, whose tasks then move only when asked (tests).
    std::size_t run_ready() { return events_.io.poll(); }

    // Stops the event loop and joins the workers; pending tasks are dropped. Idempotent.
    void stop();

    static unsigned default_workers();

private:
    template <class Executor>
    TaskHandle spawn_on(Executor executor, asio::awaitable<void> task);

    template <class Executor, class F>
    auto run_on(Executor executor, F fn) -> asio::awaitable<std::invoke_result_t<F&>>;

    // An event loop run by threads of one name until it is stopped.
    struct Loop {
        // `threads` is how many will run it: with one, handlers it posts to itself take no lock.
        explicit Loop(unsigned threads) : io(static_cast<int>(threads == 0 ? 1 : threads)) {}
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
        std::vector<std::thread> threads;
        void start(unsigned count, std::string name);
        void stop();
    };

    // The lane `which`, made and started when first asked for. Once the runtime has stopped, a new
    // lane is not started: what is posted to it is dropped, as pending work is at stop().
    Loop& lane_of(Lane which);

    Loop events_;
    Loop pool_;
    std::mutex lanes_mutex_;
    std::array<std::unique_ptr<Loop>, lane_count> lanes_;
    bool lanes_stopped_ = false;
    std::once_flag stopped_;
};

template <class F>
auto Runtime::blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
        co_await run_on(pool_.io.get_executor(), std::move(fn));
    else
        co_return co_await run_on(pool_.io.get_executor(), std::move(fn));
}

template <class F>
auto Runtime::try_blocking(F fn) -> asio::awaitable<std::optional<std::invoke_result_t<F&>>> {
    try {
        co_return co_await blocking(std::move(fn));
    } catch (...) {
        log_task_failure(std::current_exception());
    }
    co_return std::nullopt;
}

namespace detail {

// What a job leaves for the task that awaits it: what it answered (true for a job that answers
// nothing), or what it threw.
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
template <class R>
using Outcome = std::pair<std::exception_ptr, std::optional<Stored<R>>>;

template <class R, class F>
Outcome<R> run_caught(F& fn) {
    Outcome<R> outcome;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            outcome.second.emplace(true);
        } else {
            outcome.second.emplace(fn());
        }
    } catch (...) {
        outcome.first = std::current_exception();
    }
    return outcome;
}

// Resumes the awaiting task behind `handler` with `outcome`, on the task's own executor.
template <class Handler, class O>
void resume_with(Handler handler, O outcome) {
    auto ex = asio::get_associated_executor(handler);
    asio::dispatch(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(outcome.first, std::move(outcome.second));
    });
}

// Starts a job through `init` (given the completion handler) and awaits its outcome; what the job
// threw is thrown here.
template <class R, class Init>
asio::awaitable<R> await_job(Init init) {
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<Stored<R>>)>(
        std::move(init), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// One call waiting for the lane: whichever comes first, the job's start on the lane or the timer
// beside it, claims the call and alone completes it.
template <class Handler>
struct LaneCall {
    LaneCall(Handler h, const asio::any_io_executor& timer_executor) : handler(std::move(h)), timer(timer_executor) {}
    bool claim() { return !claimed.exchange(true); }
    Handler handler;
    asio::steady_timer timer;
    std::atomic<bool> claimed{false};
};

}  // namespace detail

template <class F, class Late>
auto Runtime::lane(Lane which, std::chrono::steady_clock::duration start_within, Late late, F fn)
    -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    Loop& lane = lane_of(which);
    auto init = [this, &lane, start_within, late = std::move(late), fn = std::move(fn)](auto handler) mutable {
        using Call = detail::LaneCall<decltype(handler)>;
        auto call = std::make_shared<Call>(std::move(handler), asio::any_io_executor(events_.io.get_executor()));
        call->timer.expires_after(start_within);
        call->timer.async_wait([call, late = std::move(late)](boost::system::error_code ec) mutable {
            if (ec || !call->claim()) return;  // the job started first
            detail::resume_with(std::move(call->handler), detail::run_caught<R>(late));
        });
        asio::post(lane.io.get_executor(), [call, fn = std::move(fn)]() mutable {
            if (!call->claim()) return;  // given up: the task has had late()
            // The timer lives on the workers; only they may touch it.
            asio::post(call->timer.get_executor(), [call] { call->timer.cancel(); });
            detail::resume_with(std::move(call->handler), detail::run_caught<R>(fn));
        });
    };
    co_return co_await detail::await_job<R>(std::move(init));
}

template <class Executor, class F>
auto Runtime::run_on(Executor executor, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto init = [executor, fn = std::move(fn)](auto handler) mutable {
        asio::post(executor, [fn = std::move(fn), handler = std::move(handler)]() mutable {
            detail::resume_with(std::move(handler), detail::run_caught<R>(fn));
        });
    };
    co_return co_await detail::await_job<R>(std::move(init));
}

}  // namespace vidovo
