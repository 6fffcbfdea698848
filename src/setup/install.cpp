#include "setup/install.hpp"

#include <atomic>
#include <exception>

#include "base/tasks.hpp"
#include "platform/confirm.hpp"
#include "setup/helper.hpp"
#include "setup/settings.hpp"

namespace vidovo {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

std::atomic<bool> SETUP_BUSY{false};

// Holds SETUP_BUSY for one run and lets it go however the run ends, a dropped task included.
class BusyMark {
public:
    BusyMark() : held_(!SETUP_BUSY.exchange(true, std::memory_order_acq_rel)) {}
    ~BusyMark() {
        if (held_) SETUP_BUSY.store(false, std::memory_order_release);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The steps of one run; the first failure ends it and becomes its error.
struct Run {
    std::vector<SetupStep> steps;
    std::optional<std::string> error;

    bool record_step(const std::string& step, const Status& outcome, const std::string& done_detail) {
        if (outcome) {
            steps.push_back({step, true, done_detail});
            return true;
        }
        steps.push_back({step, false, outcome.error().text()});
        error = outcome.error().text();
        return false;
    }
    bool record_step(const std::string& step, const Result<std::string>& outcome) {
        if (outcome) return record_step(step, success(), *outcome);
        return record_step(step, Status(outcome.error()), "");
    }
};

// Blocking work on the pool; a failure of the work itself (an exception) becomes its text.
// Awaited operations are named before they are awaited (see base/await.hpp).
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>, std::string>> on_pool(Runtime& runtime, F fn) {
    try {
        auto work = runtime.blocking(std::move(fn));
        co_return co_await std::move(work);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

}  // namespace

bool setup_busy() { return SETUP_BUSY.load(std::memory_order_acquire); }

SetupQuestion setup_question(const std::string& action) {
    if (action == "start")
        return {"Start ZV on this computer",
                "ZV is installed on this computer but not running. RI Vidovo will start it.", "Start"};
    return {"Set up ZV on this computer",
            "RI Vidovo will turn on ZV on this computer, so your other computers can find it and use it.\n\n"
            "It runs as the background service \"doz.uv.ero.helper.zaduzu\" of your user session and starts when "
            "you log in. You can switch it off at any time with `systemctl --user disable --now "
            "doz.uv.ero.helper.zaduzu`.",
            "Set up"};
}

ordered_json setup_report_json(const SetupReport& report) {
    auto steps = ordered_json::array();
    for (const auto& s : report.steps)
        steps.push_back(ordered_json{{"step", s.step}, {"ok", s.ok}, {"detail", s.detail}});
    return ordered_json{{"ok", report.ok},
                        {"status", setup_status_json(report.status)},
                        {"steps", std::move(steps)},
                        {"error", report.error ? ordered_json(*report.error) : ordered_json(nullptr)}};
}

asio::awaitable<Result<SetupReport>> setup_install(Runtime& runtime, ConfirmDialog& dialog, const SetupHost& host) {
    BusyMark busy;
    if (!busy.held()) co_return make_error("busy", "ZV setup is already running");

    auto gather = gather_setup_facts(runtime, host);
    SetupFacts facts = co_await std::move(gather);
    const SetupDecision decision = decide_setup_state(facts);
    if (decision.action != "install" && decision.action != "start") {
        SetupReport report;
        report.status = build_setup_status(facts);
        report.ok = report.status.decision.state == "ready";
        co_return report;
    }

    const auto question = setup_question(decision.action);
    auto asked = ask_confirm(dialog, question.title, question.message, question.action);
    auto confirmed = co_await std::move(asked);
    if (!confirmed) co_return std::move(confirmed).error();
    if (!*confirmed) co_return make_error("cancelled", "nothing was changed");

    Run run;
    if (decision.action == "install") {
        if (!host.home) {
            run.error = "cannot find your home folder";
        } else if (auto folder = daemon_settings_dir(host); !folder) {
            run.error = "cannot find the ZV settings folder";
        } else {
            auto write = on_pool(runtime, [folder = *folder] { return write_daemon_settings(folder); });
            auto written = co_await std::move(write);
            if (!written)
                run.error = written.error();
            else if (run.record_step("settings", *written, "home network (VU Ziriru)")) {
                auto turn_on = on_pool(runtime, [&host] { return turn_on_helper(host); });
                auto registered = co_await std::move(turn_on);
                if (!registered)
                    run.error = registered.error();
                else if (run.record_step("helper", *registered, "ZV helper registered")) {
                    auto check = on_pool(runtime, [&host] { return check_helper_started(host); });
                    auto checked = co_await std::move(check);
                    if (!checked)
                        run.error = checked.error();
                    else
                        run.record_step("check", *checked);
                }
            }
        }
    } else {
        auto restart = on_pool(runtime, [&host] { return restart_helper(host); });
        auto restarted = co_await std::move(restart);
        if (!restarted)
            run.error = restarted.error();
        else
            run.record_step("start", *restarted, "ZV restarted");
    }

    auto again = gather_setup_facts(runtime, host);
    facts = co_await std::move(again);
    if (!run.error) {
        // A daemon that was just started may need a few seconds before it answers.
        for (int i = 0; i < host.timings.daemon_wait_tries && facts.daemon.kind == DaemonProbe::Kind::not_answering;
             ++i) {
            co_await sleep_for(host.timings.daemon_wait_pause);
            auto look = gather_setup_facts(runtime, host);
            facts = co_await std::move(look);
        }
    }
    SetupReport report;
    report.status = build_setup_status(facts);
    report.ok = report.status.decision.state == "ready";
    report.steps = std::move(run.steps);
    report.error = std::move(run.error);
    co_return report;
}

}  // namespace vidovo
