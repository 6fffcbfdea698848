// Local setup against the stand-in daemon on the real daemon port and the stand-in systemctl: the
// daemon probe, the facts through this computer's tailnet address, and whole setup runs with a
// failure at each step. Runs in a private network namespace.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/confirm.hpp"
#include "setup/helper.hpp"
#include "setup/install.hpp"
#include "standins/daemon/client.hpp"
#include "support/fake_services.hpp"
#include "support/setup_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using setup_test::Sandbox;
using namespace std::chrono_literals;

// Blocks the calling thread until the task has ended on the runtime, and rethrows what the task
// throws. Call it from the test's thread, not from the runtime's own threads, which are needed to
// finish the task.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> task) {
    // The optional gives co_spawn a result type with a default constructor, which T need not have.
    // The task comes in as a parameter and not as a capture, because a coroutine keeps its
    // parameters in its own frame but not the lambda's captures.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return std::move(
        *boost::asio::co_spawn(runtime.executor(), wrapped(std::move(task)), boost::asio::use_future).get());
}

const standin::daemon_process::listen_list loopback = {{"local", "127.0.0.1:7313"}};

json info_rule(const json& reply) { return {{"rules", json::array({{{"path", "/v1/info"}, {"reply", reply}}})}}; }

// The sandbox's host, whose probes and Tailscale read wait for what they ask, however long a
// loaded machine takes to give it (a port nobody listens on is refused at once all the same): the
// stand-in `tailscale` is a Python program, which took seconds to start beside a load of 45, as
// long as the application's own limit of 8 s.
SetupHost patient_host(const Sandbox& box, const std::optional<fs::path>& exe) {
    // Just the two time limits change; everything else stays as the sandbox made it.
    auto host = box.host(exe);
    host.timings.probe_limit = leaf_test::hang_limit;
    host.tailscale_timings.status_limit = leaf_test::hang_limit;
    return host;
}

// The boolean argument says what a foreign answer means: true counts it as another program holding
// the port, false as nobody answering. A real daemon's answer gives the same result either way.
TEST(DaemonProbe, OnlyTheDaemonsOwnAnswerCounts) {
    Runtime runtime(2);
    standin::daemon_process zvd(loopback);
    // An answer is waited for as long as a loaded machine takes to give it.
    auto probe = run(runtime, probe_daemon_info("127.0.0.1", true, leaf_test::hang_limit));
    ASSERT_EQ(probe.kind, DaemonProbe::Kind::answered);
    EXPECT_EQ(probe.info, (DaemonInfo{"standin", "standin-local", "linux", false}));

    struct Case {
        const char* name;
        json reply;
        DaemonProbe::Kind held;  // with foreign answers counted as a held port
    };
    // An answer counts as the daemon's when it is a JSON object with a usable version and a host
    // name that is not empty. The first case still counts although its os is a number, because os
    // is not required. A version of 201 characters is too long.
    const std::vector<Case> cases{
        {"valid with the kill switch",
         {{"json", {{"version", "1.2"}, {"hostname", "desk"}, {"kill_switch", true}, {"os", 5}}}},
         DaemonProbe::Kind::answered},
        {"a 404 page", {{"status", 404}, {"text", "not found"}}, DaemonProbe::Kind::port_held},
        {"an empty hostname", {{"json", {{"version", "1.2"}, {"hostname", ""}}}}, DaemonProbe::Kind::port_held},
        {"a version too long",
         {{"json", {{"version", std::string(201, 'v')}, {"hostname", "h"}}}},
         DaemonProbe::Kind::port_held},
        {"not JSON", {{"text", "<html>"}}, DaemonProbe::Kind::port_held},
        {"a JSON array", {{"json", json::array({1})}}, DaemonProbe::Kind::port_held},
    };
    for (const auto& c : cases) {
        // Swaps the reply while the server keeps running, so the port is not given up between the
        // cases.
        zvd.set_scenario(info_rule(c.reply));
        EXPECT_EQ(run(runtime, probe_daemon_info("127.0.0.1", true, leaf_test::hang_limit)).kind, c.held) << c.name;
        // The same reply with the flag off: each port_held must turn into not_answering, and
        // answered must stay.
        const auto other = run(runtime, probe_daemon_info("127.0.0.1", false, leaf_test::hang_limit)).kind;
        EXPECT_EQ(other, c.held == DaemonProbe::Kind::answered ? DaemonProbe::Kind::answered
                                                               : DaemonProbe::Kind::not_answering)
            << c.name;
    }
    // A kill switch that is not a boolean reads as off, and a missing os as empty text; neither
    // makes the answer foreign.
    zvd.set_scenario(info_rule({{"json", {{"version", "1.2"}, {"hostname", "desk"}, {"kill_switch", "yes"}}}}));
    probe = run(runtime, probe_daemon_info("127.0.0.1", true, leaf_test::hang_limit));
    ASSERT_TRUE(probe.info);
    EXPECT_FALSE(probe.info->kill_switch);
    EXPECT_EQ(probe.info->os, "");

    // A server that never answers is given up within the limit.
    zvd.set_scenario(info_rule({{"silent", true}}));
    const auto start = std::chrono::steady_clock::now();
    // Silence is not a held port, even with the flag on. The bound of 3 s is ten times the limit
    // of 300 ms, which leaves room for a slow machine and still catches a probe that ignores its
    // limit.
    EXPECT_EQ(run(runtime, probe_daemon_info("127.0.0.1", true, 300ms)).kind, DaemonProbe::Kind::not_answering);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(DaemonProbe, NobodyListeningIsNotAnswering) {
    Runtime runtime(2);
    // The refused connection ends the probe at once, so the 2 s are not used up. This needs a
    // network namespace in which no real daemon listens.
    EXPECT_EQ(run(runtime, probe_daemon_info("127.0.0.1", true, 2s)).kind, DaemonProbe::Kind::not_answering);
}

TEST(SetupFacts, ThisComputersTailnetAddressIsAskedWhenTheLoopbackIsSilent) {
    Runtime runtime(2);
    Sandbox box;
    leaf_test::TempDir dir;
    // What `tailscale status` is made to print: a running backend, no peers, and this computer
    // with one address, the one the daemon listens on below.
    const auto scenario = dir.write("tailscale.json", json{{"status",
                                                            {{"json",
                                                              {{"BackendState", "Running"},
                                                               {"Self",
                                                                {{"HostName", "me"},
                                                                 {"DNSName", "me.tail.ts.net."},
                                                                 {"TailscaleIPs", {"100.101.102.103"}},
                                                                 {"Online", true},
                                                                 {"OS", "linux"}}},
                                                               {"Peer", json::object()}}}}}}
                                                          .dump());
    leaf_test::ScopedEnv tailscale_env("ZV_STANDIN_TAILSCALE_SCENARIO", scenario.string());
    auto host = patient_host(box, box.install_app());
    host.tailscale = (leaf_test::standins_dir() / "tailscale").string();

    standin::daemon_process zvd(standin::daemon_process::listen_list{{"local", "100.101.102.103:7313"}});
    auto facts = run(runtime, gather_setup_facts(runtime, host));
    EXPECT_EQ(facts.daemon.kind, DaemonProbe::Kind::answered);
    // An answering daemon is enough for "ready", although no helper was registered in this
    // sandbox.
    EXPECT_EQ(build_setup_status(facts).decision.state, "ready");

    // A foreign server there is not the daemon, and does not hold our port either.
    zvd.set_scenario(info_rule({{"status", 404}}));
    // The facts are gathered anew; the first ones still hold the daemon's answer. A 404 on the
    // tailnet address leads to needs_setup, while the same reply on the loopback gives
    // other_app_owns in the next test.
    facts = run(runtime, gather_setup_facts(runtime, host));
    EXPECT_EQ(facts.daemon.kind, DaemonProbe::Kind::not_answering);
    EXPECT_EQ(build_setup_status(facts).decision.state, "needs_setup");
}

TEST(SetupStatusNet, AForeignServerOnTheLoopbackHoldsThePort) {
    Runtime runtime(2);
    Sandbox box;
    auto host = patient_host(box, box.install_app());
    standin::daemon_process zvd(loopback, info_rule({{"status", 404}}));
    const auto status = run(runtime, setup_status(runtime, host));
    EXPECT_EQ(status["state"], "other_app_owns");
    // The daemon part is filled from a real daemon's answer, so a foreign one leaves it null.
    EXPECT_EQ(status["daemon"], nullptr);
    EXPECT_EQ(status["os"], "linux");
}

// For a run that must go on while the test does something else; run() would block. The coroutine
// keeps references, so runtime, dialog and host must live until its future is ready.
boost::asio::awaitable<std::optional<Result<SetupReport>>> install_in_optional(Runtime& runtime, ConfirmDialog& dialog,
                                                                               const SetupHost& host) {
    co_return co_await setup_install(runtime, dialog, host);
}

// Answers like a person who takes their time: the answer comes when the test gives it.
class HeldConfirm : public ConfirmDialog {
public:
    // Called from the setup run. It keeps the callback and returns without answering, which leaves
    // the run waiting. One object serves one question: a second set_value on the same promise
    // would throw.
    void show(const std::string&, const std::string&, const std::string&,
              std::function<void(ConfirmAnswer)> done) override {
        std::lock_guard lock(mutex_);
        done_ = std::move(done);
        shown_.set_value();
    }
    void wait_shown() { shown_future_.wait(); }
    // Call it after wait_shown; before that done_ is empty, and calling an empty std::function
    // throws. The callback is moved out under the lock but called without it, so whatever it sets
    // going may use this object again without a deadlock.
    void answer(ConfirmAnswer how) {
        std::function<void(ConfirmAnswer)> done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(done_);
        }
        done(how);
    }

private:
    std::mutex mutex_;
    std::function<void(ConfirmAnswer)> done_;
    std::promise<void> shown_;
    // Must be declared after shown_, since members are built in this order and the future is taken
    // from the promise. A promise gives out its future once.
    std::future<void> shown_future_ = shown_.get_future();
};

// ~/.local carries zvd as a link to the stand-in daemon, started by the stand-in systemctl on the
// daemon port.
// With `helper` given, zvd is a link to it instead (run with the argument "30").
struct InstallWorld {
    // Declared first and so destroyed last: host and runtime go before the sandbox they work in.
    Sandbox box;
    Runtime runtime{2};
    SetupHost host;
    explicit InstallWorld(std::optional<fs::path> helper = std::nullopt) {
        if (helper) {
            box.script_exec_args({"30"});
            host = patient_host(box, box.install_app(*helper));
        } else {
            // The same address as in `loopback`, where the probes look first.
            box.script_exec_args({"--listen", "local=127.0.0.1:7313"});
            host = patient_host(box, box.install_app(fs::path(standin::daemon_process::binary())));
        }
    }
    // Blocks until the run has ended, so the dialog must answer by itself. A test with HeldConfirm
    // starts its run with co_spawn instead.
    Result<SetupReport> install(ConfirmDialog& dialog) { return run(runtime, setup_install(runtime, dialog, host)); }
};

// One world goes through three states: not set up, ready, and stopped. The number of questions
// asked is counted across all of them.
TEST(SetupInstall, AWholeRunSetsUpAndStartsZv) {
    InstallWorld w;
    w.box.script_start_delay(400);  // the daemon answers only after the start check has seen it run
    testing::FakeConfirm dialog;
    auto report = w.install(dialog);
    ASSERT_TRUE(report.ok()) << report.error().text();
    const auto j = setup_report_json(*report);
    EXPECT_EQ(j["ok"], true) << j.dump();
    EXPECT_EQ(j["status"]["state"], "ready");
    EXPECT_EQ(j["status"]["owner"], "RI Vidovo");
    EXPECT_EQ(j["status"]["daemon"]["version"], "standin");
    EXPECT_EQ(j["error"], nullptr);
    // Compared as text, which also fixes the order of the keys and of the steps. The raw strings
    // need the delimiter j because the text holds )" after "Ziriru", and that would end a plain
    // raw string.
    EXPECT_EQ(j["steps"].dump(), R"j([{"step":"settings","ok":true,"detail":"home network (VU Ziriru)"},)j"
                                 R"j({"step":"helper","ok":true,"detail":"ZV helper registered"},)j"
                                 R"j({"step":"check","ok":true,"detail":"ZV started from this app"}])j");
    // A single question covers all three steps.
    ASSERT_EQ(dialog.asked().size(), 1u);
    EXPECT_EQ(dialog.asked()[0].title, "Set up ZV on this computer");
    EXPECT_EQ(dialog.asked()[0].action, "Set up");
    // Byte for byte, with the indent of two spaces and the newline at the end.
    EXPECT_EQ(leaf_test::read_file(w.box.config() / "ZV/config.json"), "{\n  \"connect_only\": true\n}\n");
    EXPECT_FALSE(setup_busy());

    // Ready: nothing to do, no dialog, no steps.
    report = w.install(dialog);
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->ok);
    EXPECT_TRUE(report->steps.empty());
    // Still the one question from the first run.
    EXPECT_EQ(dialog.asked().size(), 1u);

    // Stopped: the start action restarts our unit.
    w.box.end_started_programs();
    report = w.install(dialog);
    ASSERT_TRUE(report.ok());
    ASSERT_EQ(dialog.asked().size(), 2u);
    EXPECT_EQ(dialog.asked()[1].title, "Start ZV on this computer");
    EXPECT_EQ(dialog.asked()[1].message, "ZV is installed on this computer but not running. RI Vidovo will start it.");
    EXPECT_EQ(report->steps, (std::vector<SetupStep>{{"start", true, "ZV restarted"}}));
    EXPECT_TRUE(report->ok);
    // The last systemctl call reads the unit's state, so the run looks at the outcome after the
    // restart and does not trust the command alone.
    EXPECT_EQ(w.box.runs().back()[0], "show");
    // Kept in one variable because begin() and end() must come from the same vector.
    const auto runs = w.box.runs();
    EXPECT_NE(
        std::find(runs.begin(), runs.end(), std::vector<std::string>{"restart", "doz.uv.ero.helper.zaduzu.service"}),
        runs.end());
}

// The failed step is the last in each report, its detail is also the report's error, and the steps
// after it are missing.
TEST(SetupInstall, AFailureAtEachStepEndsTheRunThere) {
    struct Case {
        const char* name;
        // Prepares the fault in a fresh world before the run starts.
        std::function<void(InstallWorld&)> script;
        std::vector<SetupStep> steps;
        std::string error;
    };
    // The first case fails before systemctl changes anything: "mode=direct" is not JSON, and setup
    // does not overwrite a file it cannot read. In the second, the error text loses its final
    // newline. In the third, enabling works, but the unit ends with status 78, so the check step
    // takes the registration back.
    const std::vector<Case> cases{
        {"settings",
         [](InstallWorld& w) { setup_test::write_file(w.box.config() / "ZV/connect.json", "mode=direct"); },
         {{"settings", false, "the existing mode settings file is not readable; RI Vidovo left it alone"}},
         "the existing mode settings file is not readable; RI Vidovo left it alone"},
        {"helper",
         [](InstallWorld& w) {
             w.box.script_failure({{"enable", {{"exit", 1}, {"stderr", "Failed to enable unit: Access denied\n"}}}});
         },
         {{"settings", true, "home network (VU Ziriru)"}, {"helper", false, "Failed to enable unit: Access denied"}},
         "Failed to enable unit: Access denied"},
        {"check",
         [](InstallWorld& w) {
             w.box.script_units({{"doz.uv.ero.helper.zaduzu.service", {{"exit_status", 78}}}});
         },
         {{"settings", true, "home network (VU Ziriru)"},
          {"helper", true, "ZV helper registered"},
          {"check", false,
           "systemd could not start ZV from this app (exit 78), so RI Vidovo switched its registration off again."}},
         "systemd could not start ZV from this app (exit 78), so RI Vidovo switched its registration off again."},
    };
    for (const auto& c : cases) {
        // A new world for each case, so neither files nor scripted failures carry over.
        InstallWorld w;
        c.script(w);
        testing::FakeConfirm dialog;
        auto report = w.install(dialog);
        ASSERT_TRUE(report.ok()) << c.name;
        EXPECT_EQ(report->steps, c.steps) << c.name;
        EXPECT_EQ(report->error, c.error) << c.name;
        EXPECT_FALSE(report->ok) << c.name;
        // Nothing stays registered after any of the three failures, so setup is offered again from
        // the start. A registration left behind would give "stopped".
        EXPECT_EQ(report->status.decision.state, "needs_setup") << c.name;
    }

    // Starting fails: systemd refuses the restart.
    InstallWorld w;
    testing::FakeConfirm dialog;
    // Registers the unit directly, without a setup run and its question, and then ends what was
    // started, to reach "stopped" quickly.
    ASSERT_TRUE(set_helper_registered(w.host, true).ok());
    w.box.end_started_programs();
    // Scripted after the registration, so that the failure hits the restart made by the run below.
    w.box.script_failure({{"restart", {{"exit", 1}, {"stderr", "Job failed.\n"}}}});
    auto report = w.install(dialog);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->steps, (std::vector<SetupStep>{{"start", false, "Job failed."}}));
    EXPECT_EQ(report->error, "Job failed.");
    // The failed restart keeps the registration, so the state does not fall back to needs_setup.
    EXPECT_EQ(report->status.decision.state, "stopped");
}

TEST(SetupInstall, ADaemonThatNeverAnswersLeavesEveryStepOkButNotReady) {
    // zvd ends at once: systemd never shows it running, and nothing answers.
    InstallWorld w(fs::path("/bin/true"));
    // Three tries each are enough, since waiting longer would not bring an answer from a program
    // that has ended.
    w.host.timings.daemon_wait_tries = 3;
    w.host.timings.start_check_tries = 3;
    testing::FakeConfirm dialog;
    auto report = w.install(dialog);
    ASSERT_TRUE(report.ok());
    // ok follows the final state and not the steps: every step succeeded and there is no error,
    // yet the daemon does not answer.
    EXPECT_FALSE(report->ok);
    EXPECT_EQ(report->error, std::nullopt);
    ASSERT_EQ(report->steps.size(), 3u);
    for (const auto& step : report->steps) EXPECT_TRUE(step.ok) << step.step << ": " << step.detail;
    EXPECT_EQ(report->steps[2].detail, "ZV is registered; systemd has not started it yet");
    // The unit stays registered, so the next run offers to start it instead of setting everything
    // up again.
    EXPECT_EQ(report->status.decision.state, "stopped");
    EXPECT_EQ(report->status.decision.action, "start");
}

// Three ways to end without a yes: a refusal, a question that could not be shown, and a run that
// is already going on. Each is an error of the call itself, not a report with steps.
TEST(SetupInstall, DeclinedNotShownOrBusyChangesNothing) {
    InstallWorld w;
    testing::FakeConfirm no(testing::FakeConfirm::always(false));
    auto report = w.install(no);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), "cancelled: nothing was changed");
    // The question did not fit on the screen, so nobody has read it. This gets its own error text
    // and is not reported as cancelled.
    testing::FakeConfirm unshown(testing::FakeConfirm::always(ConfirmAnswer::does_not_fit));
    report = w.install(unshown);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), testing::question_not_shown);
    EXPECT_FALSE(fs::exists(w.box.config() / "ZV"));
    // No systemctl command that changes something was run, so asking comes before acting.
    EXPECT_TRUE(w.box.changing_verbs().empty());

    HeldConfirm held;
    // Started without waiting for it, because the run cannot end before this thread gives the
    // answer further down.
    auto first = boost::asio::co_spawn(w.runtime.executor(), install_in_optional(w.runtime, held, w.host),
                                       boost::asio::use_future);
    // Once the question is up, the first run is certain to be under way; without this wait the
    // second could get in first.
    held.wait_shown();
    EXPECT_TRUE(setup_busy());
    testing::FakeConfirm yes;
    report = w.install(yes);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().text(), "busy: ZV setup is already running");
    // The second run is turned away before its dialog is used, so the user never sees two
    // questions.
    EXPECT_TRUE(yes.asked().empty());
    held.answer(ConfirmAnswer::declined);
    // Waits for the first run to end, so the busy flag can be read without a race.
    auto ended = first.get();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error().text(), "cancelled: nothing was changed");
    EXPECT_FALSE(setup_busy());
    EXPECT_FALSE(fs::exists(w.box.config() / "ZV"));
}

// In both cases somebody else already takes care of the daemon, so setup leaves the computer alone
// and the state says why.
TEST(SetupInstall, OlderServiceOrAnotherAppMeansNoDialog) {
    for (const char* unit : {"doz.uv.ero.service", "doz.uv.ero.helper.service"}) {
        InstallWorld w;
        setup_test::write_file(w.box.unit_dir() / unit,
                               "[Unit]\nDescription=VA Zive\n[Service]\nExecStart=/bin/true\n");
        w.box.script_units({{unit, {{"enabled", true}}}});
        testing::FakeConfirm dialog;
        auto report = w.install(dialog);
        ASSERT_TRUE(report.ok());
        EXPECT_FALSE(report->ok);
        EXPECT_TRUE(report->steps.empty());
        // Having nothing to do is no failure: ok is false because the state is not ready, and
        // error stays empty.
        EXPECT_EQ(report->error, std::nullopt);
        EXPECT_TRUE(dialog.asked().empty());
        // The unit named doz.uv.ero.service counts as an older service, the one with helper in its
        // name as another app's. The std::string is needed because == on two char pointers would
        // compare addresses.
        EXPECT_EQ(report->status.decision.state,
                  std::string(unit) == "doz.uv.ero.service" ? "older_service" : "other_app_owns");
    }
}

}  // namespace
}  // namespace vidovo
