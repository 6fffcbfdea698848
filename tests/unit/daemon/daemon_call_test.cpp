// daemon_call's route rules as a table, the method normalisation they share with the executor, the
// settings shown for confirmation, the labels of targets, and the confirmation's way through the
// main thread (answers, refusals, concurrent and abandoned dialogs).
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "daemon/daemon.hpp"
#include "platform/confirm.hpp"
#include "platform/linux_services.hpp"
#include "shell/detail/post.hpp"
#include "shell/shell.hpp"
#include "support/fake_services.hpp"
#include "support/route_support.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;

DaemonReq request(std::string method, std::string path, std::optional<json> body = std::nullopt,
                  std::optional<std::string> raw = std::nullopt) {
    return route_test::daemon_req("local", std::move(method), std::move(path), std::move(body), std::move(raw));
}

using route_test::forbidden;

constexpr const char* approver_keys = "register or remove approver keys";
constexpr const char* account = "change the ZV account";
constexpr const char* keyring = "write an account into the keyring";
constexpr const char* approve = "approve a request";
constexpr const char* kill_off = "turn off the kill switch";
constexpr const char* policy = "change what other devices may do";
constexpr const char* raw_refused = "bad_request: a raw body is not sent on this route";

struct RouteCase {
    const char* what;
    DaemonReq req;
    RouteVerdict::Kind kind;
    std::string expect;  // refuse: the error text; confirm: the action text
};

TEST(RouteRules, JudgeWhatWouldBeSent) {
    const json deny = {{"decision", "deny"}};
    const std::vector<RouteCase> cases = {
        // Approver keys: only reading passes.
        {"POST approvers", request("POST", "/v1/approvers"), RouteVerdict::refuse, forbidden(approver_keys)},
        {"GET approvers list", request("GET", "/v1/approvers/list"), RouteVerdict::pass, ""},
        {"get in lower case", request("get", "/v1/approvers"), RouteVerdict::pass, ""},
        {"DELETE with query", request("DELETE", "/v1/approvers?id=1"), RouteVerdict::refuse, forbidden(approver_keys)},
        {"longer prefix", request("PUT", "/v1/approversx"), RouteVerdict::refuse, forbidden(approver_keys)},
        {"a method that cannot be sent is not GET", request("G\xc3\x89T", "/v1/approvers"), RouteVerdict::refuse,
         forbidden(approver_keys)},
        // The account, any method, with or without a query.
        {"GET account status", request("GET", "/v1/account/status"), RouteVerdict::refuse, forbidden(account)},
        {"GET account with query", request("GET", "/v1/account?x=1"), RouteVerdict::refuse, forbidden(account)},
        {"account prefix without slash", request("GET", "/v1/accountx"), RouteVerdict::pass, ""},
        {"import", request("POST", "/v1/accounts/import"), RouteVerdict::refuse, forbidden(keyring)},
        {"import below", request("POST", "/v1/accounts/import/x"), RouteVerdict::pass, ""},
        {"accounts", request("POST", "/v1/accounts"), RouteVerdict::pass, ""},
        // Approvals: only a denial is sent.
        {"deny", request("POST", "/v1/approvals/abc", deny), RouteVerdict::pass, ""},
        {"approve", request("POST", "/v1/approvals/abc", json{{"decision", "approve"}}), RouteVerdict::refuse,
         forbidden(approve)},
        {"no body", request("POST", "/v1/approvals/abc"), RouteVerdict::refuse, forbidden(approve)},
        {"DENY in capitals", request("POST", "/v1/approvals/abc", json{{"decision", "DENY"}}), RouteVerdict::refuse,
         forbidden(approve)},
        {"decision not a text", request("POST", "/v1/approvals/abc", json{{"decision", json::array({"deny"})}}),
         RouteVerdict::refuse, forbidden(approve)},
        {"post in lower case", request("post", "/v1/approvals/abc", json{{"decision", "approve"}}),
         RouteVerdict::refuse, forbidden(approve)},
        {"GET approval", request("GET", "/v1/approvals/abc"), RouteVerdict::pass, ""},
        {"deny as raw bytes", request("POST", "/v1/approvals/abc", std::nullopt, R"({"decision":"deny"})"),
         RouteVerdict::refuse, raw_refused},
        {"deny beside raw bytes", request("POST", "/v1/approvals/abc", deny, R"({"decision":"approve"})"),
         RouteVerdict::refuse, raw_refused},
        // The kill switch: only turning it off asks.
        {"kill off", request("POST", "/v1/kill", json{{"engaged", false}}), RouteVerdict::confirm, kill_off},
        {"kill off, lower case", request("post", "/v1/kill", json{{"engaged", false}}), RouteVerdict::confirm,
         kill_off},
        {"kill on", request("POST", "/v1/kill", json{{"engaged", true}}), RouteVerdict::pass, ""},
        {"kill off as text", request("POST", "/v1/kill", json{{"engaged", "false"}}), RouteVerdict::pass, ""},
        {"kill without body", request("POST", "/v1/kill"), RouteVerdict::pass, ""},
        {"kill off with query", request("POST", "/v1/kill?now=1", json{{"engaged", false}}), RouteVerdict::confirm,
         kill_off},
        {"kill off as raw bytes", request("POST", "/v1/kill", std::nullopt, R"({"engaged":false})"),
         RouteVerdict::refuse, raw_refused},
        {"GET kill", request("GET", "/v1/kill"), RouteVerdict::pass, ""},
        // The policy: a PUT asks.
        {"PUT policy", request("PUT", "/v1/policy", json{{"a", 1}}), RouteVerdict::confirm, policy},
        {"put policy without body", request("put", "/v1/policy"), RouteVerdict::confirm, policy},
        {"trailing slash", request("PUT", "/v1/policy/", json{{"a", 1}}), RouteVerdict::pass, ""},
        {"POST policy", request("POST", "/v1/policy", json{{"a", 1}}), RouteVerdict::pass, ""},
        {"policy as raw bytes", request("PUT", "/v1/policy", std::nullopt, "{}"), RouteVerdict::refuse, raw_refused},
        // Everything else passes, raw bytes included.
        {"info", request("GET", "/v1/info"), RouteVerdict::pass, ""},
        {"raw upload", request("PUT", "/v1/files/x", std::nullopt, "bytes"), RouteVerdict::pass, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RouteVerdict v = judge_route(c.req);
        EXPECT_EQ(v.kind, c.kind);
        if (c.kind == RouteVerdict::refuse) {
            EXPECT_EQ(v.refusal.text(), c.expect);
        } else if (c.kind == RouteVerdict::confirm) {
            EXPECT_EQ(v.action, c.expect);
        }
    }
}

TEST(RouteRules, ConfirmationDetailsShowTheSettingsAsSent) {
    const auto kill = judge_route(request("POST", "/v1/kill", json{{"engaged", false}}));
    EXPECT_EQ(kill.detail, "Commands, mouse and keyboard control, file changes and AI agents work again there.");

    // Compact, members in byte order of their keys.
    const auto put =
        judge_route(request("PUT", "/v1/policy", json::parse(R"({"b": [1, 2], "B": null, "a": {"z": "x y"}})")));
    EXPECT_EQ(put.detail, "The settings RI Vidovo will send:\n{\"B\":null,\"a\":{\"z\":\"x y\"},\"b\":[1,2]}");
    EXPECT_EQ(judge_route(request("PUT", "/v1/policy")).detail, "The settings RI Vidovo will send:\n");

    // Marks that would hide or reorder part of the settings are shown as their escapes, which stand
    // for the same text; visible non-ASCII text stays as it is.
    const auto hidden =
        judge_route(request("PUT", "/v1/policy", json{{"name", "a\u202Eb\u200Bc\u2028d\x7f\U000E0041"}, {"é", "ü"}}));
    EXPECT_EQ(hidden.detail,
              "The settings RI Vidovo will send:\n"
              "{\"name\":\"a\\u202eb\\u200bc\\u2028d\\u007f\\udb40\\udc41\",\"é\":\"ü\"}");
    EXPECT_EQ(json::parse(hidden.detail.substr(hidden.detail.find('\n') + 1))["name"],
              "a\u202Eb\u200Bc\u2028d\x7f\U000E0041");
}

// A policy body whose compact JSON text is exactly `size` bytes: {"k":"xxx..."} with `tail` at the end.
json policy_body_of(std::size_t size, const std::string& tail = "") {
    const std::size_t frame = std::string(R"({"k":""})").size();
    return json{{"k", std::string(size - frame - tail.size(), 'x') + tail}};
}

TEST(RouteRules, SettingsThatDoNotFitTheDialogAreRefusedNotCut) {
    const struct {
        json body;
        bool fits;
    } cases[] = {
        {policy_body_of(900), true},
        {policy_body_of(901), false},
        {policy_body_of(900, "\xc3\xa9"), true},       // a two-byte character ending at byte 900
        {policy_body_of(901, "\xe2\x82\xac"), false},  // a three-byte character across byte 900
        {policy_body_of(899, "\u202E"), false},        // 899 bytes sent, 902 shown (the mark as its escape)
    };
    for (const auto& c : cases) {
        const std::size_t size = c.body.dump().size();
        SCOPED_TRACE(size);
        const auto v = judge_route(request("PUT", "/v1/policy", c.body));
        if (c.fits) {
            ASSERT_EQ(v.kind, RouteVerdict::confirm);
            EXPECT_EQ(v.detail, "The settings RI Vidovo will send:\n" + c.body.dump());
        } else {
            ASSERT_EQ(v.kind, RouteVerdict::refuse);
            EXPECT_EQ(v.refusal.kind, "bad_request");
            EXPECT_NE(v.refusal.message.find("too long to show"), std::string::npos) << v.refusal.message;
        }
    }
}

TEST(MethodNormalisation, AsciiUpperCaseOrRefused) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"get", "GET"},
        {"Post", "POST"},
        {"purge", "PURGE"},
        {"m-search.x_1!#$%&'*+^`|~", "M-SEARCH.X_1!#$%&'*+^`|~"},
        {"", std::nullopt},
        {"GE T", std::nullopt},
        {"GET\r\n", std::nullopt},
        {"G(ET)", std::nullopt},
        {"GET/", std::nullopt},
        {std::string("G\0T", 3), std::nullopt},
        // Full Unicode upper-casing would make these the plain methods; they are refused instead.
        {"get\xc5\xbf", std::nullopt},  // "ſ" upper-cases to "S"
        {"\xc4\xb1", std::nullopt},     // dotless i upper-cases to "I"
        {"g\xc3\xa9t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = normalize_method(c.in);
        if (c.out) {
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(*got, *c.out);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().text(), "bad_request: bad method");
        }
    }
}

TEST(TargetLabels, NameTheComputerForDialogs) {
    const std::string long_name(60, 'n');
    const struct {
        ResolvedTarget target;
        int form;
        std::string label;
    } cases[] = {
        {{ResolvedTarget::this_computer, ""}, 0, "this Mac"},
        {{ResolvedTarget::this_computer, ""}, 1, "this PC"},
        {{ResolvedTarget::this_computer, ""}, this_platform_label_form, "this computer"},
        {{ResolvedTarget::named, "Office  Mac\n"}, 0, "Office Mac"},
        {{ResolvedTarget::named, "\u202Eevil\u200B"}, 0, "evil"},
        {{ResolvedTarget::named, long_name}, 0, std::string(47, 'n') + "\u2026"},
        {{ResolvedTarget::named, "\u200B \t"}, 0, "another of your devices"},
        // Blank-drawn names are no names: the braille blank, a Hangul filler, a variation selector.
        {{ResolvedTarget::named, "\u2800\u3164\uFE0F"}, 0, "another of your devices"},
        {{ResolvedTarget::named, "this\u2800Mac"}, 0, "thisMac"},
        {{ResolvedTarget::unnamed, "ignored"}, 0, "another of your devices"},
        // A device named like our own labels is not taken for this computer.
        {{ResolvedTarget::named, "This computer"},
         this_platform_label_form,
         "the device named \u201CThis computer\u201D"},
        {{ResolvedTarget::named, "this Mac "}, 1, "the device named \u201Cthis Mac\u201D"},
        {{ResolvedTarget::named, "Another of your devices"}, 0, "the device named \u201CAnother of your devices\u201D"},
        {{ResolvedTarget::named, "this computer 2"}, 0, "this computer 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.name);
        EXPECT_EQ(daemon_target_label(c.target, c.form), c.label);
    }
}

// ----- the confirmation's way through the main thread ---------------------------------------

// This thread plays the main thread: it opens the main queue and runs the default main context.
class ConfirmOnMainThread : public ::testing::Test {
protected:
    struct Shown {
        std::string title, message, action;
        bool on_main_thread = false;
        std::function<void(ConfirmAnswer)> done;
    };

    void SetUp() override { shell::detail::open_main_queue(); }
    void TearDown() override { shell::detail::close_main_queue(); }

    template <class Pred>
    bool spin_until(Pred done) {
        for (int i = 0; i < 2'000'000 && !done(); ++i) shell::detail::iterate_main_context(false);
        return done();
    }

    // Starts ask_confirm on the runtime; the answer lands in `*answer`: -1 while waiting, then 1
    // for yes, 0 for no, 2 for the error of a question that was not shown.
    std::shared_ptr<std::atomic<int>> ask(Runtime& rt, std::string title) {
        auto answer = std::make_shared<std::atomic<int>>(-1);
        rt.spawn(
            [](std::shared_ptr<std::atomic<int>> out, std::string t, ConfirmDialog& dialog) -> asio::awaitable<void> {
                auto yes = co_await ask_confirm(dialog, std::move(t), "Line one.\n\nLine two.", "Allow");
                if (!yes) {
                    EXPECT_EQ(yes.error().text(), testing::question_not_shown);
                    *out = 2;
                } else {
                    *out = *yes ? 1 : 0;
                }
            }(answer, std::move(title), dialog_));
        return answer;
    }

    std::vector<Shown> shown_;  // touched only on this (the main) thread
    // The application's dialog with only what presents it replaced.
    MainThreadConfirm dialog_{[this](const std::string& title, const std::string& message, const std::string& action,
                                     std::function<void(ConfirmAnswer)> done) {
        shown_.push_back({title, message, action, shell::on_main_thread(), std::move(done)});
    }};
};

TEST_F(ConfirmOnMainThread, TheActionButtonAloneSaysYes) {
    Runtime rt(2, 1);
    auto yes = ask(rt, "first");
    auto no = ask(rt, "second");
    ASSERT_TRUE(spin_until([&] { return shown_.size() == 2; }));
    for (const auto& s : shown_) {
        EXPECT_TRUE(s.on_main_thread);
        EXPECT_EQ(s.message, "Line one.\n\nLine two.");
        EXPECT_EQ(s.action, "Allow");
    }
    // Two dialogs at once, each answer to its own caller, in whichever order they are answered.
    auto& first = shown_[0].title == "first" ? shown_[0] : shown_[1];
    auto& second = shown_[0].title == "first" ? shown_[1] : shown_[0];
    second.done(ConfirmAnswer::declined);
    ASSERT_TRUE(spin_until([&] { return *no != -1; }));
    EXPECT_EQ(*yes, -1);
    first.done(ConfirmAnswer::accepted);
    first.done(ConfirmAnswer::declined);  // a second report changes nothing
    ASSERT_TRUE(spin_until([&] { return *yes != -1; }));
    EXPECT_EQ(*yes, 1);
    EXPECT_EQ(*no, 0);
}

TEST_F(ConfirmOnMainThread, ADialogGoneWithoutAnAnswerSaysNo) {
    Runtime rt(1, 1);
    auto answer = ask(rt, "t");
    ASSERT_TRUE(spin_until([&] { return shown_.size() == 1; }));
    shown_[0].done = nullptr;  // the dialog went away without reporting
    ASSERT_TRUE(spin_until([&] { return *answer != -1; }));
    EXPECT_EQ(*answer, 0);
}

TEST_F(ConfirmOnMainThread, AQuestionThatDoesNotFitIsAnErrorNotANo) {
    Runtime rt(1, 1);
    auto answer = ask(rt, "t");
    ASSERT_TRUE(spin_until([&] { return shown_.size() == 1; }));
    shown_[0].done(ConfirmAnswer::does_not_fit);
    ASSERT_TRUE(spin_until([&] { return *answer != -1; }));
    EXPECT_EQ(*answer, 2);
}

TEST_F(ConfirmOnMainThread, WithTheMainLoopGoneNothingIsShownAndTheAnswerIsNo) {
    shell::detail::close_main_queue();
    Runtime rt(1, 1);
    auto answer = ask(rt, "t");
    ASSERT_TRUE(spin_until([&] { return *answer != -1; }));
    EXPECT_EQ(*answer, 0);
    EXPECT_TRUE(shown_.empty());
}

TEST_F(ConfirmOnMainThread, AnAnswerAfterTheCallerLeftIsDiscarded) {
    std::shared_ptr<std::atomic<int>> answer;
    {
        Runtime rt(1, 1);
        answer = ask(rt, "t");
        ASSERT_TRUE(spin_until([&] { return shown_.size() == 1; }));
    }  // the runtime and the waiting task are gone; the dialog stays up
    shown_[0].done(ConfirmAnswer::accepted);
    for (int i = 0; i < 1000; ++i) shell::detail::iterate_main_context(false);
    EXPECT_EQ(*answer, -1);
}

TEST(ConfirmFake, AnswersInPlaceOfThePersonWithoutTheMainThread) {
    testing::FakeConfirm dialog([](const testing::FakeConfirm::Asked& a) {
        return a.action == "Allow" ? ConfirmAnswer::accepted : ConfirmAnswer::declined;
    });
    Runtime rt(1, 1);
    std::atomic<int> yes{-1}, no{-1};
    auto body = [&]() -> asio::awaitable<void> {
        const auto allowed = co_await ask_confirm(dialog, "T", "M", "Allow");
        const auto made = co_await ask_confirm(dialog, "T", "M", "Make a new key");
        yes = allowed.ok() && *allowed ? 1 : 0;
        no = made.ok() && *made ? 1 : 0;
    };
    ASSERT_TRUE(rt.spawn(body()).wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(yes, 1);
    EXPECT_EQ(no, 0);
    std::vector<std::string> asked;
    for (const auto& a : dialog.asked()) asked.push_back(a.title + "|" + a.message + "|" + a.action);
    EXPECT_EQ(asked, (std::vector<std::string>{"T|M|Allow", "T|M|Make a new key"}));
}

}  // namespace
}  // namespace vidovo
