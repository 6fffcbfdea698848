// Joining a home network through the `zv` tool: which codes and names reach the tool, what it is
// given, how its output becomes the answer, and what happens when the tool misbehaves (played by
// the stand-in tool, tests/standins/zv).
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "daemon/account.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using ordered_json = nlohmann::ordered_json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application ignores SIGPIPE from its first line; a tool that exits before reading its input
// must meet the same process here.
const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// Sixteen characters after the prefix, the shortest body the table below accepts: the same code
// with fifteen is refused.
const std::string code16 = "zvj3.abcdefghijklmnop";

// A code is trimmed at both ends first and then judged whole. The prefix is matched with its case,
// and the body may hold ASCII letters, digits, "-" and "_"; a blank inside it is refused, not
// removed.
TEST(JoinCode, AcceptsOnlyTheCurrentFormTrimmed) {
    ASSERT_TRUE(sigpipe_ignored);
    // The prefix "zvj3." takes 5 bytes, so prefix and body together make exactly 2048: the limit
    // covers the whole code, not just its body. One more "A" tips it over.
    const std::string body_max(2048 - 5, 'A');
    const struct {
        std::string code;
        std::optional<std::string> clean;
    } cases[] = {
        {code16, code16},
        {" \n\t" + code16 + "\r\n ", code16},
        {"zvj3.AZaz09-_=AZaz09-_=", "zvj3.AZaz09-_=AZaz09-_="},
        {"zvj3." + body_max, "zvj3." + body_max},  // 2048 bytes
        {"zvj3." + body_max + "A", std::nullopt},  // 2049 bytes
        {"zvj3.", std::nullopt},
        {"zvj3.abcdefghijklmno", std::nullopt},  // 15 after the prefix
        {"zvj2.abcdefghijklmnop", std::nullopt},
        {"ZVJ3.abcdefghijklmnop", std::nullopt},
        {"zvj3.abcdefghijklmno+", std::nullopt},
        {"zvj3.abcdefghijklmno/", std::nullopt},
        {"zvj3.abcdefghijklmno.", std::nullopt},
        {"zvj3.abcdefgh ijklmnop", std::nullopt},
        {"zvj3.abcdefghijklmno\xC3\xA9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_join_code(c.code), c.clean) << c.code;
}

// Each fact is read on its own, so one that is missing or malformed leaves the others alone. The
// check code is the first word after its label and counts only as four letters or digits; the
// fingerprint is also one word, while the name is the rest of its line, trimmed, and so keeps its
// inner blank. The first line with a label settles that fact even when nothing follows it: "This
// computer:" and then "This computer: Later" gives no name.
TEST(JoinOutput, ReadsTheThreeLabelledFacts) {
    const struct {
        const char* what;
        const char* out;
        std::optional<std::string> check, fingerprint, name;
    } cases[] = {
        {"the Part's example",
         "Joining...\n   This computer:   Study Mac  \r\n Check code: 7Fq2 \nFingerprint: SHA256:ab12 cd34\n", "7Fq2",
         "SHA256:ab12", "Study Mac"},
        {"five characters", "Check code: ABCDE\n", std::nullopt, std::nullopt, std::nullopt},
        {"a hyphen", "Check code: AB-1\n", std::nullopt, std::nullopt, std::nullopt},
        {"no word", "Check code:   \nFingerprint:\nThis computer:  \n", std::nullopt, std::nullopt, std::nullopt},
        {"the first label wins", "This computer:\nThis computer: Later\nCheck code: AAAA\nCheck code: BBBB\n", "AAAA",
         std::nullopt, std::nullopt},
        {"the first word of the rest", "Check code: Q1w2 (tell your other computer)\n", "Q1w2", std::nullopt,
         std::nullopt},
        {"a tab splits words", "Check code:\tabcd\tnext", "abcd", std::nullopt, std::nullopt},
        {"labels must begin the line", "note: Check code: ABCD\n", std::nullopt, std::nullopt, std::nullopt},
        {"nothing", "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_join_output(c.out);
        EXPECT_EQ(read.check, c.check) << c.what;
        EXPECT_EQ(read.fingerprint, c.fingerprint) << c.what;
        EXPECT_EQ(read.name, c.name) << c.what;
    }
}

// Standard output is consulted only when standard error has no line with text. A line holding just
// "Error:" does have text, so it is chosen and leaves an empty message once the label is cut; the
// stock sentence is for two blank streams. Labels go from the front only, however many stand
// there.
TEST(JoinFailureMessage, FirstNonBlankLineOfStandardErrorThenOutput) {
    const std::string long_reason(500, 'r');
    // Each of these characters takes two bytes, so 450 of them make 900 bytes. The cut at 400
    // characters must leave 800 bytes; a cut counted in bytes would leave only 200 characters.
    std::string e_acute;
    for (int i = 0; i < 450; ++i) e_acute += "\xC3\xA9";
    const struct {
        const char* what;
        std::string out, err, message;
    } cases[] = {
        {"labels go", "", "\n  \t \r\nError: Error: code expired\nlater\n", "code expired"},
        {"only a label", "", "Error:\n", ""},
        {"standard output when standard error is blank", "  first reason \r\nsecond\n", " \n\n", "first reason"},
        {"nothing at all", "", "", "zv stopped without saying why"},
        {"blank both", " \n", "\r\n", "zv stopped without saying why"},
        {"cut to 400 characters", "", long_reason, std::string(400, 'r')},
        {"characters, not bytes", "", e_acute, e_acute.substr(0, 800)},
        {"a label inside stays", "", "Error: tool Error: x", "tool Error: x"},
        {"labels without blanks", "", "Error:Error:  gone ", "gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_failure_message(c.out, c.err), c.message) << c.what;
}

// ----- whole joins against the stand-in tool -------------------------------------------------

Result<ordered_json> run_join(std::optional<ZvCli> tool, std::string code, std::optional<std::string> name,
                              std::chrono::milliseconds limit = 20s) {
    // The calling thread blocks in get() below, so the coroutine needs threads of its own. The
    // pool lives for one join, and its destructor joins those threads before this function
    // returns.
    asio::thread_pool pool(2);
    // Everything the coroutine uses comes in as a parameter by value, because parameters are kept
    // in the coroutine's frame while captures would stay in the lambda object. The optional around
    // the result makes it default constructible, for a completion that has only an exception to
    // hand over.
    auto task = [](std::optional<ZvCli> t, std::string c, std::optional<std::string> n,
                   std::chrono::milliseconds l) -> asio::awaitable<std::optional<Result<ordered_json>>> {
        co_return co_await account_join(std::move(t), std::move(c), std::move(n), l);
    };
    // get() rethrows whatever the coroutine threw. The Result is moved out of the temporary
    // optional into the return value before that temporary ends.
    return std::move(
        *asio::co_spawn(pool, task(std::move(tool), std::move(code), std::move(name), limit), asio::use_future).get());
}

class Join : public ::testing::Test {
protected:
    // The order of these members matters: the log's path is built from the folder, and the
    // variable from the log's path. They are destroyed in reverse, so the folder goes last.
    TempDir tmp;
    fs::path log = tmp.path() / "zv.log";
    ScopedEnv log_env{"ZV_STANDIN_LOG", log.string()};
    // A code the user once exported must never reach the tool's environment.
    ScopedEnv leaked{"ZV_JOIN_CODE", "zvj3.exported-code-must-not-leak"};
    ZvCli tool{leaf_test::standin_zv(), false};

    // `script` is either the name of a behaviour, such as "ok", or the path of a script file. The
    // variable that carries it lasts for the whole run, since run_join returns only once the join
    // has its answer.
    Result<ordered_json> join(const char* script, std::string code, std::optional<std::string> name = std::nullopt,
                              std::chrono::milliseconds limit = 20s) {
        ScopedEnv env("ZV_STANDIN_JOIN", script);
        return run_join(tool, std::move(code), std::move(name), limit);
    }
    std::string logged() const { return leaf_test::read_file(log); }
    pid_t logged_pid() const { return leaf_test::last_logged_pid(log); }
};

TEST_F(Join, ASuccessfulJoinGivesTheToolTheTrimmedCodeOnItsInputOnly) {
    // The name ends in U+3000, the ideographic space, so trimming it must go beyond ASCII blanks.
    auto answer = join("ok", "  " + code16 + "\n", std::string("  Study Mac \u3000"));
    ASSERT_TRUE(answer) << answer.error().text();
    // Comparing the dumped text also checks the order of the keys and that an absent value is an
    // explicit null.
    EXPECT_EQ(answer->dump(),
              R"({"ok":true,"check":"AB12","fingerprint":"SHA256:standin","name":"Study Mac","error":null,)"
              R"("message":null})");
    // The whole log is compared, so an extra argument or a second run would fail here too. The
    // code may appear only on the stdin line, already trimmed, and the input must then be closed.
    // The pid differs from run to run, so it is taken from the log itself.
    EXPECT_EQ(logged(), "pid " + std::to_string(logged_pid()) +
                            "\nargs\taccount\tjoin\t--code-stdin\t--name\tStudy Mac\njoin_code unset\nstdin " + code16 +
                            "\nstdin closed\n");

    auto unnamed = join("ok", code16);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ((*unnamed)["name"], "standin-pc");
    // Searching for a part leaves room for other lines in the log. The first run cannot match,
    // because a tab and --name follow --code-stdin there.
    EXPECT_NE(logged().find("args\taccount\tjoin\t--code-stdin\njoin_code unset\nstdin " + code16 + "\nstdin closed\n"),
              std::string::npos)
        << logged();
}

// The two refusals differ in form: a bad code is an ordinary answer with "ok" false, whereas a bad
// name is an error in the Result.
TEST_F(Join, RefusedCodesAndNamesNeverStartTheTool) {
    auto bad = join("ok", "zvj2.abcdefghijklmnop");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->dump(),
              R"({"ok":false,"check":null,"fingerprint":null,"name":null,"error":"bad_code","message":"That is not a )"
              R"(home-network join code. It starts with zvj3. and comes from Add computer on the computer you are )"
              R"(joining."})");

    // 64 characters in 128 bytes: accepted further down, while 65 plain letters are refused, so
    // the limit on names counts characters.
    std::string accented64;
    for (int i = 0; i < 64; ++i) accented64 += "\xC3\xA9";
    // The literal with \x85 is split because the "b" after it would be read as another hex digit.
    // The last name starts with blanks, which shows that the "-" is looked for after trimming;
    // otherwise it would get through as something that looks like an option.
    const struct {
        std::string name;
        const char* error;
    } names[] = {
        {std::string(65, 'n'), "bad_request: that is not a computer name"},
        {"   ", "bad_request: that is not a computer name"},
        {"a\tb", "bad_request: that is not a computer name"},
        {"a\xC2\x85"
         "b",
         "bad_request: that is not a computer name"},
        {"-rf", "bad_request: a computer name cannot begin with \"-\""},
        {"  --name=evil", "bad_request: a computer name cannot begin with \"-\""},
    };
    for (const auto& n : names) {
        auto refused = join("ok", code16, n.name);
        ASSERT_FALSE(refused) << n.name;
        EXPECT_EQ(refused.error().text(), n.error) << n.name;
    }
    EXPECT_FALSE(fs::exists(log)) << "the tool ran: " << logged();

    // Checked only once code and name passed: a bad code with a bad name is a bad code.
    auto both = join("ok", "nope", std::string("-x"));
    ASSERT_TRUE(both);
    EXPECT_EQ((*both)["error"], "bad_code");

    auto long_name = join("ok", code16, accented64);
    ASSERT_TRUE(long_name) << long_name.error().text();
    EXPECT_EQ((*long_name)["name"], accented64);
}

TEST_F(Join, WhatTheToolReportsAsAFailureIsAnAnswer) {
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"refused", "code expired"},
        {"silent", "zv stopped without saying why"},
        // Ended by a signal after a line on standard output: that line is the reason given.
        {"die", "This computer: half-way"},
    };
    for (const auto& c : cases) {
        auto answer = join(c.script, code16);
        ASSERT_TRUE(answer) << c.script << ": " << answer.error().text();
        EXPECT_EQ(answer->dump(), ordered_json({{"ok", false},
                                                {"check", nullptr},
                                                {"fingerprint", nullptr},
                                                {"name", nullptr},
                                                {"error", "failed"},
                                                {"message", c.message}})
                                      .dump())
            << c.script;
    }

    // Exit 0 without a valid check code is no join either.
    const auto script =
        tmp.write("five.txt", "read\nout Check code: ABCDE\nerr   \nerr Error: no check code\nexit 0\n");
    // The exit status is 0, but five characters are no check code, so the join counts as failed
    // and the message is looked for as usual: the blank line on standard error is skipped and
    // "Error:" is cut from the next.
    auto five = join(script.c_str(), code16);
    ASSERT_TRUE(five);
    EXPECT_EQ((*five)["error"], "failed");
    EXPECT_EQ((*five)["message"], "no check code");
}

// Both pipes have to be drained together. Were one left until the other ended, the tool would
// block on the full one and the join would run into its time limit.
TEST_F(Join, AToolThatFloodsBothPipesIsReadToTheEnd) {
    // 4 MiB on each pipe in turns, then exit 0 with no check code: the answer comes, its message
    // cut from the first line of standard error.
    auto answer = join("flood", code16);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["error"], "failed");
    EXPECT_EQ((*answer)["message"], std::string(400, 'f'));
}

TEST_F(Join, AHungToolIsKilledAndReapedAtTheLimit) {
    std::optional<Result<ordered_json>> answer;
    std::chrono::steady_clock::duration took{};
    // The limit that comes back is the one under which the tool got as far as logging its pid, so
    // the checks below use it rather than the 1 s asked for.
    const auto limit = leaf_test::limit_once_started(1s, [&](std::chrono::milliseconds limit) {
        // Each attempt starts without a log, so a pid found afterwards belongs to this attempt and
        // not to an earlier one.
        fs::remove(log);
        const auto started = std::chrono::steady_clock::now();
        answer.emplace(join("hang", code16, std::nullopt, limit));
        took = std::chrono::steady_clock::now() - started;
        return logged_pid() > 0;
    });
    ASSERT_TRUE(limit) << "the tool never logged its start";
    EXPECT_LT(took, *limit + 9s) << "the kill came late";
    ASSERT_FALSE(*answer);
    // Dividing by 1s gives a whole number of seconds, so a limit of 1000 ms reads "1 s".
    EXPECT_EQ(answer->error().text(), "timeout: joining did not finish in " + std::to_string(*limit / 1s) +
                                          " s. Make sure this computer is on the same network as the computer "
                                          "you are joining.");
    const auto pid = logged_pid();
    EXPECT_TRUE(leaf_test::process_gone(pid))
        << "pid " << pid << " still exists (not killed, or a zombie nobody reaped)";
    // The joins here pass limits of their own, so the default is checked separately.
    EXPECT_EQ(Timings{}.join_limit, 60s) << "the application's limit";
}

TEST_F(Join, NoToolOrOneThatCannotStart) {
    auto missing = run_join(std::nullopt, code16, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "not_found: the zv command line tool is not bundled with this build and is not installed on this "
              "machine.");

    // The file exists but its mode 0644 lacks the execute bit, so the failure comes from starting
    // it, not from finding it.
    const auto not_executable = tmp.write("zv", "#!/bin/sh\n", fs::perms(0644));
    auto broken = run_join(ZvCli{not_executable, false}, code16, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, "spawn");
    // With WNOHANG, waitpid answers -1 when this process has no children, 0 when one is still
    // running and a pid when it has just reaped one. Only -1 shows that the failed start left no
    // child behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The page's command finds the tool where the locator looks and answers the record.
TEST_F(Join, TheCommandAnswersTheRecord) {
    // The folder, HOME and the script variable are set up before the core and outlive it, since
    // locals are destroyed in reverse order.
    TempDir home;
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(leaf_test::standin_zv(), home.path() / ".local/bin/zv");
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv script("ZV_STANDIN_JOIN", "ok");
    Core core{CoreOptions{{"/nonexistent/ri-vidovo"}, 1}};

    testing::Call call("account_join", {{"code", code16}, {"name", "Den"}});
    // A true result does not carry the answer; that arrives later through the resolver, hence the
    // wait.
    ASSERT_TRUE(invoke_handler(core, call.invoke));
    ASSERT_TRUE(call.resolver->wait(20s));
    EXPECT_EQ(
        call.resolver->value(),
        nlohmann::json::parse(
            R"({"ok":true,"check":"AB12","fingerprint":"SHA256:standin","name":"Den","error":null,"message":null})"));

    // A name of the wrong type still gives true from invoke_handler. The refusal comes through the
    // resolver as an error text, not as a record with "ok" false.
    testing::Call bad("account_join", {{"code", code16}, {"name", 5}});
    ASSERT_TRUE(invoke_handler(core, bad.invoke));
    ASSERT_TRUE(bad.resolver->wait(20s));
    EXPECT_EQ(bad.resolver->error(),
              "invalid args `name` for command `account_join`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace vidovo
