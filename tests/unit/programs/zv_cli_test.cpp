// Running the zv tool for its text and exit status: how the two outputs are joined, how an exit
// code, a signal and a time-out are reported.
#include "programs/zv_cli.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs the coroutine on a pool of its own and blocks until it is done, so the tests can be written
// as plain calls.
Result<CliOutput> run_tool(fs::path tool, std::vector<std::string> args, std::uint64_t timeout_s) {
    asio::thread_pool pool(2);
    // The arguments are taken by value so that the coroutine owns them while it is suspended. The
    // optional gives co_spawn a result type that can be default-constructed, which it needs when
    // it passes on an exception.
    auto task = [](fs::path p, std::vector<std::string> a,
                   std::uint64_t t) -> asio::awaitable<std::optional<Result<CliOutput>>> {
        co_return co_await run_zv_cli(std::move(p), std::move(a), t);
    };
    return std::move(*asio::co_spawn(pool, task(std::move(tool), std::move(args), timeout_s), asio::use_future).get());
}

TEST(CliOutputText, JoinsStandardErrorOnItsOwnLine) {
    struct Case {
        const char* out;
        const char* err;
        const char* text;
    };
    // Leading spaces of the error text survive behind other output, as in "done\n   indented", but
    // go when that text stands alone. Blank error text adds no line, and the byte 0xff becomes
    // U+FFFD.
    const Case cases[] = {
        {"done", "warning", "done\nwarning"},
        {"done\n", "warning\n\n", "done\nwarning"},
        {"done", "   indented  \n", "done\n   indented"},
        {"", "   alone\n", "alone"},
        {"  done  \n", " \n\t\n", "done"},
        {"", "", ""},
        {"a\xff", "", "a\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli_output_text(c.out, c.err), c.text) << c.out << "|" << c.err;
}

class RunZvCli : public ::testing::Test {
protected:
    // Each call overwrites the same script in the temporary folder, so a test can run several in
    // turn.
    Result<CliOutput> run(const std::string& body, std::vector<std::string> args, std::uint64_t timeout_s = 10) {
        return run_tool(tmp.write("zv", "#!/bin/sh\n" + body + "\n", fs::perms(0755)), std::move(args), timeout_s);
    }
    leaf_test::TempDir tmp;
};

TEST_F(RunZvCli, ReportsTheExitCodeAndLeavesTheVerdictToTheCaller) {
    auto ok = run("echo \"added $*\"", {"approver", "add", "KEY", "--label", "Office"});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text, "added approver add KEY --label Office");
    EXPECT_EQ(ok->code, 0);
    EXPECT_TRUE(ok->success);

    auto failed = run("echo no >&2; exit 3", {"approver"});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "no");
    EXPECT_EQ(failed->code, 3);
    EXPECT_FALSE(failed->success);

    // The shell kills itself, so there is no exit code to report. The call as a whole still
    // succeeds, because the tool did run.
    auto killed = run("kill -KILL $$", {});
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->code, std::nullopt);
    EXPECT_FALSE(killed->success);

    // Statuses above 128 are the tool's own when no signal ended it.
    for (const int status : {129, 137, 255}) {
        auto high = run("exit " + std::to_string(status), {});
        ASSERT_TRUE(high);
        EXPECT_EQ(high->code, status);
        EXPECT_FALSE(high->success);
    }
}

TEST_F(RunZvCli, TimeOutsAndStartFailures) {
    // With `exec` the sleep takes the place of the shell, so the process being timed is the one
    // that hangs. The message names the first argument only, which leaves a blank after `zv` when
    // there is none. A limit of 0 means no time at all, not no limit.
    EXPECT_EQ(run("exec sleep 30", {"approver", "add"}, 1).error().text(),
              "timeout: `zv approver` did not finish in 1 s");
    EXPECT_EQ(run("exec sleep 30", {}, 0).error().text(), "timeout: `zv ` did not finish in 0 s");

    auto missing = run_tool("/nonexistent/zv", {"--version"}, 5);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, "spawn");
}

}  // namespace
}  // namespace vidovo
