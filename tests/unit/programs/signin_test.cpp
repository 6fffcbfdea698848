// Signing in through the `zv` tool: the rules of the typed address and code, the reading of the
// tool's event lines, and whole sign-ins played by the stand-in tool (tests/standins/zv), which
// logs its arguments, what reached its standard input and whether ZV_JOIN_CODE reached it.
#include "programs/signin.hpp"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/hooks.hpp"
#include "core/core.hpp"
#include "core/registries.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

namespace fs = std::filesystem;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

// ----- the rules ---------------------------------------------------------------------------

TEST(SigninEmail, CleansAcceptedAddresses) {
    const std::pair<const char*, const char*> accepted[] = {
        {"  Ana.Horvat@Example.COM \t", "ana.horvat@example.com"},
        {"ana.@example.com", "ana.@example.com"},  // a local part may end with a dot
        {"ana+zv@example.com", "ana+zv@example.com"},
        {"ana@-example.com", "ana@-example.com"},  // a domain may begin with a hyphen
        {"ana@example..com", "ana@example..com"},
        {"\u212Aata@example.com", "kata@example.com"},  // the Kelvin sign lower-cases to ASCII k
        {"\u3000ana@example.com\u00A0", "ana@example.com"},
    };
    for (const auto& [typed, cleaned] : accepted) {
        auto address = clean_signin_email(typed);
        ASSERT_TRUE(address) << typed;
        EXPECT_EQ(*address, cleaned);
    }
}

TEST(SigninEmail, RefusesEverythingElseWithOneMessage) {
    const std::string refused[] = {
        "ana@examplecom",
        "@example.com",
        "ana@",
        "ana@.example.com",
        "ana@example.com.",
        "-ana@example.com",
        "--help@example.com",
        "ana@exa@mple.com",
        "an a@example.com",
        "ana@exämple.com",
        "\u0130na@example.com",  // full lower-casing keeps the dot above: not ASCII
        std::string(65, 'a') + "@example.com",
        "ana@" + std::string(252, 'e') + ".com",
        "ana\"@example.com",
        "ana(x)@example.com",
        "a,b@example.com",
        "a:b@example.com",
        "a;b@example.com",
        "<ana@example.com>",
        "a[b]@example.com",
        "a\\b@example.com",
        "a`b@example.com",
        "a'b@example.com",
        "ana@example.com\x01",
        "",
    };
    for (const auto& typed : refused) {
        auto address = clean_signin_email(typed);
        ASSERT_FALSE(address) << typed;
        EXPECT_EQ(address.error().text(), "bad_email: that does not look like an email address");
    }
    EXPECT_TRUE(clean_signin_email(std::string(64, 'a') + "@" + std::string(251, 'e') + ".com"));
}

TEST(SigninCode, KeepsSixDigitsOnly) {
    const std::pair<std::string, std::string> accepted[] = {
        {"123456", "123456"},
        {"12 34-56", "123456"},
        {"123-456", "123456"},
        {"\u00A0123\u2003456\n", "123456"},
        {std::string(58, ' ') + "123456", "123456"},  // 64 bytes
    };
    for (const auto& [typed, digits] : accepted) {
        auto code = clean_signin_code(typed);
        ASSERT_TRUE(code) << typed;
        EXPECT_EQ(*code, digits);
    }
    const std::string refused[] = {
        "12345", "1234567", "12345a", std::string(59, ' ') + "123456", "12345\u0666", "", "12_3456",
    };
    for (const auto& typed : refused) {
        auto code = clean_signin_code(typed);
        ASSERT_FALSE(code) << typed;
        EXPECT_EQ(code.error().text(), "bad_code: the code is 6 digits");
    }
}

TEST(SigninFailure, FirstMatchingRuleNamesTheKind) {
    const std::pair<const char*, const char*> cases[] = {
        {"Cannot reach the account service", "unreachable"},
        {"The phone did not finish the sign-in", "unreachable"},
        {"Sign-in did not finish", "unreachable"},
        {"We are limiting requests and cannot reach the service", "unreachable"},  // rule 1 before rule 3
        {"ZV is NOT SET UP on this computer", "not_set_up"},
        {"rate limiting, try later", "busy"},
        {"You typed a wrong code TOO MANY TIMES.", "too_many_codes"},
        {"The code has expired", "expired"},
        {"This computer was removed from the account", "removed"},
        {"The answer does not verify", "untrusted"},
        {"The account key could not be verified", "untrusted"},
        {"something else", "failed"},
        {"", "failed"},
    };
    for (const auto& [message, kind] : cases) EXPECT_EQ(classify_signin_failure(message), kind) << message;
}

TEST(SigninLine, ReadsTheSevenEventsAndIgnoresTheRest) {
    const std::pair<const char*, json> cases[] = {
        {R"({"event":"code_needed","extra":1})", {{"event", "code_needed"}}},
        {"  {\"event\":\"signed_in\"}\u00A0", {{"event", "signed_in"}}},
        {R"({"event":"waiting_for_approval"})", {{"event", "waiting_for_approval"}}},
        {R"({"event":"approved"})", {{"event", "approved"}}},
        {R"({"event":"expired"})", {{"event", "expired"}}},
        {R"({"event":"code_rejected","tries_left":25})", {{"event", "code_rejected"}, {"tries_left", 10}}},
        {R"({"event":"code_rejected","tries_left":4})", {{"event", "code_rejected"}, {"tries_left", 4}}},
        {R"({"event":"code_rejected","tries_left":-1})", {{"event", "code_rejected"}, {"tries_left", 0}}},
        {R"({"event":"code_rejected","tries_left":2.5})", {{"event", "code_rejected"}, {"tries_left", 0}}},
        {R"({"event":"code_rejected","tries_left":"3"})", {{"event", "code_rejected"}, {"tries_left", 0}}},
        {R"({"event":"code_rejected"})", {{"event", "code_rejected"}, {"tries_left", 0}}},
        {R"({"event":"failed","message":"Code EXPIRED"})", {{"event", "failed"}, {"kind", "expired"}}},
        {R"({"event":"failed","message":7})", {{"event", "failed"}, {"kind", "failed"}}},
        {R"({"event":"failed"})", {{"event", "failed"}, {"kind", "failed"}}},
    };
    for (const auto& [line, event] : cases) {
        auto read = signin_event_of_line(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(json(*read), event) << line;
        EXPECT_EQ(read->begin().key(), "event");
    }
    for (const char* noise :
         {"", "Sending a code to ana@example.com", R"(["event","signed_in"])", R"({"event":"Signed_in"})",
          R"({"event":1})", R"({"kind":"signed_in"})", R"({"event":"signed_in"} trailing)"})
        EXPECT_FALSE(signin_event_of_line(noise)) << noise;
}

// ----- whole sign-ins with the stand-in tool -----------------------------------------------

// Collects the events of one channel and lets a test wait for them.
class Events {
public:
    SigninEventSink sink() {
        return [this](nlohmann::ordered_json event) {
            // Notified under the lock: a test that sees the event may end at once, and its sink with it.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            cv_.notify_all();
        };
    }
    // Waits (at most leaf_test::hang_limit) until `count` events arrived; answers all that did.
    std::vector<json> wait(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, leaf_test::hang_limit, [&] { return events_.size() >= count; });
        return events_;
    }
    std::vector<json> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<json> events_;
};

const json code_needed = {{"event", "code_needed"}};
const json signed_in = {{"event", "signed_in"}};
const json stopped = {{"event", "failed"}, {"kind", "stopped"}};

CoreOptions core_options(unsigned workers) {
    CoreOptions options;
    options.args = {"ri-vidovo"};
    options.workers = workers;
    return options;
}

// True when no process of this pid exists any more, not even one waiting to be reaped.
class Signin : public ::testing::Test {
protected:
    void SetUp() override {
        timings_.signed_in_window = 300ms;
        timings_.exit_wait = 300ms;
    }
    void TearDown() override {
        if (auto left = take_signin()) {
            left->cancel.cancel();
            left->task.wait_for(5s);
        }
    }

    // A sink for one sign-in. It lives until the sign-in a test leaves running has ended (TearDown),
    // so that sign-in never calls a sink that has gone.
    Events& sink() { return sinks_.emplace_back(); }

    // The stand-in plays `steps`, one per line.
    void script(const std::string& steps) {
        scenario_.emplace("ZV_STANDIN_SIGNIN", tmp.write("signin.txt", steps).string());
    }

    Status start(Events& events, std::string_view email = "ana@example.com") {
        return login_start(runtime, timings_, tool, email, events.sink());
    }

    // The handle of the reader task in the slot (the slot only hands out what it takes).
    TaskHandle running_task() {
        auto signin = take_signin();
        if (!signin) throw std::runtime_error("no sign-in in the slot");
        TaskHandle task = signin->task;
        (void)put_signin(std::move(*signin));
        return task;
    }
    // Starts a sign-in that asks for a code and then waits for ever; answers once the page heard it.
    TaskHandle start_waiting(Events& events) {
        script("say {\"event\":\"code_needed\"}\nhang\n");
        if (!start(events)) throw std::runtime_error("the sign-in did not start");
        events.wait(1);
        return running_task();
    }
    void wait_for_end() { ASSERT_TRUE(running_task().wait_for(leaf_test::hang_limit)); }

    std::string log() { return leaf_test::read_file(log_path); }
    // The process ids of the tool's runs, in order.
    std::vector<pid_t> pids() {
        std::vector<pid_t> found;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("pid ", 0) == 0) found.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
        return found;
    }
    // The lines the tool logged for what reached its standard input.
    std::vector<std::string> stdin_lines() {
        std::vector<std::string> found;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("stdin", 0) == 0) found.push_back(line);
        return found;
    }

    TempDir tmp;
    fs::path log_path = tmp.path() / "zv.log";
    ScopedEnv log_env{"ZV_STANDIN_LOG", log_path.string()};
    ScopedEnv join_code{"ZV_JOIN_CODE", "zvj3.secret-code-must-not-leak"};
    std::optional<ScopedEnv> scenario_;
    std::optional<ZvCli> tool = ZvCli{leaf_test::standin_zv(), false};
    std::list<Events> sinks_;  // declared before the runtime, so they outlive every task it holds
    Runtime runtime{2};

    SigninTimings timings_;
};

TEST_F(Signin, CodesReachTheToolAndItsVerdictsTheChannel) {
    Events& events = sink();
    ASSERT_TRUE(start(events, "  Ana@Example.com "));
    ASSERT_EQ(events.wait(1), std::vector<json>{code_needed});

    ASSERT_TRUE(login_code("111111"));
    EXPECT_EQ(events.wait(2).back(), (json{{"event", "code_rejected"}, {"tries_left", 2}}));
    ASSERT_TRUE(login_code("123 456"));
    EXPECT_EQ(events.wait(3).back(), signed_in);
    wait_for_end();

    // The output ended after signed in: nothing more is said.
    EXPECT_EQ(events.all().size(), 3u);
    EXPECT_NE(log().find("args\taccount\tsignin\t--email=ana@example.com\t--json\njoin_code unset\n"),
              std::string::npos)
        << log();
    EXPECT_EQ(stdin_lines(), (std::vector<std::string>{"stdin 111111", "stdin 123456"}));
    EXPECT_EQ(login_code("123456").error().text(), "no_signin: the sign-in has ended");
}

TEST_F(Signin, ACodeWithoutASignInAndABadCodeAreRefused) {
    EXPECT_EQ(login_code("123456").error().text(), "no_signin: there is no sign-in waiting for a code");
    Events& events = sink();
    script("say {\"event\":\"code_needed\"}\ncode\nsay {\"event\":\"code_needed\"}\nhang\n");
    ASSERT_TRUE(start(events));
    events.wait(1);
    EXPECT_EQ(login_code("12345").error().text(), "bad_code: the code is 6 digits");
    // The bad code left the sign-in alone: the next good one still reaches the tool.
    ASSERT_TRUE(login_code("654321"));
    EXPECT_EQ(events.wait(2).size(), 2u);
    EXPECT_EQ(stdin_lines(), std::vector<std::string>{"stdin 654321"});
}

TEST_F(Signin, ATerminalEventIsForwardedAndTheToolGetsItsTimeToExit) {
    Events& events = sink();
    script(
        "say Sending a code\n"
        "say {\"event\":\"code_needed\"}\n"
        "say {\"event\":\"code_rejected\",\"tries_left\":25}\n"
        "say not json {\n"
        "say {\"event\":\"failed\",\"message\":\"Wrong code TOO MANY TIMES\"}\n"
        "hang\n");
    ASSERT_TRUE(start(events));
    wait_for_end();
    EXPECT_EQ(events.all(), (std::vector<json>{code_needed,
                                               {{"event", "code_rejected"}, {"tries_left", 10}},
                                               {{"event", "failed"}, {"kind", "too_many_codes"}}}));
    // It did not exit within its time, so it was killed.
    EXPECT_TRUE(leaf_test::process_gone(pids().at(0)));
}

TEST_F(Signin, AfterSignedInOnlySignedInIsSaid) {
    // The approved line ends it at once; the silence after signed in ends it after the window.
    for (const char* tail :
         {"say {\"event\":\"waiting_for_approval\"}\nsay {\"event\":\"approved\"}\nhang\n", "hang\n"}) {
        Events& events = sink();
        fs::remove(log_path);
        script(std::string("say {\"event\":\"signed_in\"}\n") + tail);
        ASSERT_TRUE(start(events));
        wait_for_end();
        EXPECT_EQ(events.all(), std::vector<json>{signed_in}) << tail;
        EXPECT_TRUE(leaf_test::process_gone(pids().at(0))) << tail;
        login_cancel();
    }
}

TEST_F(Signin, OutputThatEndsWithoutAnOutcomeSaysStopped) {
    const std::pair<std::string, std::vector<json>> cases[] = {
        {"say {\"event\":\"code_needed\"}\nexit 0\n", {code_needed, stopped}},
        {"say {\"event\":\"code_needed\"}\nexit 4\n", {code_needed, stopped}},
        {"exit 0\n", {stopped}},
        // The cap on the output counts as its end: the line after the long one is never read.
        {"long 1100000\nsay {\"event\":\"signed_in\"}\n", {stopped}},
        // A line that is not UTF-8 ends the reading as well.
        {"say \xff\xfe\nsay {\"event\":\"signed_in\"}\n", {stopped}},
        {"say {\"event\":\"signed_in\"}\nexit 0\n", {signed_in}},
    };
    for (const auto& [steps, expected] : cases) {
        Events& events = sink();
        script(steps);
        ASSERT_TRUE(start(events));
        wait_for_end();
        EXPECT_EQ(events.all(), expected) << steps.substr(0, 40);
        login_cancel();
    }
}

// A tool that never ends (waiting for a code nobody types, or stuck) is killed and reaped at the
// sign-in's time limit, and the page hears that it stopped.
TEST_F(Signin, AToolThatNeverEndsIsStoppedAtTheLimit) {
    EXPECT_EQ(SigninTimings{}.run_limit, std::chrono::minutes(15)) << "the application's limit";
    script("say {\"event\":\"code_needed\"}\nhang\n");
    Events* events = nullptr;
    std::optional<TaskHandle> task;
    const auto asked = leaf_test::limit_once_started(500ms, [&](std::chrono::milliseconds limit) {
        timings_.run_limit = limit;
        fs::remove(log_path);
        events = &sink();
        if (!start(*events)) throw std::runtime_error("the sign-in did not start");
        task = running_task();
        // A sign-in still running long after its limit is the fault itself: looked at below.
        if (!task->wait_for(limit + leaf_test::hang_limit)) return true;
        const auto heard = events->all();
        return !heard.empty() && heard.front() == code_needed;
    });
    ASSERT_TRUE(asked) << "the tool never asked for a code before its limit";
    ASSERT_TRUE(task->done()) << "the sign-in outlived its limit";
    EXPECT_EQ(events->all(), (std::vector<json>{code_needed, stopped}));
    EXPECT_TRUE(leaf_test::process_gone(pids().at(0)));
}

TEST_F(Signin, CancelKillsTheToolWithoutAMessage) {
    Events& events = sink();
    const TaskHandle task = start_waiting(events);
    login_cancel();
    ASSERT_TRUE(task.wait_for(leaf_test::hang_limit));
    EXPECT_TRUE(leaf_test::process_gone(pids().at(0)));
    EXPECT_EQ(events.all(), std::vector<json>{code_needed});
    EXPECT_EQ(login_code("123456").error().text(), "no_signin: there is no sign-in waiting for a code");
}

TEST_F(Signin, ASecondStartEndsTheFirst) {
    Events& first = sink();
    Events& second = sink();
    const TaskHandle first_task = start_waiting(first);

    scenario_.reset();  // the default: a code, then signed in
    ASSERT_TRUE(start(second, "bo@example.com"));
    ASSERT_TRUE(first_task.wait_for(leaf_test::hang_limit));
    EXPECT_TRUE(leaf_test::process_gone(pids().at(0)));
    EXPECT_EQ(second.wait(1), std::vector<json>{code_needed});
    ASSERT_TRUE(login_code("123456"));
    EXPECT_EQ(second.wait(2).back(), signed_in);
    EXPECT_EQ(first.all(), std::vector<json>{code_needed});
}

TEST_F(Signin, RefusedStartsLeaveTheRunningSignInAlone) {
    Events& events = sink();
    Events& other = sink();
    script("say {\"event\":\"code_needed\"}\ncode\nsay {\"event\":\"expired\"}\n");
    ASSERT_TRUE(start(events));
    events.wait(1);

    EXPECT_EQ(start(other, "not an address").error().text(), "bad_email: that does not look like an email address");
    EXPECT_EQ(
        login_start(runtime, timings_, std::nullopt, "ana@example.com", other.sink()).error().text(),
        "not_found: the zv command line tool is not bundled with this build and is not installed on this machine.");
    ASSERT_TRUE(login_code("123456"));
    EXPECT_EQ(events.wait(2).back(), (json{{"event", "expired"}}));
    EXPECT_TRUE(other.all().empty());
    EXPECT_EQ(pids().size(), 1u);
}

TEST_F(Signin, AToolThatCannotStartIsASpawnError) {
    Events& events = sink();
    tool = ZvCli{tmp.write("zv", "not a program", fs::perms(0644)), false};
    auto started = start(events);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, "spawn");
    EXPECT_FALSE(take_signin());
}

TEST_F(Signin, TheExitPathEndsARunningSignInWithinItsWait) {
    Events& events = sink();
    const TaskHandle task = start_waiting(events);

    EXPECT_EQ(Timings{}.signin_wait, 2s) << "the application's wait";
    Core core(core_options(1));
    // The kill is at once; the wait then ends when the reader has reaped the tool, which a loaded
    // machine may take longer than the application's wait to get to.
    core.state.timings.signin_wait = leaf_test::hang_limit;
    testing::FakeApp app;
    on_run_event(core, app, shell::RunEvent::exit);
    EXPECT_TRUE(task.done());
    EXPECT_TRUE(leaf_test::process_gone(pids().at(0)));
    EXPECT_FALSE(take_signin());
    EXPECT_EQ(events.all(), std::vector<json>{code_needed});
}

// The commands as the page calls them, with the tool found where a user installs it.
TEST_F(Signin, TheCommandsReachTheSignIn) {
    TempDir home;
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(leaf_test::standin_zv(), home.path() / ".local/bin/zv");
    ScopedEnv home_env("HOME", home.path().string());

    Core core(core_options(2));
    core.state.timings.signin = timings_;
    auto call = [&](const char* command, json args) {
        testing::Call c(command, std::move(args));
        EXPECT_TRUE(invoke_handler(core, c.invoke));
        EXPECT_TRUE(c.resolver->wait());
        return c;
    };

    auto started = call("login_start", {{"email", "ana@example.com"}, {"onEvent", "__CHANNEL__:4"}});
    EXPECT_EQ(started.resolver->value(), json(nullptr)) << started.resolver->error().value_or("");
    auto channel = started.channels->at(4);
    leaf_test::wait_until([&] { return !channel->messages().empty(); });
    EXPECT_EQ(channel->messages(), std::vector<json>{code_needed});

    EXPECT_EQ(call("login_code", {{"code", "12345"}}).resolver->error(), "bad_code: the code is 6 digits");
    EXPECT_EQ(call("login_code", {{"code", "123-456"}}).resolver->value(), json(nullptr));
    EXPECT_EQ(call("login_cancel", json::object()).resolver->value(), json(nullptr));
    EXPECT_EQ(call("login_code", {{"code", "123456"}}).resolver->error(),
              "no_signin: there is no sign-in waiting for a code");
    EXPECT_EQ(call("login_start", {{"email", "x"}, {"onEvent", "__CHANNEL__:5"}}).resolver->error(),
              "bad_email: that does not look like an email address");
}

}  // namespace
}  // namespace vidovo
