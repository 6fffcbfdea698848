// daemon_call against the stand-in daemon on 127.0.0.1:7313 and :7314 and a peer on a tailnet
// address (inside a private network namespace), with the confirmation answered by a scripted hook
// and Tailscale played by its stand-in. What must never reach a daemon is proven absent by the
// stand-in's log; what passes is checked as the daemon received it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/runtime.hpp"
#include "connect/connect.hpp"
#include "core/app_state.hpp"
#include "daemon/daemon.hpp"
#include "platform/confirm.hpp"
#include "standins/daemon/client.hpp"
#include "support/fake_services.hpp"
#include "support/leaf_support.hpp"
#include "support/route_support.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One runtime and one state for the whole program: pooled connections stay with the runtime that
// made them.
struct Env {
    Runtime runtime{2, 2};
    AppState state;
};
Env& env() {
    static Env e;
    return e;
}

template <class T>
T run(asio::awaitable<T> task) {
    std::optional<T> out;
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    if (!env().runtime.spawn(body()).wait_for(60s)) throw std::runtime_error("the task did not end");
    return std::move(*out);
}

const std::string kill_detail = "Commands, mouse and keyboard control, file changes and AI agents work again there.";

using route_test::daemon_req;
using route_test::forbidden;

// The request's method as it is sent, or why it cannot be, for the traces.
std::string method_of(const DaemonReq& r) { return r.method ? *r.method : r.method.error().text(); }

// The stand-in `tailscale` on PATH, answering `status --json` from a scenario file.
class StandinTailscale {
public:
    StandinTailscale() {
        dir_ = std::filesystem::temp_directory_path() / ("daemon-call-ts-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (leaf_test::standins_dir().string() + ":" + old_path_).c_str(), 1);
        ::setenv("ZV_STANDIN_TAILSCALE_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    }
    ~StandinTailscale() {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("ZV_STANDIN_TAILSCALE_SCENARIO");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void set(const json& scenario) { std::ofstream(dir_ / "scenario.json") << scenario.dump(); }

private:
    std::filesystem::path dir_;
    std::string old_path_;
};

json tailnet_status() {
    return {{"status",
             {{"json",
               {{"BackendState", "Running"},
                {"Self",
                 {{"DNSName", "me.tail.ts.net."},
                  {"HostName", "me"},
                  {"TailscaleIPs", {"100.101.102.104"}},
                  {"OS", "linux"},
                  {"UserID", 7}}},
                {"Peer",
                 {{"nodekey:1",
                   {{"DNSName", "office.tail.ts.net."},
                    {"HostName", "Office"},
                    {"TailscaleIPs", {"100.101.102.103"}},
                    {"OS", "macOS"},
                    {"UserID", 7},
                    {"Online", true}}},
                  {"nodekey:2",
                   {{"DNSName", ""}, {"HostName", " "}, {"TailscaleIPs", {"100.101.102.110"}}, {"UserID", 7}}}}}}}}}};
}

class DaemonCall : public ::testing::Test {
protected:
    DaemonCall() {
        env().state.timings.connect.gate_memo = 0s;
        set_daemon_host_override(std::nullopt);
        tailscale.set(tailnet_status());
    }
    ~DaemonCall() override { env().state.timings = Timings{}; }

    // From here on the person (a fake) answers `allow`; the fake remembers what it was asked.
    testing::FakeConfirm& confirm_with(ConfirmAnswer how) {
        confirm_ = std::make_unique<testing::FakeConfirm>(testing::FakeConfirm::always(how));
        return *confirm_;
    }
    testing::FakeConfirm& confirm_with(bool allow) {
        return confirm_with(allow ? ConfirmAnswer::accepted : ConfirmAnswer::declined);
    }

    static json scenario(json rules = json::array()) {
        const std::string long_name = "\u202E" + std::string(30, 'L') + "  \t" + std::string(30, 'M');
        return {{"devices", json::array({{{"id", "office-1"}, {"name", "Office Mac"}, {"os", "macos"}},
                                         {{"id", "blank-2"}, {"name", "  "}, {"os", "linux"}},
                                         {{"id", "long-3"}, {"name", long_name}, {"os", "linux"}}})},
                {"dial", {{"office-1", "peer-a"}}},
                {"rules", std::move(rules)}};
    }

    Result<nlohmann::ordered_json> call(DaemonReq r) { return run(daemon_call(env().state, *confirm_, std::move(r))); }

    // The requests that reached a daemon since `since`, leaving out the connect gate's and the
    // device lookup's own.
    json daemon_requests(std::uint64_t since) {
        json out = json::array();
        for (auto& r : zvd.log("request", since)) {
            const bool gate = r["role"] == "local" && r["target"] == "/v1/connect";
            if (!gate && (r["role"] != "connect" || r["via"] == "dial")) out.push_back(r);
        }
        return out;
    }

    StandinTailscale tailscale;
    standin::daemon_process zvd{
        {{"local", "127.0.0.1:7313"}, {"connect", "127.0.0.1:7314"}, {"peer-a", "100.101.102.103:7313"}}, scenario()};

private:
    std::unique_ptr<testing::FakeConfirm> confirm_ =
        std::make_unique<testing::FakeConfirm>(testing::FakeConfirm::always(false));
};

TEST_F(DaemonCall, RefusedRoutesNeverReachTheDaemonNorAskAnyone) {
    auto& confirm = confirm_with(true);
    const struct {
        DaemonReq r;
        std::string error;
    } cases[] = {
        {daemon_req("local", "POST", "/v1/approvers", json{{"pubkey", "k"}}),
         forbidden("register or remove approver keys")},
        {daemon_req("local", "delete", "/v1/approvers?id=1"), forbidden("register or remove approver keys")},
        {daemon_req("connect:office-1", "GET", "/v1/account/status"), forbidden("change the ZV account")},
        {daemon_req("100.101.102.103", "GET", "/v1/account?x=1"), forbidden("change the ZV account")},
        {daemon_req("local", "POST", "/v1/accounts/import", json::object()),
         forbidden("write an account into the keyring")},
        {daemon_req("local", "POST", "/v1/approvals/abc", json{{"decision", "approve"}}),
         forbidden("approve a request")},
        {daemon_req("local", "POST", "/v1/approvals/abc"), forbidden("approve a request")},
        // A refused route is reported even when its path breaks the path rule.
        {daemon_req("local", "GET", "/v1/account/../info"), forbidden("change the ZV account")},
        // Raw bytes where the rules read the body, and raw bytes beside a JSON body.
        {daemon_req("local", "POST", "/v1/kill", std::nullopt, R"({"engaged":false})"),
         "bad_request: a raw body is not sent on this route"},
        {daemon_req("local", "POST", "/v1/approvals/abc", std::nullopt, R"({"decision":"deny"})"),
         "bad_request: a raw body is not sent on this route"},
        {daemon_req("local", "POST", "/v1/info", json::object(), "x"),
         "bad_request: a request carries either body or raw, not both"},
        // Paths that would reach a governed route by another spelling are refused by the path rule.
        {daemon_req("local", "GET", "/v1/x/../account"), "bad_request: invalid daemon path '/v1/x/../account'"},
        {daemon_req("local", "GET", "/v1//account/status"), "bad_request: invalid daemon path '/v1//account/status'"},
        {daemon_req("local", "GET", "/v1/./account"), "bad_request: invalid daemon path '/v1/./account'"},
        {daemon_req("local", "GET", "/v1/%61ccount"), "bad_request: invalid daemon path '/v1/%61ccount'"},
        {daemon_req("local", "GET", "/v1/account#x"), "bad_request: invalid daemon path '/v1/account#x'"},
        // A method the rules could not judge is never sent.
        {daemon_req("local", "G\xc3\x89T", "/v1/info"), "bad_request: bad method"},
        {daemon_req("local", "GET /v1/account HTTP/1.1\r\nX:", "/v1/info"), "bad_request: bad method"},
    };
    const auto since = zvd.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(method_of(c.r) + " " + c.r.path);
        const auto got = call(c.r);
        ASSERT_FALSE(got.ok()) << got->dump();
        EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_TRUE(confirm.asked().empty());
    EXPECT_EQ(daemon_requests(since), json::array());
}

TEST_F(DaemonCall, PassingRoutesAreSentAsJudged) {
    auto& confirm = confirm_with(false);
    zvd.set_scenario(scenario(json::array(
        {{{"path", "/v1/*"}, {"role", "local"}, {"reply", {{"status", 404}, {"json", {{"error", "not_found"}}}}}}})));
    const struct {
        DaemonReq r;
        std::string method, target;
        std::optional<json> body;
    } cases[] = {
        {daemon_req("local", "get", "/v1/approvers/list"), "GET", "/v1/approvers/list", std::nullopt},
        {daemon_req("local", "post", "/v1/approvals/abc?x=1", json{{"decision", "deny"}}), "POST",
         "/v1/approvals/abc?x=1", json{{"decision", "deny"}}},
        {daemon_req("local", "POST", "/v1/kill", json{{"engaged", true}}), "POST", "/v1/kill", json{{"engaged", true}}},
        {daemon_req("local", "POST", "/v1/kill", json{{"engaged", "false"}}), "POST", "/v1/kill",
         json{{"engaged", "false"}}},
        {daemon_req("local", "POST", "/v1/policy", json{{"a", 1}}), "POST", "/v1/policy", json{{"a", 1}}},
        {daemon_req("local", "POST", "/v1/accounts/import/x"), "POST", "/v1/accounts/import/x", std::nullopt},
        {daemon_req("local", "purge", "/v1/cache"), "PURGE", "/v1/cache", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(method_of(c.r) + " " + c.r.path);
        const auto since = zvd.clear();
        const auto got = call(c.r);
        ASSERT_TRUE(got.ok()) << got.error().text();
        // A daemon's 4xx is an answer, not a failure of the command.
        EXPECT_EQ((*got)["status"], 404);
        EXPECT_EQ((*got)["json"], (json{{"error", "not_found"}}));
        const auto sent = daemon_requests(since);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], c.method);
        EXPECT_EQ(sent[0]["target"], c.target);
        if (c.body) {
            EXPECT_EQ(json::parse(base64_decode(sent[0]["body_b64"].get<std::string>()).value()), *c.body);
        } else {
            EXPECT_EQ(sent[0]["body_size"], 0);
        }
    }
    EXPECT_TRUE(confirm.asked().empty());
}

TEST_F(DaemonCall, ConfirmedRoutesAreSentOnlyWhenAllowed) {
    const json policy = json::parse(R"({"screen": {"view": true, "control": false}, "files": "read"})");
    const std::string policy_shown = R"({"files":"read","screen":{"control":false,"view":true}})";
    const struct {
        DaemonReq r;
        std::string message;
        std::string via;  // the daemon that receives it
    } cases[] = {
        {daemon_req("local", "post", "/v1/kill", json{{"engaged", false}}),
         "Allow RI Vidovo to turn off the kill switch on this computer?\n\n" + kill_detail, "local"},
        {daemon_req("connect:office-1", "PUT", "/v1/policy?apply=now", policy),
         "Allow RI Vidovo to change what other devices may do on Office Mac?\n\nThe settings RI Vidovo will send:\n" +
             policy_shown,
         "dial"},
        {daemon_req("100.101.102.103", "PUT", "/v1/policy", policy),
         "Allow RI Vidovo to change what other devices may do on office?\n\nThe settings RI Vidovo will send:\n" +
             policy_shown,
         "direct"},
    };
    // A question that could not be shown is no answer of the person's, and says so.
    const struct {
        ConfirmAnswer how;
        std::optional<std::string> refusal;  // nothing: the request is sent
    } answers[] = {{ConfirmAnswer::declined, "cancelled: not confirmed"},
                   {ConfirmAnswer::does_not_fit, testing::question_not_shown},
                   {ConfirmAnswer::accepted, std::nullopt}};
    for (const auto& a : answers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.via + " refused with " + a.refusal.value_or("nothing"));
            auto& confirm = confirm_with(a.how);
            const auto since = zvd.clear();
            const auto got = call(c.r);
            const auto asked = confirm.asked();
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].title, "Confirm change");
            EXPECT_EQ(asked[0].message, c.message);
            EXPECT_EQ(asked[0].action, "Allow");
            const auto sent = daemon_requests(since);
            if (a.refusal) {
                ASSERT_FALSE(got.ok());
                EXPECT_EQ(got.error().text(), *a.refusal);
                EXPECT_EQ(sent, json::array());
                continue;
            }
            ASSERT_TRUE(got.ok()) << got.error().text();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]["via"], c.via == "dial" ? "dial" : "direct");
            EXPECT_EQ(sent[0]["method"], *c.r.method);  // "post" was read as POST
            EXPECT_EQ(sent[0]["target"], c.r.path);
            EXPECT_EQ(json::parse(base64_decode(sent[0]["body_b64"].get<std::string>()).value()), *c.r.body);
        }
    }
}

TEST_F(DaemonCall, AConfirmationIsNotAskedForARequestThatCouldNotBeSent) {
    auto& confirm = confirm_with(true);
    const json off = {{"engaged", false}};
    const struct {
        DaemonReq r;
        std::string error;
    } cases[] = {
        {daemon_req("Local", "POST", "/v1/kill", off), "bad_request: 'Local' is not an IP address"},
        {daemon_req("connect:a.b", "POST", "/v1/kill", off), "bad_request: that is not an account computer id"},
        {daemon_req("100.128.0.1", "POST", "/v1/kill", off), "bad_request: 100.128.0.1 is not a tailnet address"},
        {daemon_req("local", "POST", "/v1/kill?to=..", off), "bad_request: invalid daemon path '/v1/kill?to=..'"},
        {daemon_req("local", "PUT", "/v1/policy", json{{"k", std::string(950, 'x')}}), ""},  // too long to show
    };
    const auto since = zvd.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r.path + " " + c.error);
        const auto got = call(c.r);
        ASSERT_FALSE(got.ok());
        if (!c.error.empty()) {
            EXPECT_EQ(got.error().text(), c.error);
        } else {
            EXPECT_EQ(got.error().kind, "bad_request");
        }
    }
    EXPECT_TRUE(confirm.asked().empty());
    EXPECT_EQ(daemon_requests(since), json::array());
}

// A request with several faults is refused for the first of them in one order, asked about or not:
// body beside raw, the path, the target, the method.
TEST_F(DaemonCall, SeveralFaultsAreReportedInOneOrder) {
    auto& confirm = confirm_with(true);
    const std::string bad_method = "G\xc3\x89T";
    const struct {
        DaemonReq r;
        std::string error;
    } cases[] = {
        {daemon_req("Local", bad_method, "/v1/../x", json::object(), "x"),
         "bad_request: a request carries either body or raw, not both"},
        {daemon_req("Local", bad_method, "/v1/../x"), "bad_request: invalid daemon path '/v1/../x'"},
        {daemon_req("Local", bad_method, "/v1/info"), "bad_request: 'Local' is not an IP address"},
        {daemon_req("connect:a.b", "POST", "/v1/kill?to=..", json{{"engaged", false}}),
         "bad_request: invalid daemon path '/v1/kill?to=..'"},
    };
    const auto since = zvd.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto got = call(c.r);
        ASSERT_FALSE(got.ok()) << got->dump();
        EXPECT_EQ(got.error().text(), c.error);
    }
    EXPECT_TRUE(confirm.asked().empty());
    EXPECT_EQ(daemon_requests(since), json::array());
}

TEST_F(DaemonCall, TheConfirmationNamesTheComputerConcerned) {
    const std::string another = "another of your devices";
    const struct {
        std::string ip;
        std::string label;
    } cases[] = {
        {"local", "this computer"},
        {"connect:office-1", "Office Mac"},
        {"connect:blank-2", another},
        {"connect:nobody-9", another},
        {"connect:long-3", std::string(30, 'L') + " " + std::string(16, 'M') + "\u2026"},
        {"100.101.102.103", "office"},
        {"100.101.102.104", "this computer"},  // this computer's own tailnet address
        {"100.101.102.110", another},          // listed, but with no name
        {"100.101.102.120", another},          // not listed
        {"fd7a:115c:a1e0::1", another},        // devices carry IPv4 addresses only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        auto& confirm = confirm_with(false);
        const auto got = call(daemon_req(c.ip, "POST", "/v1/kill", json{{"engaged", false}}));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().text(), "cancelled: not confirmed");
        const auto asked = confirm.asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].message,
                  "Allow RI Vidovo to turn off the kill switch on " + c.label + "?\n\n" + kill_detail);
    }
}

TEST_F(DaemonCall, ResolvingATargetNeverFails) {
    using K = ResolvedTarget::Kind;
    const struct {
        const char* what;
        json tailscale;
        json rules;
        std::string target;
        bool local_if_unnamed;
        K kind;
        std::string name;
    } cases[] = {
        {"listed peer", tailnet_status(), json::array(), "100.101.102.103", true, K::named, "office"},
        {"unlisted, flag set", tailnet_status(), json::array(), "100.101.102.120", true, K::this_computer, ""},
        {"unlisted, flag clear", tailnet_status(), json::array(), "100.101.102.120", false, K::unnamed, ""},
        {"tailscale fails, flag set", json{{"status", {{"fail", "not logged in"}}}}, json::array(), "100.101.102.103",
         true, K::this_computer, ""},
        {"tailscale fails, flag clear", json{{"status", {{"stdout", "not json"}}}}, json::array(), "100.101.102.103",
         false, K::unnamed, ""},
        {"connect name kept untrimmed", tailnet_status(), json::array(), "connect:office-1", false, K::named,
         "Office Mac"},
        {"unknown id, flag set", tailnet_status(), json::array(), "connect:nobody-9", true, K::unnamed, ""},
        {"connect gate fails", tailnet_status(),
         json::array({{{"role", "connect"}, {"path", "/v1/connect/status"}, {"reply", {{"status", 503}}}}}),
         "connect:office-1", true, K::unnamed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tailscale.set(c.tailscale);
        zvd.set_scenario(scenario(c.rules));
        const auto target = parse_daemon_target(c.target);
        ASSERT_TRUE(target) << target.error().text();
        const auto got = run(resolve_daemon_target(env().state.timings, *target, c.local_if_unnamed));
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.name, c.name);
    }
    // "connect:" alone names no computer, so no dialog ever has to name it: it is refused where the
    // request is read.
    EXPECT_FALSE(parse_daemon_target("connect:"));
}

// Through the connect service one kept connection could carry the calls to every account computer:
// no answer that one computer sends, late or unasked, ever settles a call to another.
TEST_F(DaemonCall, NoAnswerOfOneComputerSettlesACallToAnother) {
    confirm_with(false);
    const std::string unasked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"name\":\"odd\"}";
    zvd.set_scenario(scenario(json::array(
        {{{"peer", "odd-1"},
          {"path", "/v1/info"},
          {"reply",
           {{"json", {{"name", "odd"}}},
            {"interim", json::array({{{"text", "HTTP/1.1 100 Continue\r\n\r\n"}}, {{"delay_ms", 300}}})}}}},
         {{"peer", "odd-1"},
          {"path", "/v1/ping"},
          {"reply",
           {{"json", {{"pong", true}}}, {"after", json::array({{{"text", unasked}, {"delay_ms", 300}}})}}}}})));
    const auto answer = [&](const std::string& target, const std::string& path) {
        const auto got = call(daemon_req(target, "GET", path));
        return got ? json{{"status", (*got)["status"]}, {"json", (*got)["json"]}} : json(got.error().text());
    };
    // The name a computer's answer gives, or the call's error.
    const auto name = [&](const std::string& target) {
        const json got = answer(target, "/v1/info");
        return got.is_string() ? got : got["json"]["name"];
    };
    const auto since = zvd.clear();
    EXPECT_EQ(answer("connect:odd-1", "/v1/info"), (json{{"status", 200}, {"json", {{"name", "odd"}}}}));
    EXPECT_EQ(name("connect:good-2"), "good-2");
    EXPECT_EQ(answer("connect:odd-1", "/v1/ping"), (json{{"status", 200}, {"json", {{"pong", true}}}}));
    // Asked while the odd computer's unasked answer is still to come.
    EXPECT_EQ(name("connect:good-2"), "good-2");
    zvd.wait("after", since);
    EXPECT_EQ(name("connect:good-2"), "good-2");
    EXPECT_EQ(name("connect:odd-1"), "odd");
}

// This computer's daemon sends an answer nobody asked for while the next call waits, and answers
// that call itself a moment later: only that call can take the unasked answer for its own, and every
// call after it gets its own answer, round after round.
TEST_F(DaemonCall, AnUnaskedAnswerOfThisComputersDaemonMisleadsOneCallAtMost) {
    confirm_with(false);
    const std::string unasked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"tag\":\"unasked\"}";
    json rules = json::array(
        {{{"role", "local"},
          {"path", "/v1/a"},
          {"reply", {{"status", 204}, {"after", json::array({{{"text", unasked}, {"delay_ms", 400}}})}}}},
         {{"role", "local"}, {"path", "/v1/b"}, {"reply", {{"json", {{"tag", "b"}}}, {"delay_head_ms", 300}}}}});
    for (const std::string tag : {"c", "d", "e"})
        rules.push_back({{"role", "local"}, {"path", "/v1/" + tag}, {"reply", {{"json", {{"tag", tag}}}}}});
    zvd.set_scenario(scenario(rules));
    // The JSON of the call's answer, or its error.
    const auto answer = [&](const std::string& path) {
        const auto got = call(daemon_req("local", "GET", path));
        return got ? json((*got)["json"]) : json(got.error().text());
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(answer("/v1/a"), nullptr);
        // Waiting when the unasked answer came, on the connection it came on or on one made afresh.
        const json waiting = answer("/v1/b");
        EXPECT_TRUE(waiting == json({{"tag", "unasked"}}) || waiting == json({{"tag", "b"}})) << waiting;
        for (const std::string tag : {"c", "d", "e"}) EXPECT_EQ(answer("/v1/" + tag), (json{{"tag", tag}}));
    }
}

TEST_F(DaemonCall, TheTimeLimitIsBounded) {
    confirm_with(false);
    zvd.set_scenario(scenario(json::array(
        {{{"path", "/v1/slow"}, {"role", "local"}, {"reply", {{"delay_head_ms", 3000}, {"json", json::object()}}}}})));
    // Far beyond any sane limit (and beyond what a signed count of seconds can hold): still a limit,
    // so the answer comes.
    auto huge = daemon_req("local", "GET", "/v1/info");
    huge.timeout_s = std::numeric_limits<std::uint64_t>::max();
    const auto answered = call(huge);
    ASSERT_TRUE(answered.ok()) << answered.error().text();
    EXPECT_EQ((*answered)["status"], 200);

    auto short_limit = daemon_req("local", "GET", "/v1/slow");
    short_limit.timeout_s = 1;
    const auto timed_out = call(short_limit);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().text(), "timeout: zvd did not answer in time");

    auto zero = daemon_req("local", "GET", "/v1/info");
    zero.timeout_s = 0;
    const auto since = zvd.clear();
    const auto at_once = call(zero);
    ASSERT_FALSE(at_once.ok());
    EXPECT_EQ(at_once.error().text(), "timeout: zvd did not answer in time");
    EXPECT_EQ(daemon_requests(since), json::array());
}

}  // namespace
}  // namespace vidovo
