// The connect gate and the local daemon host probe against the stand-in daemon on 127.0.0.1:7313
// and :7314 and on this computer's tailnet address, with the stand-in `tailscale` (inside a private
// network namespace): the gate's verdicts and texts, its 15 s memo, and where the probe points the
// "local" target.
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "connect/connect.hpp"
#include "core/app_state.hpp"
#include "daemon/daemon.hpp"
#include "programs/tailscale.hpp"
#include "standins/daemon/client.hpp"
#include "support/client_support.hpp"
#include "support/descriptor_support.hpp"
#include "support/held_support.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

json role_rule(std::string role, std::string path, json reply) {
    return {{"role", std::move(role)}, {"path", std::move(path)}, {"reply", std::move(reply)}};
}

// Forgets whatever an earlier success left in the memo.
void forget_memo() { age_connect_memo(24h); }

class Gate : public ::testing::Test {
protected:
    Gate() {
        set_daemon_host_override(std::nullopt);
        forget_memo();
    }
    ~Gate() override { forget_memo(); }

    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"}, {"connect", "127.0.0.1:7314"}}};
    client_test::Pool tasks;
    Timings timings;

    std::size_t checks(std::uint64_t since) {
        std::size_t n = 0;
        for (const auto& r : zvd.log("request", since)) n += r["target"] == "/v1/connect" ? 1 : 0;
        return n;
    }
    std::string ensure() {
        const Status s = tasks.run(ensure_connect_cached(timings));
        return s ? "ok" : s.error().text();
    }
};

TEST_F(Gate, JudgesTheDaemonAndItsConnectService) {
    const std::string off_default =
        "RO Vidovod is not up on this computer: this computer is not connected to an ZV account yet";
    const std::string not_ours =
        "Something other than ZV answers on the RO Vidovod port of this computer, so RI Vidovo did not use it.";
    const auto up = [](json id) { return json{{"json", {{"state", "up"}, {"device_id", std::move(id)}}}}; };
    const struct {
        const char* name;
        json local, service;  // replies to /v1/connect and /v1/connect/status; null: the built-in one
        std::string code, message;
    } cases[] = {
        {"both up, one device", nullptr, nullptr, "", ""},
        {"daemon answers 503",
         {{"status", 503}},
         nullptr,
         "connect_off",
         "ZV on this computer answered 503 to its RO Vidovod status."},
        {"daemon drops the connection",
         {{"close", true}},
         nullptr,
         "zvd_down",
         "unreachable: could not reach ZV on this computer (error reading the answer: connection closed before message "
         "completed)"},
        {"daemon too slow",
         {{"json", json::object()}, {"delay_head_ms", 4000}},
         nullptr,
         "zvd_down",
         "timeout: zvd did not answer in time"},
        {"service drops the connection",
         nullptr,
         {{"reset", true}},
         "connect_off",
         "RO Vidovod is not running on this computer, so its other computers cannot be reached."},
        {"service answers 502", nullptr, {{"status", 502}}, "connect_off", "RO Vidovod on this computer answered 502."},
        {"different devices", up("dev-a"), up("dev-b"), "not_ours", not_ours},
        {"empty device ids", up(""), up(""), "not_ours", not_ours},
        {"service without an id", up("dev-a"), {{"json", {{"state", "up"}}}}, "not_ours", not_ours},
        {"id not a text", up(7), up(7), "not_ours", not_ours},
        {"daemon off", {{"json", {{"state", "off"}}}}, nullptr, "connect_off", off_default},
        {"detail a number", {{"json", {{"state", "off"}, {"detail", 5}}}}, nullptr, "connect_off", off_default},
        {"detail empty",
         {{"json", {{"state", "off"}, {"detail", ""}}}},
         nullptr,
         "connect_off",
         "RO Vidovod is not up on this computer: "},
        {"service down, daemon's detail",
         {{"json", {{"state", "up"}, {"device_id", "d"}, {"detail", "waking"}}}},
         {{"json", {{"state", "down"}}}},
         "connect_off",
         "RO Vidovod is not up on this computer: waking"},
        {"state not a text", {{"json", {{"state", true}}}}, nullptr, "connect_off", off_default},
        {"daemon's body not JSON", {{"text", "up"}}, nullptr, "connect_off", off_default},
    };
    for (const auto& c : cases) {
        json rules = json::array();
        if (!c.local.is_null()) rules.push_back(role_rule("local", "/v1/connect", c.local));
        if (!c.service.is_null()) rules.push_back(role_rule("connect", "/v1/connect/status", c.service));
        zvd.set_scenario({{"rules", rules}});

        const auto failure = tasks.run(check_local_connect(timings, 7313, 7314));
        EXPECT_EQ(failure ? failure->code : "", c.code) << c.name;
        EXPECT_EQ(failure ? failure->message : "", c.message) << c.name;

        forget_memo();
        const std::string expected = c.code.empty()         ? "ok"
                                     : c.code == "zvd_down" ? c.message
                                                            : "unreachable: " + c.message;
        EXPECT_EQ(ensure(), expected) << c.name;
    }
}

TEST_F(Gate, ASuccessIsRememberedFor15SecondsAndAFailureNotAtAll) {
    auto since = zvd.clear();
    EXPECT_EQ(ensure(), "ok");
    EXPECT_EQ(ensure(), "ok");
    EXPECT_EQ(checks(since), 1u);
    // The clock keeps running under the test, so the memo is aged to a second short of its end
    // (a loaded machine may well spend a tenth of a second between two calls), then past it.
    age_connect_memo(14s);
    EXPECT_EQ(ensure(), "ok");
    EXPECT_EQ(checks(since), 1u);
    age_connect_memo(1s);  // at least 15 s since the check
    EXPECT_EQ(ensure(), "ok");
    EXPECT_EQ(checks(since), 2u);

    json once = role_rule("local", "/v1/connect", {{"status", 500}});
    once["times"] = 1;
    zvd.set_scenario({{"rules", json::array({once})}});
    forget_memo();
    since = zvd.clear();
    EXPECT_EQ(ensure(), "unreachable: ZV on this computer answered 500 to its RO Vidovod status.");
    EXPECT_EQ(ensure(), "ok");  // checked again at once, and now it passes
    EXPECT_EQ(checks(since), 2u);
}

using GateCall = std::future<std::optional<Status>>;

GateCall start_gate_call(boost::asio::thread_pool& pool, const Timings& timings) {
    auto call = [](Timings t) -> boost::asio::awaitable<std::optional<Status>> {
        co_return co_await ensure_connect_cached(t);
    };
    return boost::asio::co_spawn(pool, call(timings), boost::asio::use_future);
}

std::string verdict(const Status& s) { return s ? "ok" : s.error().text(); }

// Checks that run at once are not merged: each call that finds the memo stale asks the daemon and
// the service itself at once, and the one that ends last decides the memo, so a failure ending
// after a success leaves nothing remembered.
TEST_F(Gate, ConcurrentChecksRunApartAndTheLastToEndDecides) {
    // The first check's daemon never answers, and that check gives up at a limit of 20 s: time
    // enough for the second check, answered up at once, to end first on any machine that is not
    // hung. Every later check is answered up at once.
    json held = role_rule("local", "/v1/connect", {{"silent", true}});
    held["times"] = 1;
    const json up = {{"json", {{"state", "up"}, {"device_id", "d"}}}};
    zvd.set_scenario({{"rules", json::array({held, role_rule("local", "/v1/connect", up),
                                             role_rule("connect", "/v1/connect/status", up)})}});
    forget_memo();
    const auto since = zvd.clear();
    Timings first_timings = timings;
    first_timings.connect.gate_request = 20s;
    auto first = start_gate_call(tasks.pool, first_timings);
    // The second check starts once the first one's request is held by the daemon.
    ASSERT_TRUE(leaf_test::wait_until([&] { return checks(since) == 1; })) << "the first check's request";
    auto second = start_gate_call(tasks.pool, timings);

    EXPECT_EQ(verdict(*second.get()), "ok");
    EXPECT_EQ(checks(since), 2u);
    ASSERT_NE(first.wait_for(0s), std::future_status::ready) << "the first check ended before the second";
    EXPECT_EQ(verdict(*first.get()), "timeout: zvd did not answer in time");

    // The success stored by the second check was forgotten by the failure that ended after it.
    EXPECT_EQ(ensure(), "ok");
    EXPECT_EQ(checks(since), 3u) << "the next call checked again";
}

// While this computer's daemon hangs, a call never waits for another's check: each runs its own at
// once, so each fails after one check's limit, not after the checks of the calls before it.
TEST_F(Gate, WhileTheDaemonHangsEachCallChecksAtOnce) {
    zvd.set_scenario({{"rules", json::array({role_rule("local", "/v1/connect", {{"silent", true}})})}});
    forget_memo();
    const auto since = zvd.clear();
    Timings held_timings = timings;
    held_timings.connect.gate_request = 120s;  // the calls are ended by the test, not by their limit
    held_test::HeldTasks<Status> calls(tasks.pool);
    calls.add(ensure_connect_cached(held_timings));
    ASSERT_TRUE(leaf_test::wait_until([&] { return checks(since) == 1; })) << "the first check's request";
    calls.add(ensure_connect_cached(held_timings));
    calls.add(ensure_connect_cached(held_timings));
    EXPECT_TRUE(leaf_test::wait_until([&] { return checks(since) == 3; }))
        << "the later calls' checks reached the daemon while the first was held: " << checks(since) << " of 3";
    EXPECT_FALSE(calls.ended()) << "a call ended while the daemon held every check";
    calls.end();
}

// A request of this computer's own that its daemon or connect service never answers, held.
boost::asio::awaitable<Result<JsonAnswer>> unanswered(std::string url) {
    return json_request("GET", std::move(url), 60s);
}

// A failure of this computer's own on the way to the connect service (here: every turn with it
// held, so the status request is never sent) is not the service's: it is told as it is, never as
// a connect service that does not run.
TEST_F(Gate, ThisComputersOwnFailureIsNotTheServicesState) {
    zvd.set_scenario({{"rules", json::array({role_rule("connect", "/v1/held", {{"silent", true}})})}});
    const auto since = zvd.clear();
    held_test::HeldTasks<Result<JsonAnswer>> held(tasks.pool);
    for (int i = 0; i < 48; ++i) held.add(unanswered("http://127.0.0.1:7314/v1/held"));
    zvd.wait("request", since, 48, 30s);

    const std::string unsent =
        "timeout: the request was not sent: this computer waited for one of its 48 open requests to that computer "
        "to end, and none did in time";
    const auto failure = tasks.run(check_local_connect(timings, 7313, 7314));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, "zvd_down");
    EXPECT_EQ(failure->message, unsent);
    EXPECT_EQ(ensure(), unsent);
    const auto devices = tasks.run(direct_devices(timings));
    ASSERT_TRUE(devices);
    EXPECT_EQ((*devices)["detail"], unsent);
}

// The probe's connection is one of this computer's exchanges like any other: with every turn of
// the process held, it waits for one and, finding none in time, connects nowhere and changes nothing.
TEST_F(Gate, TheProbeTakesATurnLikeARequest) {
    const descriptor_test::ScopedCeiling ceiling(2);
    zvd.set_scenario({{"rules", json::array({role_rule("local", "/v1/held", {{"silent", true}})})}});
    auto since = zvd.clear();
    held_test::HeldTasks<Result<JsonAnswer>> held(tasks.pool);
    for (int i = 0; i < 2; ++i) held.add(unanswered("http://127.0.0.1:7313/v1/held"));
    zvd.wait("request", since, 2, 30s);

    set_daemon_host_override("100.101.102.103");
    since = zvd.clear();
    tasks.run(probe_daemon_host(timings, 7313));
    EXPECT_EQ(zvd.log("accept", since).size(), 0u);
    EXPECT_EQ(daemon_host_override(), "100.101.102.103");

    held.end();
    tasks.run(probe_daemon_host(timings, 7313));
    EXPECT_EQ(zvd.log("accept", since).size(), 1u);
    EXPECT_EQ(daemon_host_override(), std::nullopt);
}

// Every request, websocket and transfer reads its target once and opens it here, so which step
// refused is pinned once: a malformed target is refused where it is read and never costs a gate
// check, and only a "connect:" target passes the gate.
TEST_F(Gate, OpensATargetByItsBaseUrlThenTheGate) {
    const std::string not_an_id = "bad_request: that is not an account computer id";
    const std::string connect_off = "unreachable: ZV on this computer answered 503 to its RO Vidovod status.";
    const struct {
        const char* name;
        std::string target;
        bool connect_up;
        std::string expected;  // the base URL, or "<step> refused: <text>"
        std::size_t gate_checks;
    } cases[] = {
        {"local", "local", false, "http://127.0.0.1:7313", 0},
        {"tailnet address", "100.101.102.103", false, "http://100.101.102.103:7313", 0},
        {"tailnet IPv6 address", "fd7a:115c:a1e0::1", false, "http://[fd7a:115c:a1e0::1]:7313", 0},
        {"not an address", "not-a-target", true, "target refused: bad_request: 'not-a-target' is not an IP address", 0},
        {"connect, gate passes", "connect:dev-1", true, "http://127.0.0.1:7314/v1/connect/dial/dev-1", 1},
        {"connect, gate fails", "connect:dev-1", false, "gate refused: " + connect_off, 1},
        {"connect, empty id", "connect:", false, "target refused: " + not_an_id, 0},
        {"connect, bad id", "connect:a/b", false, "target refused: " + not_an_id, 0},
    };
    for (const auto& c : cases) {
        json rules = json::array();
        if (!c.connect_up) rules.push_back(role_rule("local", "/v1/connect", {{"status", 503}}));
        zvd.set_scenario({{"rules", rules}});
        forget_memo();
        const auto since = zvd.clear();
        std::string got;
        if (const auto target = parse_daemon_target(c.target); !target) {
            got = "target refused: " + target.error().text();
        } else if (const auto opened = tasks.run(open_daemon_target(timings, *target)); !opened) {
            got = "gate refused: " + opened.error().text();
        } else {
            got = opened.value();
        }
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(checks(since), c.gate_checks) << c.name;
    }
}

// ----- the probe --------------------------------------------------------------------------------

standin::daemon_process::listen_list listen_on(std::string where) { return {{"local", std::move(where)}}; }

using leaf_test::standins_dir;

// Nothing on 127.0.0.1:7313 to begin with; the stand-in `tailscale` on PATH says who this computer is.
class Probe : public ::testing::Test {
protected:
    Probe() { set_daemon_host_override(std::nullopt); }
    ~Probe() override { set_daemon_host_override(std::nullopt); }

    leaf_test::TempDir tmp;
    const fs::path scenario = tmp.path() / "tailscale.json";
    const fs::path log = tmp.path() / "tailscale.log";
    leaf_test::ScopedEnv path_env{"PATH", standins_dir().string()};
    leaf_test::ScopedEnv scenario_env{"ZV_STANDIN_TAILSCALE_SCENARIO", scenario.string()};
    leaf_test::ScopedEnv log_env{"ZV_STANDIN_TAILSCALE_LOG", log.string()};
    client_test::Pool tasks;
    Timings timings = patient_timings();

    // The stand-in `tailscale` is a Python program, which a loaded machine took seconds to start,
    // and a loopback connect a loaded machine does not get to in 300 ms reads as refused: the probe
    // here waits for what it asks, until a limit that catches a hang.
    static Timings patient_timings() {
        Timings t;
        t.tailscale.status_limit = leaf_test::hang_limit;
        t.connect.probe_connect = leaf_test::hang_limit;
        return t;
    }

    void tailscale_says(const json& status) { std::ofstream(scenario) << json{{"status", status}}.dump(); }
    static json self_with(json ips) {
        return {{"json",
                 {{"BackendState", "Running"},
                  {"Self", {{"HostName", "me"}, {"DNSName", "me.tail.ts.net."}, {"TailscaleIPs", std::move(ips)}}},
                  {"Peer", json::object()}}}};
    }
    std::size_t tailscale_runs() {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    void probe() { tasks.run(probe_daemon_host(timings, 7313)); }
};

TEST_F(Probe, FallsBackToThisComputersTailnetAddressUntilTheLoopbackAnswers) {
    tailscale_says(self_with({"fd7a:115c:a1e0::1", "100.101.102.103"}));
    standin::daemon_process on_tailnet(listen_on("100.101.102.103:7313"));

    probe();
    EXPECT_EQ(daemon_host_override(), "100.101.102.103");
    EXPECT_EQ(tailscale_runs(), 1u);
    EXPECT_EQ(daemon_base_url(DaemonTarget{}), "http://100.101.102.103:7313");

    // The "local" target now reaches the daemon on its tailnet address.
    AppState state;
    DaemonReq req{parse_daemon_target("local"), std::string("GET"), "/v1/info"};
    const auto since = on_tailnet.clear();
    const auto answer = tasks.run(daemon_request(state, req));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(on_tailnet.log("request", since).size(), 1u);

    probe();  // the loopback is still closed: the override stays and Tailscale is not asked again
    EXPECT_EQ(daemon_host_override(), "100.101.102.103");
    EXPECT_EQ(tailscale_runs(), 1u);

    standin::daemon_process on_loopback(listen_on("127.0.0.1:7313"));
    probe();
    EXPECT_EQ(daemon_host_override(), std::nullopt);
    EXPECT_EQ(tailscale_runs(), 1u);
    EXPECT_EQ(daemon_base_url(DaemonTarget{}), "http://127.0.0.1:7313");
}

TEST_F(Probe, LeavesNoOverrideWithoutAUsableOwnAddress) {
    const struct {
        const char* name;
        json status;
    } cases[] = {
        {"no IPv4 address", self_with({"fd7a:115c:a1e0::1"})},
        {"outside the tailnet range", self_with({"100.128.0.1"})},
        {"no addresses", self_with(json::array())},
        {"no own device", {{"json", {{"BackendState", "Running"}, {"Peer", json::object()}}}}},
        {"Tailscale fails", {{"fail", "not logged in"}}},
        {"Tailscale stopped", {{"json", {{"BackendState", "Stopped"}}}}},
    };
    for (const auto& c : cases) {
        tailscale_says(c.status);
        probe();
        EXPECT_EQ(daemon_host_override(), std::nullopt) << c.name;
    }
    EXPECT_EQ(tailscale_runs(), std::size(cases));
}

TEST_F(Probe, ActsOnlyForTheDaemonPort) {
    tailscale_says(self_with({"100.101.102.103"}));
    tasks.run(probe_daemon_host(timings, 7314));
    EXPECT_EQ(daemon_host_override(), std::nullopt);
    EXPECT_EQ(tailscale_runs(), 0u);
}

}  // namespace
}  // namespace vidovo
