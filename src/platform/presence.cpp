// Owner confirmation through polkit. `pkcheck` asks polkitd whether this process may perform the
// application's own action, whose policy requires the active session's user to authenticate; the
// session's authentication agent shows the prompt. One prompt at a time, each bounded: the gate's
// permit travels with the prompt and is given back when the prompt ends, however it ends.
#include "platform/presence.hpp"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/await.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "programs/child.hpp"

namespace vidovo {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Texts of pkcheck's standard error are polkit's: cleaned and bounded before they are shown.
constexpr std::size_t detail_chars = 200;

PresenceOutcome unavailable(std::string reason) { return {PresenceOutcome::Kind::unavailable, std::move(reason)}; }

// PRESENCE_GATE: one permit. The permit goes to waiters in the order they came; whether a waiter
// got it is decided under the lock, never by which of its two waits finished first, so a permit
// handed over just as a waiter gives up is not lost.
class PresenceGate {
public:
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
        Wake wake;
        bool granted = false;
    };

    // True when the permit is now the caller's; false when `limit` passed first.
    asio::awaitable<bool> acquire(std::chrono::milliseconds limit) {
        auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        {
            std::lock_guard lock(mutex_);
            if (!held_) {
                held_ = true;
                co_return true;
            }
            waiters_.push_back(waiter);
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        co_await (waiter->wake.async_receive(use_tuple) || timer.async_wait(use_tuple));
        std::lock_guard lock(mutex_);
        if (waiter->granted) co_return true;
        std::erase(waiters_, waiter);
        co_return false;
    }

    // Gives the permit to the longest waiter, or back to the gate. Any thread.
    void release() {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
        next->wake.try_send(boost::system::error_code{});
    }

private:
    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

PresenceGate& presence_gate() {
    static PresenceGate gate;
    return gate;
}

// The permit, once acquired: given back when its owner goes away, on every path.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
        if (held_) presence_gate().release();
    }
    static Permit acquired() {
        Permit permit;
        permit.held_ = true;
        return permit;
    }

private:
    bool held_ = false;
};

// pkcheck's documented exit statuses.
PresenceOutcome pkcheck_outcome(int status, std::string_view err) {
    switch (status) {
        case 0:
            return {PresenceOutcome::Kind::confirmed, {}};
        case 1:  // not authorized: the authentication failed or was refused
        case 3:  // the authentication dialog was dismissed
            return {PresenceOutcome::Kind::cancelled, {}};
        case 2:
            return unavailable("no polkit authentication agent is running in this session");
        default:
            break;
    }
    std::string detail = sanitize_display_name(err, detail_chars);
    // 127 is the documented status of a failed check (an action polkit does not know, for one);
    // Debian 12's pkcheck ends with 126 when polkitd cannot be reached at all.
    if (status == 127 || status == 126)
        return unavailable("polkit could not check the authorization" + (detail.empty() ? "" : ": " + detail));
    return unavailable("pkcheck ended with status " + std::to_string(status));
}

}  // namespace

std::string as_sentence(std::string_view reason) {
    const auto trimmed = trim_space(reason);
    std::string text = trimmed.empty() ? std::string()
                                       : std::string(reason.substr(0, trimmed.data() + trimmed.size() - reason.data()));
    while (!text.empty() && (text.back() == '.' || text.back() == '?')) text.pop_back();
    if (text.ends_with("\xE2\x80\xA6")) return text;
    return text + ".";
}

PresenceOutcome ask_owner_authentication(const std::string& reason, std::chrono::milliseconds deadline) {
    // polkit lets only root (or the action's owner) hand details to an authorization check, and a
    // check with details from anyone else fails outright; the prompt therefore shows the action's
    // own message, and the reason stays with the caller.
    (void)reason;
    const auto program = find_in_path("pkcheck");
    if (!program) return unavailable("polkit is not available (pkcheck is not installed)");
    std::vector<std::string> args{"--action-id", std::string(presence_action_id), "--process",
                                  std::to_string(::getpid()), "--allow-user-interaction"};
    auto run = run_child_blocking(*program, std::move(args), deadline);
    if (!run) {
        // run_child killed and reaped pkcheck; polkitd drops a check whose caller went away, and
        // the agent takes its prompt off the screen with it.
        if (run.error().kind == "timeout") return {PresenceOutcome::Kind::timed_out, {}};
        return unavailable("polkit could not be asked: " + run.error().message);
    }
    return pkcheck_outcome(run->exit_code, run->err);
}

boost::asio::awaitable<PresenceOutcome> confirm_presence(Runtime& runtime, std::string reason,
                                                         PresenceTimings timings) {
    if (!co_await presence_gate().acquire(timings.gate_wait))
        co_return unavailable("another ZV confirmation was still open on the screen");

    // The permit goes with the prompt, not with this waiter: a prompt that outlives its waiter
    // keeps the gate closed until it has ended, and the prompt's own deadline bounds that.
    using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, PresenceOutcome)>;
    auto answer = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
    auto prompt = [](Runtime& rt, Permit permit, std::string why, std::chrono::milliseconds limit,
                     std::shared_ptr<Answer> to) -> asio::awaitable<void> {
        // Named before the co_await (see base/await.hpp).
        auto job = [permit = std::move(permit), why = std::move(why), limit]() mutable {
            const Permit held = std::move(permit);  // given back as soon as the prompt has ended
            return ask_owner_authentication(why, limit);
        };
        PresenceOutcome outcome;
        try {
            outcome = co_await rt.blocking(std::move(job));
        } catch (const std::exception& e) {
            outcome = unavailable(std::string("the confirmation failed: ") + e.what());
        } catch (...) {
            outcome = unavailable("the confirmation failed: unknown failure");
        }
        to->try_send(boost::system::error_code{}, std::move(outcome));
    };
    runtime.spawn(prompt(runtime, Permit::acquired(), std::move(reason), timings.prompt, answer));

    asio::steady_timer timer(co_await asio::this_coro::executor, timings.answer);
    auto first = co_await (answer->async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (first.index() == 0) {
        auto [error, outcome] = std::get<0>(std::move(first));
        if (!error) co_return outcome;
    }
    co_return PresenceOutcome{PresenceOutcome::Kind::timed_out, {}};
}

int presence_test() {
    std::optional<PresenceOutcome> outcome;
    std::string failure;
    try {
        Runtime runtime(1, 1);
        auto done = runtime.spawn([](Runtime& rt, std::optional<PresenceOutcome>& out) -> asio::awaitable<void> {
            out = co_await confirm_presence(rt, as_sentence(presence_test_reason));
        }(runtime, outcome));
        // confirm_presence bounds itself (the gate, the prompt and the answer); this only guards
        // against a runtime that stopped moving.
        const PresenceTimings limits;
        if (!done.wait_for(limits.gate_wait + limits.prompt + limits.answer)) failure = "the confirmation did not end";
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::string line;
    if (!outcome) {
        line = "unavailable: " + (failure.empty() ? std::string("the confirmation did not end") : failure);
    } else {
        switch (outcome->kind) {
            case PresenceOutcome::Kind::confirmed:
                line = "confirmed";
                break;
            case PresenceOutcome::Kind::cancelled:
                line = "cancelled";
                break;
            case PresenceOutcome::Kind::timed_out:
                line = "timed out";
                break;
            case PresenceOutcome::Kind::unavailable:
                line = "unavailable: " + outcome->reason;
                break;
        }
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return outcome && outcome->kind == PresenceOutcome::Kind::confirmed ? 0 : 1;
}

}  // namespace vidovo
