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
        // Long enough for the stand-in (a Python program) to log its run on a loaded machine.
        timings.ping_limit = 2500ms;
    }

    // How long awaiting the hook bound to the target `text` names took.
    Clock::duration ping(const std::string& text) {
        const auto target = parse_daemon_target(text);
        if (!target) throw std::runtime_error(target.error().text());
        auto hook = make_direct_path_hook(*target, timings);
        const auto start = Clock::now();
        client_test::run_on_pool((*hook)());
        return Clock::now() - start;
    }

    void script_ping(const json& behaviour) { std::ofstream(scenario) << json{{"ping", behaviour}}.dump(); }

    std::vector<json> runs() {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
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

TEST_F(DirectPathPing, AHangingPingIsKilledAtTheLimit) {
    ScopedEnv path("PATH", standins_dir().string());
    script_ping({{"hang", true}});
    const auto took = ping("100.101.102.103");
    EXPECT_GE(took, 2500ms);
    // The stand-in never answers: any end is the kill at the limit, however long a loaded machine
    // takes to start and reap the process (over 8 s beside a load of 75).
    EXPECT_LT(took, 120s);
    const auto logged = runs();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["argv"],
              json::parse(R"(["ping","-c","10","--until-direct","--timeout","2s","100.101.102.103"])"));
    EXPECT_TRUE(leaf_test::process_gone(logged[0]["pid"].get<pid_t>())) << "the ping outlived the hook";
}

TEST_F(DirectPathPing, APingThatFailsEndsAtOnceAndEachCallRunsItsOwn) {
    ScopedEnv path("PATH", standins_dir().string());
    script_ping({{"fail", "no route to peer"}});
    timings.ping_limit = 20s;
    auto hook = make_direct_path_hook(parse_daemon_target("fd7a:115c:a1e0::1").value(), timings);
    const auto start = Clock::now();
    client_test::run_on_pool((*hook)());
    client_test::run_on_pool((*hook)());
    EXPECT_LT(Clock::now() - start, 10s);
    const auto logged = runs();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1]["argv"].back(), "fd7a:115c:a1e0::1");
}

}  // namespace
}  // namespace vidovo::xfer
