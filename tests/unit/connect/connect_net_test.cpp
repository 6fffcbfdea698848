// The connect service's client against the stand-in daemon on 127.0.0.1:7313 and :7314 (inside a
// private network namespace): the device list command, the lookup by id, the dial route and its
// error mapping, the home-address check, the stream host check and the wait for a device's port.
// Requests that must never be sent are proven absent by the stand-in's log.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "base/base64.hpp"
#include "connect/connect.hpp"
#include "core/core.hpp"
#include "daemon/daemon.hpp"
#include "standins/daemon/client.hpp"
#include "support/client_support.hpp"
#include "support/fakes.hpp"

namespace vidovo {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

using client_test::run_on_pool;

std::string text_of(const Status& s) { return s ? "ok" : s.error().text(); }

const std::string unreachable_default =
    "unreachable: that computer did not answer through ZV (offline, asleep, or ZV is not running there)";
const std::string not_verified =
    "forbidden: That is not the verified home-network address of that computer. Open ZV on this computer and try "
    "again.";

json reply_rule(json match, json reply) {
    match["reply"] = std::move(reply);
    return match;
}

class ConnectService : public ::testing::Test {
protected:
    ConnectService() {
        // Every call checks the gate again, so one test's success never hides another's failure.
        timings.connect.gate_memo = 0s;
        timings.connect.device_port_attempt = 200ms;
        timings.connect.device_port_pause = 20ms;
        set_daemon_host_override(std::nullopt);
    }

    Timings timings;

    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"}, {"connect", "127.0.0.1:7314"}}, base_scenario()};

    static json base_scenario(json rules = json::array()) {
        return {{"devices",
                 json::array({{{"id", "office-1"},
                               {"name", "Office"},
                               {"os", "macos"},
                               {"lan_address", "192.168.77.20"},
                               {"lan_seen_s_ago", 3},
                               {"policy_key", "pk-1"}},
                              {{"id", "laptop-2"}, {"name", ""}, {"os", "linux"}},
                              {{"id", "bad.id"}, {"name", "Skipped"}},
                              {{"id", "nas-3"}, {"name", "NAS"}, {"os", "linux"}, {"lan_address", "192.168.1.5"}}})},
                {"rules", std::move(rules)}};
    }
    void with_rules(json rules) { zvd.set_scenario(base_scenario(std::move(rules))); }

    json requests(std::uint64_t since) { return zvd.log("request", since); }
    json dialled(std::uint64_t since) {
        json out = json::array();
        for (auto& r : requests(since))
            if (r["via"] == "dial") out.push_back(r);
        return out;
    }

private:
};

// ----- direct_devices ---------------------------------------------------------------------------

TEST_F(ConnectService, DirectDevicesListsTheAccountsComputers) {
    const std::string expected =
        R"({"available":true,"reason":null,"detail":null,"self_id":"standin-self","self_name":"standin-local",)"
        R"("devices":[)"
        R"({"id":"office-1","name":"Office","os":"macos","policy_key":"pk-1",)"
        R"("lan_address":"192.168.77.20","lan_seen_s_ago":3},)"
        R"({"id":"laptop-2","name":"laptop-2","os":"linux","policy_key":null,)"
        R"("lan_address":null,"lan_seen_s_ago":null},)"
        R"({"id":"nas-3","name":"NAS","os":"linux","policy_key":null,)"
        R"("lan_address":"192.168.1.5","lan_seen_s_ago":null}]})";
    const auto answer = run_on_pool(direct_devices(timings));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), expected);

    // As the page calls it, through the command table (whose fake resolver keeps no key order).
    Core core{CoreOptions{{"ri-vidovo"}, 2}};
    core.state.timings = timings;
    testing::Call call("direct_devices", json::object());
    ASSERT_TRUE(invoke_handler(core, call.invoke));
    ASSERT_TRUE(call.resolver->wait());
    EXPECT_EQ(call.resolver->value(), json::parse(expected)) << call.resolver->error().value_or("");
}

TEST_F(ConnectService, DirectDevicesProbesTheGateOnEveryCall) {
    timings.connect.gate_memo = 15s;
    const auto since = zvd.clear();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_on_pool(direct_devices(timings)));
    int gate_checks = 0;
    for (auto& r : requests(since)) gate_checks += r["target"] == "/v1/connect/status";
    EXPECT_EQ(gate_checks, 2);
}

TEST_F(ConnectService, DirectDevicesTellsEveryProblemInsideTheAnswer) {
    const json devices_path = {{"role", "connect"}, {"path", "/v1/connect/devices"}};
    struct Case {
        const char* name;
        json rules;
        std::string reason;
        std::string detail;  // a final "*" compares only what comes before it
    };
    const std::vector<Case> cases = {
        {"service off",
         json::array({reply_rule({{"role", "local"}, {"path", "/v1/connect"}}, {{"json", {{"state", "off"}}}})}),
         "connect_off",
         "This computer is not connected to your ZV account yet. RO Vidovod is not up on this computer: this computer "
         "is not connected to an ZV account yet"},
        {"another program on the port",
         json::array({reply_rule({{"role", "connect"}, {"path", "/v1/connect/status"}},
                                 {{"json", {{"state", "up"}, {"device_id", "someone-else"}}}})}),
         "not_ours",
         "The RO Vidovod port on this computer is not answered by ZV. Something other than ZV answers on the RO "
         "Vidovod port of this computer, so RI Vidovo did not use it."},
        {"daemon not answering",
         json::array({reply_rule({{"role", "local"}, {"path", "/v1/connect"}}, {{"close", true}})}), "zvd_down",
         "ZV is not running on this computer. unreachable: *"},
        {"status 204", json::array({reply_rule(devices_path, {{"status", 204}})}), "error",
         "ZV answered 204 when asked for your computers."},
        {"status 500",
         json::array({reply_rule(devices_path, {{"status", 500}, {"json", {{"devices", json::array()}}}})}), "error",
         "ZV answered 500 when asked for your computers."},
        {"self without devices", json::array({reply_rule(devices_path, {{"json", {{"self", {{"id", "me"}}}}}})}),
         "error", "ZV answered with a device list this app does not understand."},
        {"not JSON", json::array({reply_rule(devices_path, {{"text", "devices: none"}})}), "error",
         "ZV answered with a device list this app does not understand."},
        {"request failed", json::array({reply_rule(devices_path, {{"close", true}})}), "error", "unreachable: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        with_rules(c.rules);
        const auto answer = run_on_pool(direct_devices(timings));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["available"], false);
        EXPECT_EQ((*answer)["reason"], c.reason);
        const auto detail = (*answer)["detail"].get<std::string>();
        if (c.detail.ends_with('*'))
            EXPECT_TRUE(detail.starts_with(c.detail.substr(0, c.detail.size() - 1))) << detail;
        else
            EXPECT_EQ(detail, c.detail);
        EXPECT_EQ((*answer)["self_id"], nullptr);
        EXPECT_EQ((*answer)["self_name"], nullptr);
        EXPECT_EQ((*answer)["devices"], nlohmann::ordered_json::array());
    }
}

TEST_F(ConnectService, DirectDevicesWithAnEmptyListIsAvailable) {
    zvd.set_scenario({{"devices", json::array()}});
    const auto answer = run_on_pool(direct_devices(timings));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["available"], true);
    EXPECT_EQ((*answer)["devices"], nlohmann::ordered_json::array());
}

// ----- find_connect_device ----------------------------------------------------------------------

TEST_F(ConnectService, FindConnectDeviceAnswersSelfAndName) {
    struct Case {
        std::string id;
        std::optional<std::string> self_id, name;
    };
    const std::vector<Case> cases = {
        {"office-1", "standin-self", "Office"},
        {"laptop-2", "standin-self", "laptop-2"},
        {"Office-1", "standin-self", std::nullopt},  // ids compare byte for byte
        {"bad", "standin-self", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto since = zvd.clear();
        const auto found = run_on_pool(find_connect_device(c.id));
        EXPECT_EQ(found.self_id, c.self_id);
        EXPECT_EQ(found.name, c.name);
        // The lookup asks the service's list alone; it runs no gate.
        const auto sent = requests(since);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["role"], "connect");
        EXPECT_EQ(sent[0]["target"], "/v1/connect/devices");
    }
}

TEST_F(ConnectService, FindConnectDeviceFailsSilently) {
    for (const std::string& id : {std::string(), std::string("a.b"), std::string(65, 'a'), std::string("a/../b")}) {
        SCOPED_TRACE(id);
        const auto since = zvd.clear();
        const auto found = run_on_pool(find_connect_device(id));
        EXPECT_FALSE(found.self_id);
        EXPECT_FALSE(found.name);
        EXPECT_TRUE(requests(since).empty());
    }
    for (const json& reply :
         {json{{"status", 500}, {"json", {{"devices", json::array()}}}}, json{{"text", "x"}}, json{{"close", true}}}) {
        SCOPED_TRACE(reply.dump());
        with_rules(json::array({reply_rule({{"path", "/v1/connect/devices"}}, reply)}));
        const auto found = run_on_pool(find_connect_device("office-1"));
        EXPECT_FALSE(found.self_id);
        EXPECT_FALSE(found.name);
    }
}

// ----- dial_request -----------------------------------------------------------------------------

TEST_F(ConnectService, DialSendsTheRequestThroughTheDialRoute) {
    const auto since = zvd.clear();
    with_rules(json::array({reply_rule({{"via", "dial"}, {"path", "/v1/thing"}}, {{"json", {{"done", true}}}})}));
    const auto answer =
        run_on_pool(dial_request(timings, connect_port, "office-1", "POST", "/v1/thing?x=1&y=%20", json{{"a", 1}}, 5s));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, (json{{"done", true}}));

    const auto sent = dialled(since);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["peer"], "office-1");
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["target"], "/v1/thing?x=1&y=%20");
    EXPECT_EQ(sent[0]["wire_target"], "/v1/connect/dial/office-1/v1/thing?x=1&y=%20");
    EXPECT_EQ(json::parse(*base64_decode(sent[0]["body_b64"].get<std::string>())), (json{{"a", 1}}));
    // The gate ran first.
    const auto all = requests(since);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0]["target"], "/v1/connect");
    EXPECT_EQ(all[1]["target"], "/v1/connect/status");
}

TEST_F(ConnectService, DialMapsTheAnswerByStatus) {
    struct Case {
        const char* path;
        json reply;
        std::string outcome;  // the error text, or "= <JSON>" for a success with that value
    };
    const std::vector<Case> cases = {
        {"/v1/c1",
         {{"status", 503}, {"json", {{"error", "asleep"}, {"message", "the computer sleeps"}}}},
         "unreachable: the computer sleeps"},
        {"/v1/c2", {{"status", 503}, {"json", {{"error", "asleep"}, {"message", ""}}}}, unreachable_default},
        {"/v1/c3", {{"status", 503}}, unreachable_default},
        {"/v1/c4", {{"status", 503}, {"json", {{"message", 5}}}}, unreachable_default},
        {"/v1/c5", {{"status", 503}, {"text", "Service Unavailable"}}, unreachable_default},
        {"/v1/c6", {{"status", 403}, {"json", {{"error", "forbidden"}, {"message", "no"}}}}, "forbidden: no"},
        {"/v1/c7", {{"status", 404}, {"text", "not here"}}, "http_404: zvd answered 404"},
        {"/v1/c8", {{"status", 500}, {"json", {{"error", "boom"}}}}, "boom: zvd answered 500"},
        {"/v1/c9", {{"status", 409}, {"json", {{"message", "busy"}}}}, "http_409: busy"},
        {"/v1/c10", {{"status", 400}, {"json", {{"error", ""}, {"message", ""}}}}, "http_400: zvd answered 400"},
        {"/v1/c11", {{"status", 422}, {"json", json::array({"error", "message"})}}, "http_422: zvd answered 422"},
        {"/v1/c12", {{"status", 400}, {"json", {{"error", 1}, {"message", true}}}}, "http_400: zvd answered 400"},
        // The daemon's words are passed on cut to 200 characters each.
        {"/v1/c12b",
         {{"status", 403}, {"json", {{"error", std::string(3000, 'e')}, {"message", std::string(300, 'm')}}}},
         std::string(200, 'e') + ": " + std::string(200, 'm')},
        {"/v1/c13", {{"status", 200}, {"text", "plain"}}, "= null"},
        {"/v1/c14", {{"status", 201}, {"json", {{"ok", true}}}}, R"(= {"ok":true})"},
        {"/v1/c15", {{"status", 302}, {"json", {{"moved", 1}}}}, R"(= {"moved":1})"},
        {"/v1/c16", {{"status", 200}, {"json", json::array({1, 2})}}, "= [1,2]"},
        {"/v1/c17", {{"status", 399}, {"json", {{"error", "x"}}}}, R"(= {"error":"x"})"},
    };
    json rules = json::array();
    for (const auto& c : cases) rules.push_back(reply_rule({{"via", "dial"}, {"path", c.path}}, c.reply));
    with_rules(rules);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer =
            run_on_pool(dial_request(timings, connect_port, "office-1", "GET", c.path, std::nullopt, 5s));
        EXPECT_EQ(answer ? "= " + answer->dump() : answer.error().text(), c.outcome);
    }
}

TEST_F(ConnectService, DialRefusesBadIdsAndPathsBeforeSendingAnything) {
    const std::string bad_id = "bad_request: that is not an account computer id";
    struct Case {
        std::string id, path, error;
    };
    const std::vector<Case> cases = {
        {"", "/v1/info", bad_id},
        {std::string(65, 'a'), "/v1/info", bad_id},
        {"a.b", "/v1/info", bad_id},
        {"a/b", "/v1/info", bad_id},
        {"..", "/v1/info", bad_id},
        {"a%2f", "/v1/info", bad_id},
        {"office-1", "/v1/../v1/info", "bad_request: invalid daemon path '/v1/../v1/info'"},
        {"office-1", "v1/info", "bad_request: invalid daemon path 'v1/info'"},
        {"office-1", "/v1/a%2Eb", "bad_request: invalid daemon path '/v1/a%2Eb'"},
        {"office-1", "/v1/a?u=http://x", "bad_request: invalid daemon path '/v1/a?u=http://x'"},
        {"office-1", "/v1/a\nb", "bad_request: invalid daemon path '/v1/a\nb'"},
    };
    const auto since = zvd.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.path);
        const auto answer = run_on_pool(dial_request(timings, connect_port, c.id, "GET", c.path, std::nullopt, 5s));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().text(), c.error);
    }
    EXPECT_EQ(requests(since), json::array());
    // An id of exactly 64 bytes is an id.
    EXPECT_TRUE(
        run_on_pool(dial_request(timings, connect_port, std::string(64, 'a'), "GET", "/v1/info", std::nullopt, 5s)));
}

TEST_F(ConnectService, DialStopsAtAFailedGate) {
    with_rules(json::array({reply_rule({{"role", "local"}, {"path", "/v1/connect"}}, {{"status", 503}})}));
    const auto since = zvd.clear();
    const auto answer =
        run_on_pool(dial_request(timings, connect_port, "office-1", "GET", "/v1/info", std::nullopt, 5s));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "unreachable: ZV on this computer answered 503 to its RO Vidovod status.");
    EXPECT_EQ(dialled(since), json::array());
}

TEST_F(ConnectService, DialPassesTheRequestErrorOn) {
    with_rules(json::array({reply_rule({{"via", "dial"}, {"path", "/v1/slow"}}, {{"silent", true}})}));
    const auto answer =
        run_on_pool(dial_request(timings, connect_port, "office-1", "GET", "/v1/slow", std::nullopt, 1s));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "timeout: zvd did not answer in time");
}

// ----- verify_lan_address and resolve_stream_host ----------------------------------------------

TEST_F(ConnectService, VerifyLanAddressAcceptsOnlyTheListedAddressOfThatComputer) {
    struct Case {
        std::string id, address, outcome;
        bool asks;  // whether anything may be sent
    };
    const std::vector<Case> cases = {
        {"office-1", "192.168.77.20", "ok", true},
        {"nas-3", "192.168.1.5", "ok", true},
        {"nas-3", "192.168.77.20", not_verified, true},     // another computer's address
        {"laptop-2", "192.168.77.20", not_verified, true},  // a computer without one
        {"nobody", "192.168.77.20", not_verified, true},
        {"nas-3", "192.168.001.005", not_verified, false},  // spelled otherwise
        {"office-1", "8.8.8.8", not_verified, false},
        {"office-1", "100.101.102.103", not_verified, false},
        {"office-1", " 192.168.77.20", not_verified, false},
        {"", "192.168.77.20", not_verified, false},
        {"a.b", "192.168.77.20", not_verified, false},
        {std::string(65, 'a'), "192.168.77.20", not_verified, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.address);
        const auto since = zvd.clear();
        EXPECT_EQ(text_of(run_on_pool(verify_lan_address(timings, c.id, c.address))), c.outcome);
        EXPECT_EQ(requests(since).empty(), !c.asks);
    }
}

TEST_F(ConnectService, VerifyLanAddressNeedsAWorkingServiceAndList) {
    with_rules(json::array({reply_rule({{"role", "local"}, {"path", "/v1/connect"}},
                                       {{"json", {{"state", "off"}, {"detail", "signed out"}}}})}));
    EXPECT_EQ(text_of(run_on_pool(verify_lan_address(timings, "office-1", "192.168.77.20"))),
              "unreachable: RO Vidovod is not up on this computer: signed out");
    for (const json& reply : {json{{"status", 204}}, json{{"text", "x"}}, json{{"close", true}}}) {
        SCOPED_TRACE(reply.dump());
        with_rules(json::array({reply_rule({{"path", "/v1/connect/devices"}}, reply)}));
        EXPECT_EQ(text_of(run_on_pool(verify_lan_address(timings, "office-1", "192.168.77.20"))), not_verified);
    }
}

TEST_F(ConnectService, VerifyLanAddressIgnoresTheGatesMemo) {
    timings.connect.gate_memo = 15s;
    ASSERT_TRUE(run_on_pool(ensure_connect_cached(timings)));
    const auto since = zvd.clear();
    ASSERT_EQ(text_of(run_on_pool(verify_lan_address(timings, "office-1", "192.168.77.20"))), "ok");
    int gate_checks = 0;
    for (auto& r : requests(since)) gate_checks += r["target"] == "/v1/connect/status";
    EXPECT_EQ(gate_checks, 1);
}

TEST_F(ConnectService, ResolveStreamHost) {
    struct Case {
        std::string host;
        std::optional<std::string> connect_id;
        std::string outcome;
        bool asks;
    };
    const std::vector<Case> cases = {
        {"100.64.1.2", std::nullopt, "ok", false},
        {"100.64.1.2", "nas-3", "ok", false},
        {"fd7a:115c:a1e0::5", std::nullopt, "ok", false},
        {"192.168.1.5", std::nullopt, "bad_request: 192.168.1.5 is not a tailnet address", false},
        {"192.168.1.5", "", "bad_request: 192.168.1.5 is not a tailnet address", false},
        {"office.local", std::nullopt, "bad_request: office.local is not a tailnet address", false},
        {"192.168.1.5", "nas-3", "ok", true},
        {"192.168.1.5", "office-1", not_verified, true},
        {"192.168.01.5", "nas-3", not_verified, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.connect_id.value_or("(none)"));
        const auto since = zvd.clear();
        EXPECT_EQ(text_of(run_on_pool(resolve_stream_host(timings, c.host, c.connect_id))), c.outcome);
        EXPECT_EQ(requests(since).empty(), !c.asks);
    }
}

// ----- interim answers --------------------------------------------------------------------------

// Every request of the module reads past the interim answers that the connect service and the
// computers behind it may send before their answers (the gate's, the device list's, the dial
// route's to the stream host): each call answers as it does without them.
TEST_F(ConnectService, EveryRequestReadsPastInterimAnswers) {
    const auto calls = [&] {
        std::vector<std::string> out;
        const auto dial = [&](const char* path) {
            const auto answer =
                run_on_pool(dial_request(timings, connect_port, "office-1", "GET", path, std::nullopt, 5s));
            return answer ? answer->dump() : answer.error().text();
        };
        const auto devices = run_on_pool(direct_devices(timings));
        out.push_back(devices ? devices->dump() : devices.error().text());
        out.push_back(dial("/v1/info"));
        out.push_back(dial("/v1/stream/status"));
        out.push_back(dial("/v1/stream/clients"));
        const auto found = run_on_pool(find_connect_device("office-1"));
        out.push_back(found.self_id.value_or("(none)") + " " + found.name.value_or("(none)"));
        out.push_back(text_of(run_on_pool(verify_lan_address(timings, "office-1", "192.168.77.20"))));
        out.push_back(text_of(run_on_pool(resolve_stream_host(timings, "192.168.1.5", "nas-3"))));
        return out;
    };
    const std::vector<std::string> plain = calls();
    EXPECT_EQ(plain[0].substr(0, 18), R"({"available":true,)");
    EXPECT_EQ(plain[4], "standin-self Office");
    EXPECT_EQ(plain[5], "ok");

    json noisy = base_scenario();
    noisy["interim"] = json::array({{{"text", "HTTP/1.1 100 Con"}},
                                    {{"text", "tinue\r\n\r\n"}, {"delay_ms", 20}},
                                    {{"text", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"}, {"delay_ms", 20}}});
    zvd.set_scenario(noisy);
    EXPECT_EQ(calls(), plain);
}

// ----- wait_for_device_port ---------------------------------------------------------------------

// A TCP port of the test's own that counts the connections it accepts, keeps them open and answers
// nothing on them, and that can open late.
// The kernel completes a connection before the accept runs, so counts are taken against a
// connection of the test's own.
class CountingPort {
public:
    CountingPort() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        acceptor_.close();  // opened by listen_after(), so that a test can start with a closed port
    }
    ~CountingPort() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }

    void listen_after(std::chrono::milliseconds delay) {
        thread_ = std::thread([this, delay] {
            std::this_thread::sleep_for(delay);
            acceptor_.open(asio::ip::tcp::v4());
            acceptor_.set_option(asio::socket_base::reuse_address(true));
            acceptor_.bind({asio::ip::make_address("127.0.0.1"), port_});
            acceptor_.listen();
            {
                std::lock_guard lock(mutex_);
                listening_ = true;
            }
            cv_.notify_all();
            accept_next();
            io_.run();
        });
    }

    // Waits until the port listens (at most 10 s).
    void wait_listening() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return listening_; });
    }

    // Waits until `count` connections have been accepted (at most 10 s).
    void wait_accepted(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return peers_.size() >= count; });
    }

    // How many connections came before one of the test's own: accepts run in arrival order.
    int accepted_before_own() {
        asio::io_context io;
        asio::ip::tcp::socket own(io);
        own.connect({asio::ip::make_address("127.0.0.1"), port_});
        const auto own_port = own.local_endpoint().port();
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 5s, [&] { return std::find(peers_.begin(), peers_.end(), own_port) != peers_.end(); });
        return static_cast<int>(std::find(peers_.begin(), peers_.end(), own_port) - peers_.begin());
    }

private:
    void accept_next() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            {
                std::lock_guard lock(mutex_);
                peers_.push_back(socket.remote_endpoint(ec).port());
                kept_.push_back(std::move(socket));
            }
            cv_.notify_all();
            accept_next();
        });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::uint16_t> peers_;  // the remote port of each accepted connection, in order
    std::vector<asio::ip::tcp::socket> kept_;
    bool listening_ = false;
    std::thread thread_;
};

TEST_F(ConnectService, WaitForDevicePortReturnsOnceTheHostAccepts) {
    CountingPort target;
    target.listen_after(300ms);  // several refused attempts come first
    const auto since = zvd.clear();
    run_on_pool(wait_for_device_port(timings, "office-1", "127.0.0.1", target.port(), 10s));
    EXPECT_EQ(target.accepted_before_own(), 1);
    const auto sent = dialled(since);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "/v1/info");
    EXPECT_EQ(sent[0]["method"], "GET");
}

TEST_F(ConnectService, WaitForDevicePortTriesNothingWhenInfoFails) {
    CountingPort target;
    target.listen_after(0ms);
    with_rules(json::array({reply_rule({{"via", "dial"}, {"path", "/v1/info"}}, {{"status", 503}})}));
    run_on_pool(wait_for_device_port(timings, "office-1", "127.0.0.1", target.port(), 2s));
    const auto bad_id_since = zvd.clear();
    run_on_pool(wait_for_device_port(timings, "a.b", "127.0.0.1", target.port(), 2s));
    EXPECT_EQ(requests(bad_id_since), json::array());
    EXPECT_EQ(target.accepted_before_own(), 0);
}

TEST_F(ConnectService, WaitForDevicePortGivesUpAtTheDeadline) {
    CountingPort closed;  // nobody ever listens
    const auto timed = [&](std::string_view host, std::chrono::milliseconds limit) {
        const auto started = std::chrono::steady_clock::now();
        run_on_pool(wait_for_device_port(timings, "office-1", host, closed.port(), limit));
        return std::chrono::steady_clock::now() - started;
    };
    // Refused attempts are tried again until the deadline, and then the wait ends (the test's
    // time limit catches one that never does).
    auto since = zvd.clear();
    EXPECT_GE(timed("127.0.0.1", 300ms), 300ms) << "gave up before the deadline";
    EXPECT_EQ(dialled(since).size(), 1u) << "the computer's path is woken once";
    // An address it cannot connect to is no reason to wait: it ends long before a far deadline.
    since = zvd.clear();
    EXPECT_LT(timed("not an address", 60s), 30s);
    EXPECT_EQ(dialled(since).size(), 1u);
}

// The wait for a computer's port waits for a turn with it only until its deadline: its last attempt
// may connect for an attempt's time past the deadline, but not wait its turn past it first. Here
// requests to the port that it never answers hold every turn with it until well past the deadline,
// and no connection is made once they end.
TEST_F(ConnectService, WaitForDevicePortWaitsForATurnOnlyUntilItsDeadline) {
    CountingPort target;
    target.listen_after(0ms);
    target.wait_listening();
    const std::string url = "http://127.0.0.1:" + std::to_string(target.port()) + "/v1/held";
    const std::size_t turns = http::ClientSettings{}.exchanges_per_party;
    auto hold = [](std::string to) -> asio::awaitable<std::optional<Result<JsonAnswer>>> {
        co_return co_await json_request("GET", std::move(to), 4s);
    };
    std::vector<std::future<std::optional<Result<JsonAnswer>>>> held;
    for (std::size_t i = 0; i < turns; ++i)
        held.push_back(asio::co_spawn(client_test::shared_pool(), hold(url), asio::use_future));
    target.wait_accepted(turns);

    timings.connect.device_port_attempt = 8s;  // longer than the requests hold their turns
    run_on_pool(wait_for_device_port(timings, "office-1", "127.0.0.1", target.port(), 300ms));
    for (auto& h : held) {
        const auto answer = *h.get();
        EXPECT_EQ(answer ? "answered" : answer.error().text(), "timeout: zvd did not answer in time");
    }
    EXPECT_EQ(target.accepted_before_own(), static_cast<int>(turns));
}

TEST(ConnectTimings, RealValues) {
    const ConnectTimings real;
    EXPECT_EQ(real.device_port_attempt, 1500ms);
    EXPECT_EQ(real.device_port_pause, 400ms);
}

}  // namespace
}  // namespace vidovo
