// The direct-path hook: which targets get a `tailscale ping`, and how long the hook may take with
// no Tailscale, a ping that hangs, and one that fails at once (the stand-in tool plays Tailscale).
#include <signal.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "programs/tailscale.hpp"
#include "support/client_support.hpp"
#include "support/leaf_support.hpp"
#include "xfer/engine.hpp"

namespace vidovo::xfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using leaf_test::standins_dir;

class DirectPathPing : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path scenario = tmp.path() / "scenario.json";
    fs::path log = tmp.path() / "runs.jsonl";
    ScopedEnv scenario_env{"ZV_STANDIN_TAILSCALE_SCENARIO", scenario.string()};
    ScopedEnv log_env{"ZV_STANDIN_TAILSCALE_LOG", log.string()};
    TransferTimings timings;

    void SetUp() override {
        timings.ping_without_tailscale = 400ms;
        timings.ping_limit = 2500ms;
    }

    // How long awaiting the hook bound to the target `text` names took; `started`, when given, is
    // told when the awaiting began.
    Clock::duration ping(const std::string& text, Clock::time_point* started = nullptr) {
        const auto target = parse_daemon_target(text);
        if (!target) throw std::runtime_error(target.error().text());
        auto hook = make_direct_path_hook(*target, timings);
        const auto start = Clock::now();
        if (started) *started = start;
        client_test::run_on_pool((*hook)());
        return Clock::now() - start;
    }

    void script_ping(const json& behaviour) { std::ofstream(scenario) << json{{"ping", behaviour}}.dump(); }

    // The runs the stand-in logged, and apart from them the instants (of this program's steady
    // clock, which the stand-in reads as CLOCK_MONOTONIC) at which a hanging run was seen alive.
    std::vector<json> runs() const { return logged(true); }
    std::vector<Clock::time_point> seen_alive() const {
        std::vector<Clock::time_point> out;
        for (const auto& line : logged(false))
            out.emplace_back(std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(line["alive"].get<double>())));
        return out;
    }

private:
    std::vector<json> logged(bool runs) const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line);
            if (entry.contains("argv") == runs) out.push_back(std::move(entry));
        }
        return out;
    }
};

TEST_F(DirectPathPing, TargetsWithoutATailnetAddressEndAtOnceWithoutAProcess) {
    ScopedEnv path("PATH", standins_dir().string());
    script_ping({{"hang", true}});
    for (const char* target : {"local", "connect:abc"}) {
        SCOPED_TRACE(target);
        EXPECT_LT(ping(target), 1s);  // a hung ping would be killed only at 2.5 s
    }
    // Other texts name no target: a transfer refuses them before it has a hook at all.
    for (const char* text : {"192.168.1.20", "100.128.0.1", "-c"}) EXPECT_FALSE(parse_daemon_target(text)) << text;
    EXPECT_TRUE(runs().empty());
}

TEST_F(DirectPathPing, WithoutTailscaleWaitsTheShortWait) {
    ScopedEnv path("PATH", tmp.path().string());
    if (find_tailscale_binary()) GTEST_SKIP() << "a Tailscale program is installed on this machine";
    const auto took = ping("100.101.102.103");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
}

// The stand-in never answers: it ends only by the kill, which must come at the limit, counted from
// the ping's start. The stand-in is seen alive every 20 ms until then, so the last time it was seen
// tells when the kill came, whatever a loaded machine takes to start it (seconds for this Python
// program beside a load of 45) and to reap it and hand back the hook's end (over 8 s beside 75).
TEST_F(DirectPathPing, AHangingPingIsKilledAtTheLimit) {
    ScopedEnv path("PATH", standins_dir().string());
    script_ping({{"hang", true}, {"alive_ms", 20}});
    Clock::time_point started;
    Clock::duration took{};
    const auto limit = leaf_test::limit_once_started(2500ms, [&](std::chrono::milliseconds limit) {
        fs::remove(log);
        timings.ping_limit = limit;
        took = ping("100.101.102.103", &started);
        return !runs().empty();
    });
    ASSERT_TRUE(limit) << "the stand-in never logged its start";
    EXPECT_GE(took, *limit);
    const auto alive = seen_alive();
    ASSERT_FALSE(alive.empty()) << "the stand-in was never seen hanging";
    // A kill a whole limit late is no kill at the limit; the timer that sends it fires within
    // moments of its time even on a loaded machine, as the program waits for nothing else.
    EXPECT_LT(alive.back() - started, 2 * *limit) << "the ping was still alive after its limit";
    const auto logged = runs();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["argv"],
              json::parse(R"(["ping","-c","10","--until-direct","--timeout","2s","100.101.102.103"])"));
    EXPECT_TRUE(leaf_test::process_gone(logged[0]["pid"].get<pid_t>())) << "the ping outlived the hook";
}

TEST_F(DirectPathPing, APingThatFailsEndsAtOnceAndEachCallRunsItsOwn) {
    ScopedEnv path("PATH", standins_dir().string());
    script_ping({{"fail", "no route to peer"}});
    // Each call ends with its program, long before its limit would end it, however long a loaded
    // machine takes to start the program.
    timings.ping_limit = leaf_test::hang_limit;
    auto hook = make_direct_path_hook(parse_daemon_target("fd7a:115c:a1e0::1").value(), timings);
    for (int call = 0; call < 2; ++call) {
        const auto start = Clock::now();
        client_test::run_on_pool((*hook)());
        EXPECT_LT(Clock::now() - start, timings.ping_limit) << "call " << call << " waited for its limit";
    }
    const auto logged = runs();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["argv"].back(), "fd7a:115c:a1e0::1");
}

}  // namespace
}  // namespace vidovo::xfer
