// The Tailscale tool: where it is looked for, and what RI Vidovo makes of `tailscale status --json`
// as the stand-in tool prints it (tests/standins/tailscale).
#include "programs/tailscale.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "support/client_support.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

using client_test::run_on_pool;

using leaf_test::source_dir;

// Tests use this path twice, to start the tool and as the expected "binary" text in the answer, so
// both sides of a comparison must come from this one function.
fs::path standin_tailscale() { return source_dir() / "tests/standins/tailscale"; }

// Runs the stand-in with a scripted answer to `status` and keeps the log of its runs.
class TailscaleStandin : public ::testing::Test {
protected:
    // Has to stay the first member: members are built in the order they are declared, and the
    // paths and environment values below are all made from it.
    TempDir tmp;
    fs::path scenario = tmp.path() / "scenario.json";
    // Receives one JSON object per run of the tool, one to a line; the tests read its "argv" and
    // "pid". The file is absent until the tool has run.
    fs::path log = tmp.path() / "runs.jsonl";
    ScopedEnv scenario_env{"ZV_STANDIN_TAILSCALE_SCENARIO", scenario.string()};
    ScopedEnv log_env{"ZV_STANDIN_TAILSCALE_LOG", log.string()};
    // The stand-in is a Python program, which a loaded machine took seconds to start: a test that
    // reads its answer waits for it, and one that tests the limit sets its own.
    TailscaleTimings timings{.status_limit = leaf_test::hang_limit};

    // Sets the scripted answer, then runs the tool once and waits for the result. The stream is a
    // temporary, closed at the end of its own statement, so the whole scenario is on disk before
    // the tool starts. Opening it again empties the old text, which lets a test call this in a
    // loop.
    Result<TailscaleStatus> status_for(const json& behaviour) {
        std::ofstream(scenario) << json{{"status", behaviour}}.dump();
        // `timings` is read at each call, so a test can change the limit between two calls.
        return run_on_pool(read_tailscale_status(standin_tailscale().string(), timings));
    }
    // The answer of a status that prints `answer`.
    Result<TailscaleStatus> status_printing(const json& answer) { return status_for({{"json", answer}}); }

    // Folds both outcomes into one string, so a single comparison checks that a call failed and
    // with which text. The marker in parentheses stands for an answer where an error was expected.
    std::string error_for(const json& behaviour) {
        auto status = status_for(behaviour);
        return status ? "(success)" : status.error().text();
    }

    // Without a log file the stream fails to open and the loop never starts, so an empty result
    // means the tool never got as far as logging. The test with the hanging tool relies on that. A
    // line that is not complete JSON makes the parser throw and fails the test.
    std::vector<json> runs() {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
};

// The own device is called "workstation" and would sort last, so finding it in front shows that it
// is placed there and not sorted there. The others follow by lower-cased name, with "alice" ahead
// of "Alice" as a tie.
TEST_F(TailscaleStandin, AFullAnswerBecomesTheOwnDevicesWithThisComputerFirst) {
    const auto fixture = json::parse(leaf_test::read_file(source_dir() / "tests/unit/fixtures/tailscale_status.json"));
    const auto status = status_printing(fixture);
    ASSERT_TRUE(status) << status.error().text();
    // An ordered object keeps its keys as written, whereas plain json sorts them, so comparing the
    // dumps below also fixes the order of the members. The tool's path is pasted into the text
    // without escaping, so a checkout path holding a quote or a backslash would not parse here.
    const auto expected = nlohmann::ordered_json::parse(R"({
        "backend_state": "Running",
        "binary": ")" + standin_tailscale().string() + R"(",
        "devices": [
            {"name":"workstation","host_name":"Workstation","ip":"100.101.102.103","os":"linux","online":true,
             "connection":"local","is_self":true,"last_seen":null},
            {"name":"alice","host_name":"Alice-PC","ip":null,"os":"macos","online":false,
             "connection":"offline","is_self":false,"last_seen":"2024-04-30T08:00:00Z"},
            {"name":"Alice","host_name":"Alice-tablet","ip":"100.101.102.108","os":"macos","online":true,
             "connection":"peer-relay","is_self":false,"last_seen":null},
            {"name":"bob","host_name":"bob","ip":"100.101.102.105","os":"windows","online":true,
             "connection":"relay","is_self":false,"last_seen":null},
            {"name":"nodns","host_name":"nodns","ip":null,"os":"linux","online":false,
             "connection":"offline","is_self":false,"last_seen":null},
            {"name":"office-mac","host_name":"office-mac-host","ip":"100.101.102.104","os":"macos","online":true,
             "connection":"direct","is_self":false,"last_seen":"2024-05-01T09:59:00Z"}
        ]})");
    // Indented dumps put each member on its own line, which lets a failed comparison point at the
    // member that differs.
    EXPECT_EQ(tailscale_status_json(*status).dump(2), expected.dump(2));

    // One question must cost one run of the program, and the arguments are compared without the
    // program name.
    const auto ran = runs();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0]["argv"], json::array({"status", "--json"}));
}

// One peer's fields, read from an answer that holds only that peer.
TEST_F(TailscaleStandin, PeerFieldsFollowTheirRules) {
    // What a peer with only a host name "h" is; each case names the fields that differ from it.
    const auto plain = nlohmann::ordered_json::parse(
        R"({"name":"h","host_name":"h","ip":null,"os":"linux","online":false,"connection":"offline",)"
        R"("is_self":false,"last_seen":null})");
    // `peer` is the JSON text of one peer as the tool prints it. `differs` is an object holding
    // just the members that depart from `plain`, so "{}" says that the peer comes out exactly like
    // a bare host name.
    struct Case {
        const char* peer;
        const char* differs;
    };
    const std::vector<Case> cases = {
        // the short name: the first DNS label, else the host name
        {R"({"DNSName":"office-mac.tail.ts.net.","HostName":"h"})", R"({"name":"office-mac"})"},
        {R"({"DNSName":"nodots","HostName":"h"})", R"({"name":"nodots"})"},
        {R"({"DNSName":".starts.with.dot","HostName":"h"})", "{}"},
        {R"({"DNSName":5,"HostName":7})", R"({"name":"","host_name":""})"},
        // addresses: the first strict dotted IPv4 text
        {R"({"HostName":"h","TailscaleIPs":["fd7a:115c:a1e0::9","100.64.0.9"]})", R"({"ip":"100.64.0.9"})"},
        {R"({"HostName":"h","TailscaleIPs":[100,"100.064.0.9","100.64.0","::ffff:100.64.0.1"," 100.64.0.1",)"
         R"("100.64.0.10"]})",
         R"({"ip":"100.64.0.10"})"},
        {R"({"HostName":"h","TailscaleIPs":["fd7a:115c:a1e0::9"]})", "{}"},
        {R"({"HostName":"h","TailscaleIPs":"100.64.0.9"})", "{}"},
        // systems
        {R"({"HostName":"h","OS":"iOS"})", R"({"os":"macos"})"},
        {R"({"HostName":"h","OS":"Darwin"})", R"({"os":"macos"})"},
        {R"({"HostName":"h","OS":"WINDOWS"})", R"({"os":"windows"})"},
        {R"({"HostName":"h","OS":"android"})", "{}"},
        {R"({"HostName":"h","OS":"freebsd"})", "{}"},
        // how it is reached: the first rule that holds
        {R"({"HostName":"h","Online":false,"CurAddr":"1.2.3.4:41641"})", "{}"},
        {R"({"HostName":"h","Online":true,"CurAddr":"1.2.3.4:41641","PeerRelay":"p","Relay":"r"})",
         R"({"online":true,"connection":"direct"})"},
        {R"({"HostName":"h","Online":true,"CurAddr":"","PeerRelay":"p","Relay":"r"})",
         R"({"online":true,"connection":"peer-relay"})"},
        {R"({"HostName":"h","Online":true,"PeerRelay":"","Relay":"r"})", R"({"online":true,"connection":"relay"})"},
        {R"({"HostName":"h","Online":true,"CurAddr":1,"Relay":""})", R"({"online":true,"connection":"unknown"})"},
        {R"({"HostName":"h","Online":"true","CurAddr":"1.2.3.4:41641"})", "{}"},
        // last seen: Go's zero time means never
        {R"({"HostName":"h","LastSeen":"0001-01-01T00:00:00Z"})", "{}"},
        {R"({"HostName":"h","LastSeen":"2024-01-02T03:04:05Z"})", R"({"last_seen":"2024-01-02T03:04:05Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        // The answer has no "Self", so the peer is the only device and no owner is known, which
        // keeps a peer without a "UserID" from being filtered out.
        const auto status = status_printing({{"BackendState", "Running"}, {"Peer", {{"k", json::parse(c.peer)}}}});
        ASSERT_TRUE(status) << status.error().text();
        const auto written = tailscale_status_json(*status);
        // The size is asserted before element 0 is read; an empty list would otherwise be indexed
        // out of range.
        ASSERT_EQ(written["devices"].size(), 1u);
        auto expected = plain;
        const auto differs = nlohmann::ordered_json::parse(c.differs);
        // Assigning to a key that exists keeps its position, so the expected text stays in the
        // written order. For {"online":true,"connection":"direct"} two values change in place; a
        // key unknown to `plain` would be added at the end and fail the comparison.
        for (const auto& [key, value] : differs.items()) expected[key] = value;
        EXPECT_EQ(written["devices"][0].dump(), expected.dump());
    }
}

// Which peers stay: untagged ones of the owner, every user's when the owner is unknown.
TEST_F(TailscaleStandin, OnlyTheOwnersUntaggedPeersStay) {
    // Each entry differs from "a-mine" in one respect. The tagged peer belongs to user 42 and
    // still appears in no expected list, while an empty tag list counts as untagged. The last
    // entry is not an object: it has no user, so it drops out for a known owner, and otherwise
    // shows up as a device with an empty name.
    const json peers = {
        {"a-mine", {{"HostName", "mine"}, {"UserID", 42}}},
        {"b-other", {{"HostName", "other"}, {"UserID", 99}}},
        {"c-nouser", {{"HostName", "nouser"}}},
        {"d-tagged", {{"HostName", "tagged"}, {"UserID", 42}, {"Tags", {"tag:server"}}}},
        {"e-emptytags", {{"HostName", "emptytags"}, {"UserID", 42}, {"Tags", json::array()}}},
        {"f-notobject", "just text"},
    };
    struct Case {
        json self_user;  // null: no "UserID" key
        std::vector<std::string> names;
    };
    // Only a usable integer names an owner. A missing key, 0, the text "42", the floating-point
    // 42.0 and 9223372036854775808, which is one above the largest signed 64-bit number, all count
    // as unknown and let every untagged peer through. With 99 the single match is "other".
    const std::vector<Case> cases = {
        {42, {"emptytags", "mine"}},
        {nullptr, {"", "emptytags", "mine", "nouser", "other"}},
        {0, {"", "emptytags", "mine", "nouser", "other"}},
        {"42", {"", "emptytags", "mine", "nouser", "other"}},
        {42.0, {"", "emptytags", "mine", "nouser", "other"}},
        {json::parse("9223372036854775808"), {"", "emptytags", "mine", "nouser", "other"}},
        {99, {"other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self_user.dump());
        // "zz-self" would sort behind every peer, so the check on the first device below cannot
        // pass by sorting alone.
        json self = {{"HostName", "zz-self"}};
        // Null in the table leaves the key out altogether; it is not sent as a null value.
        if (!c.self_user.is_null()) self["UserID"] = c.self_user;
        const auto status = status_printing({{"Self", self}, {"Peer", peers}});
        ASSERT_TRUE(status) << status.error().text();
        ASSERT_FALSE(status->devices.empty());
        EXPECT_TRUE(status->devices[0].is_self);
        EXPECT_EQ(status->devices[0].name, "zz-self");
        std::vector<std::string> names;
        // Starts at 1 because device 0 is this computer, checked just above.
        for (std::size_t i = 1; i < status->devices.size(); ++i) names.push_back(status->devices[i].name);
        EXPECT_EQ(names, c.names);
    }
}

// A json object iterates in key order, so the peers arrive as k1 to k7. Lower-cased, k2 and k3 are
// both "alice" and must stay in that order, as must k1 and k7 for "bob", and k4 and k6 for the
// names with a ring. "ali" comes before "alice" because it is a prefix of it, and "zzz" leads as
// this computer.
TEST_F(TailscaleStandin, PeersSortByLowerCaseNameKeepingKeyOrderForEqualNames) {
    const auto status = status_printing({
        {"Self", {{"HostName", "zzz"}}},
        {"Peer",
         {{"k1", {{"HostName", "bob"}}},
          {"k2", {{"HostName", "alice"}}},
          {"k3", {{"HostName", "Alice"}}},
          {"k4", {{"HostName", "Ålice"}}},
          {"k5", {{"HostName", "ali"}}},
          {"k6", {{"HostName", "ÅLICE"}}},
          {"k7", {{"HostName", "Bob"}}}}},
    });
    ASSERT_TRUE(status) << status.error().text();
    std::vector<std::string> names;
    for (const auto& d : status->devices) names.push_back(d.name);
    // "å" lower-cases to U+00E5, whose UTF-8 sorts after every ASCII letter.
    EXPECT_EQ(names, (std::vector<std::string>{"zzz", "ali", "alice", "Alice", "bob", "Bob", "Ålice", "ÅLICE"}));
}

TEST_F(TailscaleStandin, BackendStateDecidesBetweenAnswerAndStopped) {
    struct Case {
        json answer;
        std::string outcome;  // "ok" or the error text
    };
    // The state is compared exactly, so lower-case "running" is reported as stopped. A state that
    // is absent, empty or not a string says nothing and does not block the answer. "NeedsLogin"
    // fails even though the answer also holds a usable "Self".
    const std::vector<Case> cases = {
        {{{"BackendState", "Running"}}, "ok"},
        {json::object(), "ok"},
        {{{"BackendState", ""}}, "ok"},
        {{{"BackendState", 3}}, "ok"},
        {{{"BackendState", "Stopped"}}, "tailscale_stopped: Tailscale is Stopped. Open Tailscale and sign in."},
        {{{"BackendState", "NeedsLogin"}, {"Self", {{"HostName", "me"}}}},
         "tailscale_stopped: Tailscale is NeedsLogin. Open Tailscale and sign in."},
        {{{"BackendState", "running"}}, "tailscale_stopped: Tailscale is running. Open Tailscale and sign in."},
        // JSON that is not an object: nothing to read, and no state to complain about
        {json::array({1, 2}), "ok"},
        {json(17), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        const auto status = status_printing(c.answer);
        EXPECT_EQ(status ? "ok" : status.error().text(), c.outcome);
        // The first half guards the second: a failed result has no status to look into, and its
        // text was already compared above.
        if (status && !c.answer.is_object()) {
            EXPECT_EQ(status->backend_state, "");
            EXPECT_TRUE(status->devices.empty());
        }
    }
}

TEST_F(TailscaleStandin, OnlyTheOutputDecidesNotTheExitStatus) {
    struct Case {
        json behaviour;
        std::string outcome;
    };
    // Exit status 1 with readable JSON succeeds, and exit status 0 without it fails. The output
    // must be exactly one JSON value: blank space around it is fine, but a second value or
    // trailing text is not. The error carries what the tool wrote to standard error, trimmed of
    // Unicode spaces too, and nothing follows the prefix when that is blank. The 200 nested arrays
    // are well-formed JSON, so that row shows that nesting has a limit.
    const std::vector<Case> cases = {
        {{{"json", {{"BackendState", "Running"}}}, {"exit", 1}}, "ok"},
        {{{"stdout", "not json"}, {"stderr", "  oops, no daemon \n"}, {"exit", 0}}, "tailscale_error: oops, no daemon"},
        {{{"fail", "not logged in"}}, "tailscale_error: not logged in"},
        {{{"stdout", "{\"BackendState\": \"Running\""}}, "tailscale_error: "},
        {{{"stdout", "{} {}"}, {"stderr", "two"}}, "tailscale_error: two"},
        {{{"stdout", "{} trailing"}, {"stderr", "three"}}, "tailscale_error: three"},
        {{{"stdout", ""}, {"stderr", "\n"}}, "tailscale_error: "},
        {{{"stdout", "x"}, {"stderr", "\u00a0\u3000 no daemon\u2028\n"}}, "tailscale_error: no daemon"},
        {{{"stdout", std::string(200, '[') + std::string(200, ']')}, {"stderr", "deep"}}, "tailscale_error: deep"},
        {{{"stdout", " \n{\"BackendState\":\"Running\"}\n\n"}}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour.dump());
        // The table says "ok" where error_for() gives its own marker for success, so the one is
        // translated into the other.
        EXPECT_EQ(error_for(c.behaviour), c.outcome == "ok" ? "(success)" : c.outcome);
    }
}

// A limit that runs out before the interpreter has started would prove nothing about ending a
// running tool. The callback therefore reports whether the tool had logged its start, and the
// checks after it count only if it had.
TEST_F(TailscaleStandin, AHangingToolIsKilledAtTheLimit) {
    std::string text;
    std::vector<json> ran;
    const auto started = leaf_test::limit_once_started(300ms, [&](std::chrono::milliseconds limit) {
        // A line left from an earlier attempt would pass for a start in this one and would spoil
        // the count of runs below. Removing a file that does not exist is no error.
        fs::remove(log);
        timings.status_limit = limit;
        text = error_for({{"hang", true}});
        ran = runs();
        return !ran.empty();
    });
    ASSERT_TRUE(started) << "the stand-in never logged its start";
    EXPECT_EQ(text, "tailscale_timeout: `tailscale status` did not answer in time.");
    ASSERT_EQ(ran.size(), 1u);
    // The process id comes from the tool's own log, so the check is on the process that hung and
    // does not rest on the error text alone.
    const auto pid = ran[0]["pid"].get<pid_t>();
    EXPECT_TRUE(leaf_test::process_gone(pid)) << "pid " << pid << " still exists";
}

// The counterpart of the test above: an answer that takes 300 ms to come is still waited for when
// the limit is longer.
TEST_F(TailscaleStandin, ASlowToolWithinTheLimitAnswers) {
    const auto status = status_for({{"json", {{"BackendState", "Running"}}}, {"delay_ms", 300}});
    EXPECT_TRUE(status);
}

// The other tests replace the limit, so a changed default would go unnoticed without this one.
TEST(TailscaleTimings, TheRealLimitIsEightSeconds) { EXPECT_EQ(TailscaleTimings{}.status_limit, 8s); }

TEST(TailscaleStatus, AProgramThatCannotStartNamesItselfAndTheReason) {
    TempDir tmp;
    // Neither the folder nor the file exists, so the start fails with ENOENT, whose system text
    // ends the expected message.
    const auto missing = (tmp.path() / "gone" / "tailscale").string();
    const auto status = run_on_pool(read_tailscale_status(missing, TailscaleTimings{}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "tailscale_error: could not run " + missing + ": No such file or directory");
}

// The command itself finds the program the way the application does.
class TailscaleCommand : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* fixed : {"/usr/local/bin/tailscale", "/usr/bin/tailscale"})
            if (fs::exists(fixed)) GTEST_SKIP() << fixed << " is installed and would be found first";
    }
    TempDir tmp;
    fs::path scenario = tmp.path() / "scenario.json";
    ScopedEnv scenario_env{"ZV_STANDIN_TAILSCALE_SCENARIO", scenario.string()};
};

// The page's call, answered by the command table's task.
std::shared_ptr<testing::FakeResolver> call_tailscale_status() {
    Core core{CoreOptions{{"ri-vidovo"}, 2}};
    // Has to be set before the handler is invoked, since the command takes its limit from the
    // core's state and has no parameter for it.
    core.state.timings.tailscale.status_limit = leaf_test::hang_limit;
    testing::Call call("tailscale_status", json::object());
    EXPECT_TRUE(invoke_handler(core, call.invoke));
    // Waits twice as long as the tool may take, so a tool that hangs is reported as the command's
    // own error before this wait gives up.
    EXPECT_TRUE(call.resolver->wait(2 * leaf_test::hang_limit));
    // The resolver is held by a shared pointer, so the answer can still be read after the core and
    // the call have been destroyed on return.
    return call.resolver;
}

TEST_F(TailscaleCommand, AnswersThroughTheProgramOnPath) {
    // Leaves out the host name, the system and the online flag on purpose: the expected answer
    // shows that this computer then has an empty host name and is still given as linux, online and
    // local.
    std::ofstream(scenario) << R"({"status":{"json":{"BackendState":"Running",)"
                               R"("Self":{"DNSName":"me.ts.net.","TailscaleIPs":["100.101.102.103"]}}}})";
    // The first entry names a folder that does not exist, so the search has to go on to the
    // second.
    ScopedEnv path("PATH", (tmp.path() / "empty").string() + ":" + standin_tailscale().parent_path().string());
    const auto answer = call_tailscale_status();
    EXPECT_EQ(answer->value(),
              json::parse(R"({"backend_state":"Running","binary":")" + standin_tailscale().string() +
                          R"(","devices":[{"name":"me","host_name":"","ip":"100.101.102.103","os":"linux",)"
                          R"("online":true,"connection":"local","is_self":true,"last_seen":null}]})"))
        << answer->error().value_or("");
}

TEST_F(TailscaleCommand, FailsWithTheErrorTextWhenNothingIsFound) {
    // The folder exists but holds no program of that name, so every place to look comes up empty.
    ScopedEnv path("PATH", tmp.path().string());
    EXPECT_EQ(
        call_tailscale_status()->error(),
        "tailscale_missing: Tailscale is not installed. Install it from https://tailscale.com/download and sign in.");
}

// ----- where the program is looked for --------------------------------------------------------

class TailscaleLookup : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path program(const fs::path& relative, fs::perms mode = fs::perms(0755)) {
        return tmp.write(relative, "#!/bin/sh\n", mode);
    }
    // An absent path becomes a null pointer, which is what getenv gives for a variable that is not
    // set, while an empty string stays an empty string. That keeps the two cases "PATH not set"
    // and "PATH empty" apart.
    std::optional<std::string> find(const std::vector<fs::path>& fixed, const std::optional<std::string>& path) {
        return find_tailscale_binary(fixed, path ? path->c_str() : nullptr);
    }
};

TEST_F(TailscaleLookup, TakesTheFirstRegularExecutableFile) {
    const auto a = program("a/tailscale");
    const auto b = program("b/tailscale");
    const auto no_exec = program("noexec/tailscale", fs::perms(0644));
    tmp.mkdir("dir/tailscale");
    fs::create_symlink(a, tmp.path() / "link-to-a");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    // Gives a name inside the temporary folder as text, the form that PATH entries need.
    const auto abs = [&](const char* rel) { return (tmp.path() / rel).string(); };

    struct Case {
        const char* name;
        std::vector<fs::path> fixed;
        std::optional<std::string> path;
        std::optional<std::string> expected;
    };
    // A link is returned under its own name and not resolved to its target. In the row on the
    // order of PATH, "none" is missing, "dir" holds a folder called tailscale and "noexec" a file
    // with mode 0644, so "b" is the first that counts and "a" is never reached.
    const std::vector<Case> cases = {
        {"fixed place first", {a}, abs("b"), a.string()},
        {"missing fixed places fall through to PATH",
         {tmp.path() / "none", tmp.path() / "none2"},
         abs("b"),
         b.string()},
        {"a directory is skipped", {tmp.path() / "dir/tailscale"}, abs("b"), b.string()},
        {"a non-executable file is skipped", {no_exec}, abs("b"), b.string()},
        {"a symbolic link to a program counts",
         {tmp.path() / "link-to-a"},
         abs("b"),
         (tmp.path() / "link-to-a").string()},
        {"a dangling link is skipped", {tmp.path() / "dangling"}, abs("b"), b.string()},
        {"PATH entries in order",
         {},
         abs("none") + ":" + abs("dir") + ":" + abs("noexec") + ":" + abs("b") + ":" + abs("a"),
         b.string()},
        {"PATH not set", {}, std::nullopt, std::nullopt},
        {"PATH empty", {}, "", std::nullopt},
        {"nothing anywhere", {tmp.path() / "none"}, abs("none"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(c.fixed, c.path), c.expected);
    }
}

TEST_F(TailscaleLookup, RelativePathEntriesAreIgnored) {
    // Both files sit where a relative entry would lead from the folder entered below, so a lookup
    // that honoured such entries would find one of them and fail the test.
    program("tailscale");
    program("bin/tailscale");
    // The working folder belongs to the whole process. It is put back before the expectations, so
    // that later tests start from where they expect to be.
    const auto old = fs::current_path();
    fs::current_path(tmp.path());
    // Covers empty entries at the front and at the end, which a shell takes for the current
    // folder, as well as ".", "bin" and "./bin".
    const auto found = find({}, std::string("::.:bin:./bin:"));
    // A relative entry is skipped and does not end the search: the absolute entry behind it is
    // still found.
    const auto found_after = find({}, std::string("bin:") + (tmp.path() / "bin").string());
    fs::current_path(old);
    EXPECT_EQ(found, std::nullopt);
    EXPECT_EQ(found_after, (tmp.path() / "bin/tailscale").string());
}

}  // namespace
}  // namespace vidovo
