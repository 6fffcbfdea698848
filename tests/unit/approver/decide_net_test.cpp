// Approval decisions against the stand-in daemon (this computer on 127.0.0.1:7313, its connect
// service on :7314, other computers on tailnet addresses), inside a private network namespace. The
// stand-in checks every signature as a daemon of the account would: version 2 against the approver
// keys the scenario registers, version 3 against what this computer's daemon signed. The dialog and
// the owner's confirmation are scripted; what must not be sent is proven absent from its log.
#include <mutex>

#include <gtest/gtest.h>

#include "approver/decide.hpp"
#include "approver/key.hpp"
#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "standins/daemon/client.hpp"
#include "support/fake_services.hpp"
#include "targets/targets.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string peer_a = "100.101.102.103";
const std::string ellipsis = "\xE2\x80\xA6";
const std::string another = "another of your devices";

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A request another computer of the account made, waiting on peer-a.
json waiting(json changes = json::object()) {
    json entry = {{"id", "req-1"},
                  {"caller", "ci-bot"},
                  {"scope", "run"},
                  {"endpoint", "/v1/run"},
                  {"summary", "run the tests"},
                  {"detail", "make test"},
                  {"requester_kind", "connect"},
                  {"requester_device", "laptop-7"}};
    entry.update(changes);
    return entry;
}

// The owner's confirmation, answered as the test says; every reason asked is kept.
class ScriptedPresence {
public:
    PresenceOutcome outcome{PresenceOutcome::Kind::confirmed, ""};
    std::vector<std::string> reasons() {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    ConfirmPresenceFn fn() {
        return [this](std::string reason) { return ask(this, std::move(reason)); };
    }

private:
    static asio::awaitable<PresenceOutcome> ask(ScriptedPresence* self, std::string reason) {
        std::lock_guard lock(self->mutex_);
        self->reasons_.push_back(std::move(reason));
        co_return self->outcome;
    }
    std::mutex mutex_;
    std::vector<std::string> reasons_;
};

class DecideNet : public ::testing::Test {
protected:
    DecideNet() {
        set_daemon_host_override(std::nullopt);
        drop_cached_approver_key();
    }
    ~DecideNet() override { drop_cached_approver_key(); }

    // The stand-in plays the account: `lists` per listener, `approvers` trusted by every daemon.
    void play(json lists, json approvers = json::array(), json rules = json::array()) {
        zvd.set_scenario({{"approvals", {{"lists", std::move(lists)}, {"approvers", std::move(approvers)}}},
                          {"rules", std::move(rules)}});
        since = zvd.clear();
    }

    // The public key of this computer's approver key (made in the fake store on first use).
    std::string approver_pubkey() {
        auto identity = approver_identity(secrets);
        if (!identity) throw std::runtime_error(identity.error().text());
        return identity->pubkey;
    }

    // The command's answer as JSON, or its error text as a JSON string.
    json decide(std::string ip, std::string decision, bool remember, bool is_signed, std::string id = "req-1") {
        DecideServices services{state, runtime, dialog, secrets, presence.fn()};
        ApprovalDecision d{parse_daemon_target(ip), std::move(id), std::move(decision), remember, is_signed};
        std::optional<json> out;
        auto body = [&]() -> asio::awaitable<void> {
            auto answer = co_await approver_decide(services, d);
            out = answer ? json::parse(answer->dump()) : json(answer.error().text());
        };
        // Longer than the limits of a decision's requests that any test here sets, together.
        if (!runtime.spawn(body()).wait_for(120s)) throw std::runtime_error("the decision did not end");
        return *out;
    }

    // The stand-in's verdicts on decisions ("approval") or on signing ("sign_approval") since play().
    json verdicts(const std::string& kind) { return zvd.log(kind, since); }
    // Requests since play() whose path starts with `prefix` (for the dial route: the daemon path).
    std::size_t requests_to(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& r : zvd.log("request", since))
            if (r["target"].get<std::string>().starts_with(prefix)) ++n;
        return n;
    }

    // The state before the runtime, so that the runtime's tasks end before the state goes.
    AppState state;
    Runtime runtime{2, 2};
    standin::daemon_process zvd{{{"local", "127.0.0.1:7313"},
                                 {"connect", "127.0.0.1:7314"},
                                 {"peer-a", peer_a + ":7313"},
                                 {"peer-b", "100.101.102.104:7313"}}};
    std::uint64_t since = 0;
    testing::FakeConfirm dialog;
    testing::FakeSecretStore secrets;
    ScriptedPresence presence;
};

// ----- through the connect service: the local daemon signs (version 3) ---------------------------

TEST_F(DecideNet, ConnectApprovalIsSignedByThisComputersDaemonAndVerifiedByTheOther) {
    play({{"peer-a", {waiting()}}});
    const json answer = decide("connect:peer-a", "approve", false, false);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["headers"], json::object());
    EXPECT_EQ(answer["json"],
              (json{{"ok", true}, {"id", "req-1"}, {"decision", "approve"}, {"remember", false}, {"signature", "v3"}}));
    EXPECT_EQ(answer["text"], nullptr);
    EXPECT_EQ(answer["b64"], nullptr);
    EXPECT_TRUE(answer["ms"].is_number_unsigned());

    const auto asked = dialog.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Allow ci-bot to run commands on peer-a?");
    EXPECT_EQ(asked[0].message,
              "Run the tests\n\nRequest: /v1/run\n\nDetails: make test\n\nOnly this request is allowed.");
    EXPECT_EQ(asked[0].action, "Allow");
    EXPECT_TRUE(presence.reasons().empty());  // the local daemon asks its owner itself

    const json signing = verdicts("sign_approval");
    ASSERT_EQ(signing.size(), 1u);
    EXPECT_EQ(signing[0]["device"], "peer-a");
    EXPECT_EQ(signing[0]["decision"], "approve");
    const json decided = verdicts("approval");
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0]["verdict"], "accepted");
    EXPECT_EQ(decided[0]["version"], 3);
    EXPECT_EQ(decided[0]["peer"], "peer-a");
}

TEST_F(DecideNet, ConnectDenyNeedsNoDialogAndIsNeverRemembered) {
    // Deny never looks at who asked: this computer's own request is denied from here as well.
    play({{"peer-a", {waiting({{"requester_device", "standin-self"}})}}});
    const json answer = decide("connect:peer-a", "deny", true, true);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["json"]["decision"], "deny");
    EXPECT_EQ(answer["json"]["remember"], false);
    EXPECT_TRUE(dialog.asked().empty());
    EXPECT_EQ(verdicts("approval").at(0)["remember"], false);
}

TEST_F(DecideNet, ConnectRefusalsComeBeforeSigningAndBeforeTheDialog) {
    const std::string marker(hidden_request_marker);
    const std::string unreadable =
        "approve_on_device: peer-a has not let this computer read its requests, so it cannot be signed from here. "
        "Decide it on peer-a itself.";
    const std::string too_long =
        "approve_on_device: This request has more text than a confirmation can show in full. Decide it on peer-a "
        "itself.";
    const std::string not_other =
        "approve_on_device: This request was made by this computer or by something that cannot be shown to be "
        "another of your computers. Decide it on peer-a itself.";
    const std::string hiding =
        "approve_on_device: This request holds invisible or reordering characters, so a confirmation cannot show it "
        "as it is. Decide it on peer-a itself.";
    struct Case {
        json entry;
        std::string decision;
        std::string error;
    };
    const std::vector<Case> cases = {
        {waiting({{"endpoint", ""}}), "deny", unreadable},
        {waiting({{"summary", marker}}), "approve", unreadable},
        {waiting({{"detail", marker}}), "deny", unreadable},
        {waiting({{"summary", repeat("s", 201)}}), "deny", too_long},
        {waiting({{"summary", repeat("\xC3\xA9", 201)}}), "approve", too_long},
        {waiting({{"endpoint", "/v1/" + repeat("e", 117)}}), "approve", too_long},
        {waiting({{"detail", repeat("d", 301)}}), "approve", too_long},
        {waiting({{"requester_device", "standin-self"}}), "approve", not_other},
        {waiting({{"requester_kind", "direct"}}), "approve", not_other},
        {waiting({{"requester_device", nullptr}}), "approve", not_other},
        {waiting({{"caller",
                   "ci\xE2\x80\xAE"
                   "tob"}}),
         "approve", hiding},
        {waiting({{"summary", "run the\xE2\x80\x8B tests"}}), "approve", hiding},
        {waiting({{"detail", "make\ttest"}}), "approve", hiding},
        {waiting({{"summary", "ok\xEF\xB8\x8F"}}), "approve", hiding},
        {waiting({{"caller", "c\xE2\xA0\x80i"}}), "approve", hiding},
    };
    for (const auto& c : cases) {
        play({{"peer-a", {c.entry}}});
        EXPECT_EQ(decide("connect:peer-a", c.decision, false, false), c.error) << c.entry;
        EXPECT_EQ(requests_to("/v1/account/sign-approval"), 0u) << c.entry;
        EXPECT_TRUE(verdicts("approval").empty());
    }
    EXPECT_TRUE(dialog.asked().empty());

    // Approving with always-allow is refused before the other computer is even asked.
    play({{"peer-a", {waiting()}}});
    EXPECT_EQ(decide("connect:peer-a", "approve", true, false),
              "approve_on_device: An approval from another computer answers one request; always-allow is not set "
              "from here. Decide it on peer-a itself.");
    EXPECT_EQ(requests_to("/v1/approvals"), 0u);

    play({{"peer-a", json::array()}});
    EXPECT_EQ(decide("connect:peer-a", "deny", false, false),
              "not_found: that request is no longer waiting on the machine (it may have expired or been decided)");
}

TEST_F(DecideNet, ConnectApprovalsThatPassTheChecks) {
    // This computer may approve its own code and stream-pairing requests; a detail that only pads
    // the summary is not extra text.
    const std::string padded = repeat(" ", 100) + repeat("p", 200) + repeat(" ", 100);
    for (const json& entry : {waiting({{"requester_device", "standin-self"}, {"endpoint", "/v1/code/open"}}),
                              waiting({{"requester_device", "standin-self"}, {"endpoint", "/v1/stream/pair"}}),
                              waiting({{"summary", repeat("p", 200)}, {"detail", padded}}),
                              waiting({{"endpoint", "/v1/" + repeat("e", 116)}})}) {
        play({{"peer-a", {entry}}});
        const json answer = decide("connect:peer-a", "approve", false, false);
        ASSERT_TRUE(answer.is_object()) << answer << entry;
        EXPECT_EQ(verdicts("approval").at(0)["verdict"], "accepted");
    }
}

TEST_F(DecideNet, SignApprovalAnswersOfThisComputersDaemon) {
    const auto signing = [](json reply) {
        return json{{"role", "local"}, {"method", "POST"}, {"path", "/v1/account/sign-approval"}, {"reply", reply}};
    };
    struct Case {
        json reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"status", 403}, {"json", {{"error", "presence_required"}}}},
         "cancelled: you did not confirm it on this computer, so nothing was approved"},
        {{{"status", 200}, {"json", {{"error", "presence_required"}}}},
         "cancelled: you did not confirm it on this computer, so nothing was approved"},
        {{{"json", {{"v", 2}, {"ts", 1}, {"sig", "c2ln"}}}},
         "unavailable: ZV on this computer signed in a form this app does not know; update ZV"},
        {{{"json", {{"v", 3}, {"ts", 1.5}, {"sig", "c2ln"}}}},
         "unavailable: ZV on this computer answered without a signature"},
        {{{"json", {{"v", 3}, {"ts", 1}}}}, "unavailable: ZV on this computer answered without a signature"},
        {{{"text", "signed"}}, "unavailable: ZV on this computer answered without a signature"},
        {{{"status", 403}, {"json", {{"error", "forbidden"}, {"message", "not an approver here.."}}}},
         "approve_on_device: ZV on this computer would not sign it (not an approver here). Decide it on peer-a "
         "itself."},
        {{{"status", 500}, {"json", json::object()}}, "http_500: ZV on this computer answered 500"},
        {{{"status", 503}}, "unreachable: ZV on this computer could not reach peer-a"},
        // A signature that is no signature reaches the other computer, which refuses it.
        {{{"json", {{"v", 3}, {"ts", 1}, {"sig", repeat("A", 86) + "=="}}}}, "forbidden: bad approval signature"},
    };
    for (const auto& c : cases) {
        play({{"peer-a", {waiting()}}}, json::array(), {signing(c.reply)});
        EXPECT_EQ(decide("connect:peer-a", "approve", false, false), c.error) << c.reply;
        const auto decided = verdicts("approval");
        if (c.error.starts_with("forbidden"))
            EXPECT_EQ(decided.at(0)["verdict"], "bad_signature");
        else
            EXPECT_TRUE(decided.empty()) << c.reply;
    }
}

// ----- directly, signed with the approver key (version 2) ----------------------------------------

TEST_F(DecideNet, SignedApprovalAsksThenConfirmsInPersonAndVerifiesWithTheApproverKey) {
    play({{"peer-a", {waiting()}}}, {approver_pubkey()});
    const json answer = decide(peer_a, "approve", true, true);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["json"]["signature"], "v2");
    const json decided = verdicts("approval");
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided[0]["verdict"], "accepted");
    EXPECT_EQ(decided[0]["approver"], 0);
    EXPECT_EQ(decided[0]["remember"], true);

    const auto asked = dialog.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Allow ci-bot to run commands on " + another + "?");
    EXPECT_EQ(asked[0].message, "Run the tests\n\nRequest: /v1/run\n\nFrom now on, ci-bot can run commands on " +
                                    another + " without asking.");
    EXPECT_EQ(presence.reasons(),
              std::vector<std::string>{"approve ci-bot's request on " + another +
                                       ": run the tests, and from now on allow ci-bot to run commands on " + another +
                                       " without asking."});
}

TEST_F(DecideNet, SignedDenyIsSignedWithoutAskingAndADecidedRequestAnswers409) {
    play({{"peer-a", {waiting({{"summary", repeat("s", 250)}, {"endpoint", ""}})}}}, {approver_pubkey()});
    const json answer = decide(peer_a, "deny", false, true);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["json"]["signature"], "v2");
    EXPECT_TRUE(dialog.asked().empty());
    EXPECT_TRUE(presence.reasons().empty());
    EXPECT_EQ(verdicts("approval").at(0)["verdict"], "accepted");

    // The request is gone from the list now; the daemon's 409 to a decision sent anyway is an answer.
    EXPECT_EQ(decide(peer_a, "deny", false, true),
              "not_found: that request is no longer waiting on the machine (it may have expired or been decided)");
    const json again = decide(peer_a, "deny", false, false);
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["status"], 409);
    EXPECT_EQ(again["json"]["error"], "conflict");
}

// A requester floods peer-a with 10,000 requests of a dozen values each (some 2 MB, more values than
// an answer of any other small route may hold): the genuine request behind them is still found and
// decided, through the connect service and on the tailnet address alike.
TEST_F(DecideNet, ARequestBehindAFloodIsStillDecided) {
    // What is proven is that the list is read whole, not how fast: built, sent and read by
    // unoptimised, instrumented code beside other work, some 2 MB take longer than the real 10 s.
    state.timings.approval.list = 60s;
    json list = json::array();
    for (int i = 0; i < 10'000; ++i)
        list.push_back(waiting({{"id", "flood-" + std::to_string(i)},
                                {"caller", "flood"},
                                {"created_at", "2026-12-16T10:00:00Z"},
                                {"expires_at", "2026-12-16T10:02:00Z"},
                                {"status", "pending"}}));
    list.push_back(waiting({{"id", "req-genuine"}, {"created_at", "2026-12-16T10:00:00Z"}}));
    play({{"peer-a", list}}, {approver_pubkey()});

    for (const char* route : {"connect:peer-a", peer_a.c_str()}) {
        SCOPED_TRACE(route);
        const json answer = decide(route, "deny", false, std::string(route) == peer_a, "req-genuine");
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_EQ(answer["status"], 200);
        play({{"peer-a", list}}, {approver_pubkey()});  // waiting again, for the other route
    }
}

TEST_F(DecideNet, AnotherApproverKeyIsRefusedByTheDaemon) {
    // The daemon trusts some other approver: its 403 is the decision's answer, not a failure here.
    play({{"peer-a", {waiting()}}}, {"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik="});
    const json answer = decide(peer_a, "deny", false, true);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["status"], 403);
    EXPECT_EQ(verdicts("approval").at(0)["verdict"], "bad_signature");
}

TEST_F(DecideNet, OwnerConfirmationOutcomes) {
    using Kind = PresenceOutcome::Kind;
    struct Case {
        PresenceOutcome outcome;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{Kind::cancelled, ""},
         "cancelled: the computer's own sign-in was cancelled or did not match, so nothing was signed"},
        {{Kind::timed_out, ""},
         "timeout: nobody confirmed with the computer's own sign-in within 60 s, so nothing was signed"},
        {{Kind::unavailable, "no authentication agent"},
         "unavailable: ZV could not ask for this computer's own sign-in (no authentication agent), so nothing was "
         "signed. Approving needs the owner's confirmation through polkit on this computer's screen"},
    };
    const std::string pubkey = approver_pubkey();
    for (const auto& c : cases) {
        play({{"peer-a", {waiting()}}}, {pubkey});
        presence.outcome = c.outcome;
        EXPECT_EQ(decide(peer_a, "approve", false, true), c.error);
        EXPECT_EQ(requests_to("/v1/approvals/"), 0u);
    }
    EXPECT_EQ(dialog.asked().size(), cases.size());
    EXPECT_EQ(presence.reasons().size(), cases.size());
}

TEST_F(DecideNet, ADeclinedOrUnshownDialogAsksNobodyElse) {
    const std::pair<ConfirmAnswer, std::string> cases[] = {
        {ConfirmAnswer::declined, "cancelled: not approved"},
        {ConfirmAnswer::does_not_fit, testing::question_not_shown},
    };
    for (const auto& [how, expected] : cases) {
        SCOPED_TRACE(expected);
        testing::FakeConfirm dialog(testing::FakeConfirm::always(how));
        play({{"peer-a", {waiting()}}}, {approver_pubkey()});
        DecideServices services{state, runtime, dialog, secrets, presence.fn()};
        std::optional<std::string> error;
        const ApprovalDecision approve{parse_daemon_target(peer_a), "req-1", "approve", false, true};
        auto body = [&]() -> asio::awaitable<void> {
            auto answer = co_await approver_decide(services, approve);
            if (!answer) error = answer.error().text();
        };
        ASSERT_TRUE(runtime.spawn(body()).wait_for(60s));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(dialog.asked().size(), 1u);
        EXPECT_TRUE(presence.reasons().empty());
        EXPECT_EQ(requests_to("/v1/approvals/"), 0u);
    }
}

TEST_F(DecideNet, SignedApprovalRefusesWhatItCannotShowInFull) {
    const std::string prefix = "approve_on_device: ";
    const std::string suffix = " Decide it on " + another + " itself.";
    const std::string too_long = prefix + "This request has more text than a confirmation can show in full." + suffix;
    const std::string hiding = prefix +
                               "This request holds invisible or reordering characters, so a confirmation cannot "
                               "show it as it is." +
                               suffix;
    struct Case {
        json entry;
        std::string error;
    };
    const std::vector<Case> cases = {
        {waiting({{"summary", repeat("s", 201)}}), too_long},
        {waiting({{"summary", ""}, {"endpoint", "/v1/" + repeat("e", 197)}}), too_long},
        // Beside a summary the endpoint is a line of its own, as long as the connect path's.
        {waiting({{"endpoint", "/v1/" + repeat("e", 117)}}), too_long},
        {waiting({{"caller", repeat("c", 49)}}), too_long},
        {waiting({{"endpoint", ""}}),
         prefix + "This request does not say what it would reach, so it cannot be signed from here." + suffix},
        {waiting({{"caller",
                   "ci\xE2\x80\xAE"
                   "tob"}}),
         hiding},
        {waiting({{"summary", "delete \xE2\x81\xA6nothing\xE2\x81\xA9"}}), hiding},
        {waiting({{"endpoint", "/v1/run\xE2\x80\x8C"}}), hiding},
        {waiting({{"summary", "line one\nline two"}}), hiding},
        {waiting({{"summary", "soft\xC2\xADhyphen"}}), hiding},
        // Variation selectors, the braille blank and a Hangul filler look like nothing at all.
        {waiting({{"summary", "run\xEF\xB8\x8F tests"}}), hiding},
        {waiting({{"endpoint", "/v1/run\xF3\xA0\x84\x80"}}), hiding},
        {waiting({{"caller", "ci\xE2\xA0\x80"}}), hiding},
        {waiting({{"summary", "delete \xE3\x85\xA4nothing"}}), hiding},
    };
    const std::string pubkey = approver_pubkey();
    const int reads_before = secrets.reads();
    for (const auto& c : cases) {
        play({{"peer-a", {c.entry}}}, {pubkey});
        EXPECT_EQ(decide(peer_a, "approve", false, true), c.error) << c.entry;
        EXPECT_EQ(requests_to("/v1/approvals/"), 0u) << c.entry;
    }
    EXPECT_TRUE(dialog.asked().empty());
    EXPECT_TRUE(presence.reasons().empty());
    EXPECT_EQ(secrets.reads(), reads_before);

    // Exactly 200 characters and 48 of caller are shown whole, so they are signed.
    play({{"peer-a", {waiting({{"summary", repeat("s", 200)}, {"caller", repeat("c", 48)}})}}}, {pubkey});
    const json answer = decide(peer_a, "approve", false, true);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(verdicts("approval").at(0)["verdict"], "accepted");
}

TEST_F(DecideNet, KeychainFailuresPassBeforeTheDialog) {
    play({{"peer-a", {waiting()}}});
    secrets.fail_reads(Error{"keychain", "Platform secure storage failure: locked."});
    EXPECT_EQ(decide(peer_a, "approve", false, true), "keychain: Platform secure storage failure: locked.");
    EXPECT_TRUE(dialog.asked().empty());
    EXPECT_EQ(requests_to("/v1/approvals/"), 0u);
}

// ----- unsigned ------------------------------------------------------------------------------------

TEST_F(DecideNet, UnsignedDecisionsShowTheDialogOnlyToApprove) {
    play({{"local", {waiting()}}, {"peer-a", {waiting({{"summary", repeat("s", 250)}})}}});
    const json denied = decide("local", "deny", false, false);
    ASSERT_TRUE(denied.is_object()) << denied;
    EXPECT_EQ(denied["json"]["signature"], nullptr);
    EXPECT_TRUE(dialog.asked().empty());
    EXPECT_EQ(verdicts("approval").at(0)["peer"], "local");

    // A summary too long for the dialog is shown cut; unsigned, nothing is claimed beyond it.
    const json approved = decide(peer_a, "approve", true, false);
    ASSERT_TRUE(approved.is_object()) << approved;
    EXPECT_EQ(approved["json"]["remember"], true);
    const auto asked = dialog.asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "S" + repeat("s", 198) + ellipsis +
                                    "\n\nRequest: /v1/run\n\nFrom now on, ci-bot can run commands on " + another +
                                    " without asking.");
    EXPECT_TRUE(presence.reasons().empty());

    EXPECT_EQ(decide(peer_a, "approve", false, false, "req-2"),
              "not_found: that request is no longer waiting on the machine (it may have expired or been decided)");
}

TEST_F(DecideNet, ArgumentRefusalsReachNoDaemon) {
    play({{"peer-a", {waiting()}}});
    EXPECT_EQ(decide(peer_a, "Approve", false, true), "bad_request: decision must be approve or deny");
    EXPECT_EQ(decide(peer_a, "deny", false, true, "req.1"), "bad_request: bad approval id");
    EXPECT_EQ(decide("connect:", "deny", false, false), "bad_request: that is not an account computer id");
    EXPECT_EQ(decide("fd7a:115c:a1e0::1", "deny", false, true),
              "unsupported: approvals are signed for a machine's IPv4 tailnet address");
    EXPECT_EQ(decide("local", "deny", false, true), "bad_request: 'local' is not an IP address");
    EXPECT_EQ(zvd.log("accept", since), json::array());
}

}  // namespace
}  // namespace vidovo
