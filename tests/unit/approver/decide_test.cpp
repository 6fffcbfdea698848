// The texts and signatures of approval decisions: what the dialogs and the owner-confirmation
// prompt say, what is signed, how the local daemon's refusals to sign read, and which arguments are
// refused before anything is asked of anyone.
#include "approver/decide.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "base/base64.hpp"
#include "core/core.hpp"
#include "support/fake_services.hpp"
#include "support/fakes.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;

// Checks, mostly through tables of inputs and exact expected outputs, the functions that word an
// approval decision, sign it and explain a failed signing. An ApprovalRequest built by request()
// goes through the text functions for the dialogs and the owner prompt, and through
// request_digest, whose result approval_signed_text places in the text that sign_approval_v2
// signs. read_approval_entry is checked for building the same struct out of a JSON list. These
// tests call plain functions and share no state; the last one alone builds a Core, over fake
// services, and sends approver_decide through invoke_handler with arguments it must turn down.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// One character but three bytes in UTF-8. The length limits below count characters, so 47 letters
// plus this make 48 characters although they take 50 bytes.
const std::string ellipsis = "\xE2\x80\xA6";

// Leaves the detail and the requester kind empty and the requester device unset; a test that needs
// a detail sets it on the returned value. The initialiser is positional, so moving a field in
// ApprovalRequest would silently put these strings in the wrong places.
ApprovalRequest request(std::string caller, std::string scope, std::string endpoint, std::string summary) {
    return {std::move(caller), std::move(scope), std::move(endpoint), std::move(summary), "", "", std::nullopt};
}

TEST(ApprovalTexts, ScopeActionsAndRequesterLabels) {
    // Scope names are matched exactly: other case, a trailing space or an empty name gets the
    // neutral "do this", so an unknown scope still yields a readable sentence.
    const std::vector<std::pair<std::string, std::string>> scopes = {
        {"files", "read files"},
        {"files_write", "change files"},
        {"run", "run commands"},
        {"control", "control the mouse and keyboard"},
        {"agents", "run AI agents"},
        {"admin", "change ZV's security settings"},
        {"view", "see the screen and clipboard"},
        {"FILES", "do this"},
        {"", "do this"},
        {"files ", "do this"},
    };
    for (const auto& [scope, action] : scopes) EXPECT_EQ(scope_action(scope), action) << scope;

    EXPECT_EQ(requester_label(""), "another device");
    EXPECT_EQ(requester_label(" \t\xE2\x80\x8B "), "another device");  // only blanks and a zero-width space
    // The bytes after "claude" are a right-to-left override, which could reorder the text shown
    // after it. It is dropped without leaving a space, and the double space shrinks to one.
    EXPECT_EQ(requester_label("claude\xE2\x80\xAE via  zv"), "claude via zv");
    // A label holds at most 48 characters including the ellipsis: 60 letters become 47 and the
    // ellipsis.
    EXPECT_EQ(requester_label(repeat("a", 60)), repeat("a", 47) + ellipsis);
}

TEST(ApprovalTexts, DetailsLineCutsAndCapitalisesTheFirstCharacter) {
    EXPECT_EQ(details_line(""), "");
    EXPECT_EQ(details_line("read ~/notes.txt"), "Read ~/notes.txt");
    // The literal is split because a hex escape takes as many hex digits as follow it; written
    // together, the "e" would be read as part of the \x9F escape.
    EXPECT_EQ(details_line("\xC3\x9F"
                           "e"),
              "SSe");                                                   // ß has a two-letter upper case
    EXPECT_EQ(details_line("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // only the first letter
    EXPECT_EQ(details_line("/v1/run"), "/v1/run");
    // The limit is 200 characters with the ellipsis counted: one capital, 198 further letters and
    // the ellipsis.
    const std::string cut = details_line(repeat("x", 250));
    EXPECT_EQ(cut, "X" + repeat("x", 198) + ellipsis);
}

// The parts are joined by blank lines and an empty part leaves no gap. With a summary, the
// endpoint follows it under "Request:"; without one, the endpoint stands first and unlabelled;
// with neither, only the closing sentence remains. The remember flag picks that closing sentence.
// The long endpoint shows a limit of 120 characters: 4 for "/v1/", 115 letters and the ellipsis.
TEST(ApprovalTexts, ApprovalPromptTable) {
    struct Case {
        ApprovalRequest req;
        bool remember;
        ApprovalPrompt prompt;
    };
    const std::vector<Case> cases = {
        {request("alice", "run", "/v1/run", "run ls"),
         false,
         {"Allow alice to run commands on this computer?",
          "Run ls\n\nRequest: /v1/run\n\nOnly this request is allowed."}},
        {request("alice", "files", "/v1/files/get", ""),
         true,
         {"Allow alice to read files on this computer?",
          "/v1/files/get\n\nFrom now on, alice can read files on this computer without asking."}},
        {request("", "FILES", "", ""),
         false,
         {"Allow another device to do this on this computer?", "Only this request is allowed."}},
        {request("bob", "view", "/v1/screen", repeat("s", 250)),
         false,
         {"Allow bob to see the screen and clipboard on this computer?",
          "S" + repeat("s", 198) + ellipsis + "\n\nRequest: /v1/screen\n\nOnly this request is allowed."}},
        // The endpoint is shown as sent, never upper-cased, and cut like the other texts.
        {request("bob", "run", "/v1/" + repeat("e", 200), "run ls"),
         false,
         {"Allow bob to run commands on this computer?",
          "Run ls\n\nRequest: /v1/" + repeat("e", 115) + ellipsis + "\n\nOnly this request is allowed."}},
    };
    for (const auto& c : cases) EXPECT_EQ(approval_prompt_text(c.req, "this computer", c.remember), c.prompt);
}

TEST(ApprovalTexts, ConnectPromptShowsTheEndpointAndTheDetailOnlyWhenItSaysMore) {
    ApprovalRequest r = request("ci-bot", "run", "/v1/run", "run the tests");
    // Differs from the summary only in the blanks around it, so the detail counts as a repeat and
    // gets no "Details:" part.
    r.detail = "  run the tests ";
    EXPECT_EQ(connect_prompt_text(r, "Office"),
              (ApprovalPrompt{"Allow ci-bot to run commands on Office?",
                              "Run the tests\n\nRequest: /v1/run\n\nOnly this request is allowed."}));
    r.detail = "make test in ~/src";
    EXPECT_EQ(connect_prompt_text(r, "Office").message,
              "Run the tests\n\nRequest: /v1/run\n\nDetails: make test in ~/src\n\nOnly this request is allowed.");
    // Without a summary the endpoint keeps its "Request:" label here, unlike in
    // approval_prompt_text, where it then stands bare.
    r.summary = "";
    EXPECT_EQ(connect_prompt_text(r, "Office").message,
              "Request: /v1/run\n\nDetails: make test in ~/src\n\nOnly this request is allowed.");
}

// The reason is built as one sentence. It names the summary if there is one, otherwise the
// endpoint, otherwise the action of the scope. Full stops at the end of the summary are removed
// before the sentence gets its own, so "Run ls..." ends in a single one, and with remember set the
// text runs on after a comma instead. Unlike in details_line, the first letter is left as it came:
// 250 small r's become 199 and the ellipsis.
TEST(ApprovalTexts, OwnerConfirmationReasonTable) {
    struct Case {
        ApprovalRequest req;
        bool remember;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {request("alice", "run", "/v1/run", "Run ls."), false, "approve alice's request on Office: Run ls."},
        {request("alice", "run", "/v1/run", "Run ls..."), false, "approve alice's request on Office: Run ls."},
        {request("alice", "run", "/v1/run", "Run ls" + ellipsis), false,
         "approve alice's request on Office: Run ls" + ellipsis},
        {request("alice", "files", "", ""), false, "approve alice's request to read files on Office."},
        {request("", "admin", "/v1/policy", ""), false, "approve another device's request on Office: /v1/policy."},
        {request("alice", "run", "/v1/run", "Run ls"), true,
         "approve alice's request on Office: Run ls, and from now on allow alice to run commands on Office without "
         "asking."},
        // A long summary is cut: the reason ends in the ellipsis and takes no full stop after it.
        {request("alice", "run", "/v1/run", repeat("r", 250)), false,
         "approve alice's request on Office: " + repeat("r", 199) + ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(owner_confirmation_reason(c.req, "Office", c.remember), c.reason);
}

// The expected values are literals rather than recomputed, so a change to how the fields are
// combined fails here even if signing and verifying still agree with each other. A request with
// all its texts empty has a digest too.
TEST(ApprovalSignature, DigestAndSignedTextAreExact) {
    EXPECT_EQ(request_digest(request("alice", "run", "/v1/run", "Run ls")),
              "894ea3a22ac71571fb466c7c4de15ccb4e21a4db3fa8403b50b9a67aff56d180");
    EXPECT_EQ(request_digest(request("", "", "", "")),
              "6a3cf5192354f71615ac51034b3e97c20eda99643fcaf5bbe6d41ad59bd12167");
    // As long as a real digest, which is 64 hex digits. approval_signed_text puts it in unchanged
    // as the last field, after the address, id, decision, remember flag and time, separated by
    // bars.
    const std::string digest(64, 'a');
    EXPECT_EQ(approval_signed_text("100.101.102.103", "req-1", "deny", false, 1700000000, digest),
              "zv-approval-v2|100.101.102.103|req-1|deny|false|1700000000|" + digest);
    EXPECT_EQ(approval_signed_text("100.64.0.1", "x", "approve", true, 5, digest),
              "zv-approval-v2|100.64.0.1|x|approve|true|5|" + digest);
}

TEST(ApprovalSignature, VersionTwoVerifiesWithThePublicKeyAtTheCurrentSecond) {
    std::array<unsigned char, 32> seed{};
    // A fixed seed makes the key pair the same on each run, so only the time in the signed text
    // varies.
    seed.fill(7);
    const SigningKey key(seed);
    const std::string digest = request_digest(request("alice", "run", "/v1/run", "Run ls"));
    // Taken in whole seconds before signing, so the signed time cannot be lower unless the clock
    // is set back. The five seconds allowed above it leave room for a slow machine.
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto sig = sign_approval_v2(key, "100.101.102.103", "req-1", "approve", true, digest);
    ASSERT_TRUE(sig);
    // A plain nlohmann::json sorts its members by name and would begin with "sig", so this fails
    // if the result type stops keeping insertion order.
    EXPECT_EQ(sig->dump().substr(0, 6), "{\"ts\":");  // members in the order ts, v, sig
    EXPECT_EQ((*sig)["v"], 2);
    const std::int64_t ts = (*sig)["ts"].get<std::int64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, before + 5);
    const std::string b64 = (*sig)["sig"].get<std::string>();
    // An Ed25519 signature has 64 bytes, and base64 writes each started group of three as four
    // characters: 22 groups make 88.
    EXPECT_EQ(b64.size(), 88u);
    const auto raw = base64_decode(b64);
    ASSERT_TRUE(raw);
    // The time is part of the signed text, so the message has to be rebuilt with the ts from the
    // answer; one taken from the test's own clock could differ by a second and fail to verify.
    const std::string text = approval_signed_text("100.101.102.103", "req-1", "approve", true, ts, digest);
    const auto verifies = [&](const std::string& message) {
        return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                           key.public_key().data()) == 0;
    };
    EXPECT_TRUE(verifies(text));
    // Only the remember flag differs from the signed text. The failure shows that a one-time
    // approval cannot be turned into a lasting one without a new signature.
    EXPECT_FALSE(verifies(approval_signed_text("100.101.102.103", "req-1", "approve", false, ts, digest)));
}

// "presence_required" decides the text whatever the status, as the 500 row shows. A 403 or 404
// with a message sends the user to the other computer, with the message's final full stops removed
// inside the brackets, and a 503 always reads as unreachable. The other rows take the error string
// as the kind, or "http_" and the status if it is missing, empty or not a string, followed by the
// message or a stock sentence. An answer that is not an object is treated like an empty one.
TEST(ApprovalSignature, SignApprovalErrorTextTable) {
    struct Case {
        unsigned status;
        json answer;
        std::string text;
    };
    const std::vector<Case> cases = {
        {403,
         {{"error", "presence_required"}, {"message", "x"}},
         "cancelled: you did not confirm it on this computer, so nothing was approved"},
        {500,
         {{"error", "presence_required"}},
         "cancelled: you did not confirm it on this computer, so nothing was approved"},
        {403,
         {{"error", "forbidden"}, {"message", "not an approver..."}},
         "approve_on_device: ZV on this computer would not sign it (not an approver). Decide it on Office itself."},
        {404,
         {{"message", "gone"}},
         "approve_on_device: ZV on this computer would not sign it (gone). Decide it on Office itself."},
        {400, json::object(), "http_400: ZV on this computer answered 400"},
        {400, {{"error", "bad_request"}}, "bad_request: ZV on this computer answered 400"},
        {500, json::object(), "http_500: ZV on this computer answered 500"},
        {500, "not an object", "http_500: ZV on this computer answered 500"},
        {502, {{"error", 7}, {"message", "relay down"}}, "http_502: relay down"},
        {503, json::object(), "unreachable: ZV on this computer could not reach Office"},
        {503, {{"error", "offline"}, {"message", "Office is asleep"}}, "unreachable: Office is asleep"},
        {409,
         {{"error", "conflict"},
          {"message",
           "a\nb\xE2\x80\xAE"
           "c"}},
         "conflict: a bc"},
        {403, {{"error", ""}, {"message", ""}}, "http_403: ZV on this computer answered 403"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign_approval_error_text(c.status, c.answer, "Office").text(), c.text) << c.answer;
    // Messages are limited to 300 characters: 299 letters and the ellipsis.
    const std::string long_message = repeat("m", 400);
    EXPECT_EQ(sign_approval_error_text(418, {{"message", long_message}}, "Office").text(),
              "http_418: " + repeat("m", 299) + ellipsis);
}

TEST(ApprovalEntries, TheFirstObjectWithThatIdIsReadAsTexts) {
    // Holds what a reader must tolerate: an element that is no object, an id that is a number,
    // fields of the wrong type and a repeated id. Texts of the wrong type become empty, and a
    // device that is not a string becomes unset.
    const json list = json::array({
        "not an object",
        {{"id", 5}, {"summary", "number id"}},
        {{"id", "a1"},
         {"caller", "alice"},
         {"scope", 3},
         {"endpoint", "/v1/run"},
         {"summary", "first"},
         {"detail", nullptr},
         {"requester_kind", "connect"},
         {"requester_device", "dev-1"}},
        {{"id", "a1"}, {"summary", "second"}},
        {{"id", "b2"}, {"requester_device", 9}},
    });
    const auto a1 = read_approval_entry(list, "a1");
    ASSERT_TRUE(a1);
    EXPECT_EQ(*a1, (ApprovalRequest{"alice", "", "/v1/run", "first", "", "connect", "dev-1"}));
    const auto b2 = read_approval_entry(list, "b2");
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->requester_device, std::nullopt);
    // The entry with the number 5 as its id must not match the text "5"; ids are compared as
    // strings without conversion.
    EXPECT_FALSE(read_approval_entry(list, "5"));
    EXPECT_FALSE(read_approval_entry(list, "zz"));
    EXPECT_FALSE(read_approval_entry({{"a1", {{"id", "a1"}}}}, "a1"));  // an object, not a list
}

// A core with fake services whose every wait belongs to the test; the command must refuse these
// before it reaches anything (no daemon listens here, a request would fail with another text).
TEST(ApproverDecideCommand, RefusesBadArgumentsBeforeAnything) {
    testing::FakeServices fakes;
    Services services = fakes.services();
    // The test keeps its own pointer to the store so that it can still count the reads after the
    // services have gone to the Core.
    auto secrets = std::make_shared<testing::FakeSecretStore>();
    services.secrets = secrets;
    Core core(CoreOptions{{"ri-vidovo"}, 1}, services);
    struct Case {
        json args;
        std::string error;
    };
    const auto args = [](std::string ip, std::string id, std::string decision, bool is_signed) {
        return json{{"ip", ip}, {"id", id}, {"decision", decision}, {"remember", false}, {"signed", is_signed}};
    };
    const std::vector<Case> cases = {
        {args("local", "a", "Approve", false), "bad_request: decision must be approve or deny"},
        {args("local", "a", "", false), "bad_request: decision must be approve or deny"},
        {args("local", "", "deny", false), "bad_request: bad approval id"},
        {args("local", repeat("a", 65), "deny", false), "bad_request: bad approval id"},
        {args("local", "a.b", "deny", false), "bad_request: bad approval id"},
        {args("local", "\xC3\xA9", "deny", false), "bad_request: bad approval id"},
        {args("connect:", "a", "deny", false), "bad_request: that is not an account computer id"},
        {args("connect:" + repeat("d", 65), "a", "approve", true), "bad_request: that is not an account computer id"},
        {args("connect:a/b", "a", "deny", false), "bad_request: that is not an account computer id"},
        // Only the exact lower-case prefix names a connect target; anything else is read as an address.
        {args("Connect:a", "a", "deny", false), "bad_request: 'Connect:a' is not an IP address"},
        {args(" connect:a", "a", "approve", false), "bad_request: ' connect:a' is not an IP address"},
        {args("", "a", "deny", false), "bad_request: '' is not an IP address"},
        {args("local", "a", "approve", true), "bad_request: 'local' is not an IP address"},
        {args("fd7a:115c:a1e0::1", "a", "deny", true),
         "unsupported: approvals are signed for a machine's IPv4 tailnet address"},
        {args("10.0.0.1", "a", "deny", true), "bad_request: 10.0.0.1 is not a tailnet address"},
    };
    for (const auto& c : cases) {
        testing::Call call("approver_decide", c.args);
        ASSERT_TRUE(invoke_handler(core, call.invoke));
        // The error may be read only once the call has been answered, so a handler that never
        // answers stops the test here.
        ASSERT_TRUE(call.resolver->wait()) << c.args;
        EXPECT_EQ(call.resolver->error(), c.error) << c.args;
    }
    // Checked after all rows: none of them may have led to an owner prompt or a read of the stored
    // key.
    EXPECT_TRUE(fakes.confirm->asked().empty());
    EXPECT_EQ(secrets->reads(), 0);
}

}  // namespace
}  // namespace vidovo
