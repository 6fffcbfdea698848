// Owner confirmation against the stand-in pkcheck: how its answers read, the one-prompt gate, the
// time limits, and `--presence-test` of the built program.
#include "platform/presence.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "programs/child.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using namespace std::chrono_literals;
using Kind = PresenceOutcome::Kind;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;

TEST(AsSentence, EndsTheReasonWithOneFullStopUnlessItTrailsOff) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"approve the request", "approve the request."},
        {"approve the request.", "approve the request."},
        {"approve the request?..? ", "approve the request."},
        {"approve it \u3000\u00a0\n", "approve it."},  // Unicode white space counts as white space
        {"  keep the indent", "  keep the indent."},
        {"open \u201cnotes\u2026\u201d", "open \u201cnotes\u2026\u201d."},
        {"a cut name\u2026", "a cut name\u2026"},
        {"a cut name\u2026.", "a cut name\u2026"},
        {"", "."},
        {" \t", "."},
    };
    for (const auto& [reason, sentence] : cases) EXPECT_EQ(as_sentence(reason), sentence) << reason;
}

// A PATH holding only the stand-in pkcheck, its log, and its scenario.
struct PkcheckStandin {
    explicit PkcheckStandin(const std::string& scenario) : scenario_env("PKCHECK_STANDIN_SCENARIO", scenario) {
        std::filesystem::create_symlink(leaf_test::standins_dir() / "pkcheck", bin / "pkcheck");
    }
    // The children a run left behind go with the test.
    ~PkcheckStandin() {
        for (const auto& line : lines())
            if (line.starts_with("child ")) ::kill(std::stoi(line.substr(6)), SIGKILL);
    }
    TempDir tmp;
    std::filesystem::path bin = tmp.mkdir("bin");
    std::filesystem::path log = tmp.path() / "pkcheck.log";
    ScopedEnv path_env{"PATH", bin.string()};
    ScopedEnv log_env{"PKCHECK_STANDIN_LOG", log.string()};
    ScopedEnv scenario_env;

    std::vector<std::string> lines() const {
        std::istringstream in(leaf_test::read_file(log));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The first word of each "start"/"end" line, with its pid: the order in which prompts came and went.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.starts_with("start ") || line.starts_with("end ")) out.push_back(line.substr(0, line.find(' ')));
        return out;
    }
};

// The processes whose parent is this one, zombies included: a prompt that was not killed, or killed
// and not reaped, shows up here whether or not it got as far as writing its log.
std::vector<int> children_of_this_process() {
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read: its file then reads as nothing.
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last ")".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) children.push_back(std::stoi(name));
    }
    return children;
}

std::vector<int> started_pids(const PkcheckStandin& standin) {
    std::vector<int> pids;
    for (const auto& line : standin.lines())
        if (line.starts_with("start ")) pids.push_back(std::stoi(line.substr(6)));
    return pids;
}

TEST(AskOwnerAuthentication, ReadsPkchecksExitStatus) {
    struct Case {
        const char* scenario;
        PresenceOutcome outcome;
    };
    const std::vector<Case> cases{
        {"allow", {Kind::confirmed, {}}},
        {"deny", {Kind::cancelled, {}}},
        {"dismissed", {Kind::cancelled, {}}},
        {"no-agent", {Kind::unavailable, "no polkit authentication agent is running in this session"}},
        {"no-authority",
         {Kind::unavailable,
          "polkit could not check the authorization: Error getting authority: Error initializing "
          "authority: Could not connect: No such file or directory"}},
        {"unregistered",
         {Kind::unavailable,
          "polkit could not check the authorization: Error checking for authorization "
          "dir.ud.idovez.approve: GDBus.Error:org.freedesktop.PolicyKit1.Error.Failed: Action "
          "dir.ud.idovez.approve is not registered"}},
        {"bogus", {Kind::unavailable, "pkcheck ended with status 125"}},
        // The answer is pkcheck's status when it exits, whoever still holds its outputs.
        {"allow-leaving-child", {Kind::confirmed, {}}},
    };
    for (const auto& c : cases) {
        PkcheckStandin standin(c.scenario);
        EXPECT_EQ(ask_owner_authentication("approve it.", leaf_test::hang_limit), c.outcome) << c.scenario;
        // Our own process is the subject; the reason is not passed (polkit refuses details from us).
        const auto lines = standin.lines();
        ASSERT_GE(lines.size(), 2u) << c.scenario;
        EXPECT_EQ(lines[1], "args\t--action-id\tdir.ud.idovez.approve\t--process\t" + std::to_string(::getpid()) +
                                "\t--allow-user-interaction");
        EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), std::to_string(::getpid())) << "pkcheck's parent";
    }
}

TEST(AskOwnerAuthentication, WithoutPkcheckIsUnavailable) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(ask_owner_authentication("approve it.", 10s),
              (PresenceOutcome{Kind::unavailable, "polkit is not available (pkcheck is not installed)"}));
}

TEST(AskOwnerAuthentication, AnUnansweredPromptIsKilledAndReapedAtItsDeadline) {
    PkcheckStandin standin("hang");
    const auto start = std::chrono::steady_clock::now();
    // Long enough for the stand-in (a Python program) to start and log itself on a busy machine.
    EXPECT_EQ(ask_owner_authentication("approve it.", 2s).kind, Kind::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(children_of_this_process(), std::vector<int>{}) << "the prompt outlived its deadline (or was not reaped)";
}

// Runs confirm_presence on `runtime` from a task of its own and hands back the outcome.
std::future<PresenceOutcome> confirm(Runtime& runtime, PresenceTimings timings) {
    auto promise = std::make_shared<std::promise<PresenceOutcome>>();
    auto future = promise->get_future();
    runtime.spawn(
        [](Runtime& rt, PresenceTimings t, std::shared_ptr<std::promise<PresenceOutcome>> p) -> asio::awaitable<void> {
            p->set_value(co_await confirm_presence(rt, "approve it.", t));
        }(runtime, timings, promise));
    return future;
}

PresenceTimings short_timings(std::chrono::milliseconds gate, std::chrono::milliseconds prompt,
                              std::chrono::milliseconds answer) {
    PresenceTimings t;
    t.gate_wait = gate;
    t.prompt = prompt;
    t.answer = answer;
    return t;
}

// The stand-in is a Python program, which a loaded machine took seconds to start: a prompt it
// answers, and a wait for the gate behind one, get as long as that takes.
const PresenceTimings patient = short_timings(leaf_test::hang_limit, leaf_test::hang_limit, 2 * leaf_test::hang_limit);

TEST(ConfirmPresence, OnePromptAtATimeTheSecondWaitsForTheFirst) {
    PkcheckStandin standin("slow");
    Runtime runtime(2, 4);
    auto first = confirm(runtime, patient);
    auto second = confirm(runtime, patient);
    EXPECT_EQ(first.get().kind, Kind::confirmed);
    EXPECT_EQ(second.get().kind, Kind::confirmed);
    EXPECT_EQ(standin.events(), (std::vector<std::string>{"start", "end", "start", "end"}))
        << "the two prompts overlapped";
}

TEST(ConfirmPresence, AHungPromptIsEndedAtItsLimitAndTheGateOpensAfterIt) {
    PkcheckStandin standin("hang");
    Runtime runtime(2, 4);
    const auto start = std::chrono::steady_clock::now();
    auto first = confirm(runtime, short_timings(10s, 1500ms, 10s));
    auto second = confirm(runtime, short_timings(10s, 1500ms, 10s));
    EXPECT_EQ(first.get().kind, Kind::timed_out);
    EXPECT_EQ(second.get().kind, Kind::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s) << "the second prompt did not wait for the first";
    EXPECT_EQ(children_of_this_process(), std::vector<int>{});
}

TEST(ConfirmPresence, AWaiterGivesUpOnTheGateButThePermitStaysWithTheOpenPrompt) {
    PkcheckStandin standin("hang");
    Runtime runtime(2, 4);
    // The first waiter stops waiting long before its prompt ends; the prompt keeps the gate, long
    // after the second has given up waiting for it on a loaded machine too.
    auto first = confirm(runtime, short_timings(10s, 10s, 200ms));
    EXPECT_EQ(first.get().kind, Kind::timed_out);
    auto second = confirm(runtime, short_timings(200ms, 10s, 10s));
    EXPECT_EQ(second.get(),
              (PresenceOutcome{Kind::unavailable, "another ZV confirmation was still open on the screen"}));
    EXPECT_LE(started_pids(standin).size(), 1u) << "a second prompt was opened beside the first";

    // Once the first prompt's limit has passed, the gate is open again (the runtime's threads are idle
    // while the scenario changes: no child is being started).
    ScopedEnv allow("PKCHECK_STANDIN_SCENARIO", "allow");
    auto third = confirm(runtime, patient);
    EXPECT_EQ(third.get().kind, Kind::confirmed);
}

TEST(ConfirmPresence, TheRealLimitsAreAMinuteForTheGateAndThePromptAndSixtyFiveSecondsForTheAnswer) {
    const PresenceTimings real;
    EXPECT_EQ(real.gate_wait, 60s);
    EXPECT_EQ(real.prompt, 60s);
    EXPECT_EQ(real.answer, 65s);
}

// The built program in --presence-test mode, with the stand-in pkcheck (or none) on its PATH.
std::optional<ChildOutput> run_presence_test() {
    const char* dir = std::getenv("VIDOVO_BINARY_DIR");
    if (!dir) return std::nullopt;
    const auto program = std::filesystem::path(dir) / "src" / "ri-vidovo";
    if (!std::filesystem::exists(program)) return std::nullopt;
    auto run = run_child_blocking(program, {"--presence-test"}, 30s);
    if (!run) return std::nullopt;
    return std::move(run).value();
}

TEST(PresenceTestMode, PrintsTheOutcomeAndExitsZeroOnlyWhenConfirmed) {
    struct Case {
        const char* scenario;  // nullptr: no pkcheck at all
        int status;
        const char* line;
    };
    const std::vector<Case> cases{
        {"allow", 0, "confirmed\n"},
        {"deny", 1, "cancelled\n"},
        {"dismissed", 1, "cancelled\n"},
        {"no-agent", 1, "unavailable: no polkit authentication agent is running in this session\n"},
        {nullptr, 1, "unavailable: polkit is not available (pkcheck is not installed)\n"},
    };
    for (const auto& c : cases) {
        PkcheckStandin standin(c.scenario ? c.scenario : "allow");
        if (!c.scenario) std::filesystem::remove(standin.bin / "pkcheck");
        auto run = run_presence_test();
        if (!run) GTEST_SKIP() << "the program is not built";
        EXPECT_EQ(run->exit_code, c.status) << (c.scenario ? c.scenario : "no pkcheck");
        EXPECT_EQ(run->out, c.line);
        if (c.scenario) {
            // The subject is the program itself, the direct parent of pkcheck.
            const auto lines = standin.lines();
            ASSERT_GE(lines.size(), 2u);
            const auto parent = lines[0].substr(lines[0].rfind(' ') + 1);
            EXPECT_NE(lines[1].find("\t--process\t" + parent + "\t"), std::string::npos) << lines[1];
        }
    }
}

}  // namespace
}  // namespace vidovo
