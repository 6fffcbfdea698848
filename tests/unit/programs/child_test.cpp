#include "programs/child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run_on_pool(asio::awaitable<T> task) {
    asio::thread_pool pool(4);
    auto answer = asio::co_spawn(pool, std::move(task), asio::use_future);
    return answer.get();
}

// The pid the stand-in logged on its last run.
pid_t logged_pid(const fs::path& log) {
    const auto text = leaf_test::read_file(log);
    const auto at = text.rfind("pid ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(text.substr(at + 4)));
}

// True when no process of this pid exists any more, not even as a zombie waiting to be reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ZvStatus : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path log = tmp.path() / "zv.log";
    ScopedEnv log_env{"ZV_STANDIN_LOG", log.string()};
    ScopedEnv join_code{"ZV_JOIN_CODE", "zvj3.secret-code-must-not-leak"};
    ZvCli tool{leaf_test::standin_zv(), true};

    nlohmann::ordered_json status_for(const char* scenario, std::chrono::milliseconds limit = 10s) {
        ScopedEnv env("ZV_STANDIN_SCENARIO", scenario);
        return run_on_pool(zv_status(tool, limit));
    }
};

TEST_F(ZvStatus, ReportsTheTrimmedVersion) {
    ScopedEnv version("ZV_STANDIN_VERSION", "  zv 1.4.2 (abc)");
    const auto status = status_for("version");
    EXPECT_EQ(status.dump(), R"({"found":true,"path":")" + tool.path.string() +
                                 R"x(","bundled":true,"version":"zv 1.4.2 (abc)"})x");
    EXPECT_EQ(leaf_test::read_file(log).substr(leaf_test::read_file(log).find("args")),
              "args\t--version\njoin_code unset\n");
}

TEST_F(ZvStatus, VersionIsNullOnlyWhenThereIsNoUsableText) {
    const std::pair<const char*, nlohmann::ordered_json> cases[] = {
        {"silent", nullptr},
        {"invalid", nullptr},
        {"fail", "zv 0.9.0"},  // the exit status is not looked at
    };
    for (const auto& [scenario, version] : cases) EXPECT_EQ(status_for(scenario)["version"], version) << scenario;
}

TEST_F(ZvStatus, AHungToolIsKilledAndReaped) {
    for (const char* scenario : {"hang", "hang-bg"}) {
        const auto status = status_for(scenario, 300ms);
        EXPECT_EQ(status["found"], true) << scenario;
        EXPECT_EQ(status["version"], nullptr) << scenario;
        const auto pid = logged_pid(log);
        ASSERT_GT(pid, 0) << scenario;
        EXPECT_TRUE(gone(pid)) << scenario << ": pid " << pid << " still exists";
    }
}

TEST(ZvStatusWithoutTool, AnswersNotFound) {
    EXPECT_EQ(run_on_pool(zv_status(std::nullopt, 1s)).dump(),
              R"({"found":false,"path":null,"bundled":false,"version":null})");
}

TEST(RunChild, CollectsBothOutputsAndTheExitStatus) {
    const std::vector<std::string> script{
        "-c", "head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; exit 7"};
    const auto run = run_child_blocking("/bin/sh", script, 10s);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->exit_code, 7);
    EXPECT_EQ(run->out, std::string(300000, 'o'));
    EXPECT_EQ(run->err, std::string(300000, 'e'));

    const auto killed = run_child_blocking("/bin/sh", {"-c", "kill -TERM $$"}, 10s);
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed->exit_code, 128 + SIGTERM);

    const auto nothing_in = run_child_blocking("/bin/cat", {}, 10s);
    ASSERT_TRUE(nothing_in.ok()) << "standard input must be the null device, not ours";
    EXPECT_EQ(nothing_in->out, "");
}

TEST(RunChild, AProgramThatCannotStartIsAnErrorAndLeavesNoChild) {
    TempDir tmp;
    const auto not_executable = tmp.write("tool", "#!/bin/sh\n", fs::perms(0644));
    for (const auto& program : {tmp.path() / "missing", not_executable}) {
        const auto run = run_child_blocking(program, {}, 10s);
        ASSERT_FALSE(run.ok()) << program;
        EXPECT_EQ(run.error().kind, "spawn") << program;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child behind";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(RunChild, TimeOutIsAnError) {
    const auto run = run_child_blocking("/bin/sleep", {"600"}, 200ms);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().text(), "timeout: /bin/sleep did not finish in 200 ms");
}

TEST(ChildEnvironment, DropsOnlyTheJoinCode) {
    ScopedEnv code("ZV_JOIN_CODE", "zvj3.abc");
    ScopedEnv near("ZV_JOIN_CODE_HINT", "kept");
    const auto env = child_environment();
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ZV_JOIN_CODE="); }), 0);
    EXPECT_EQ(std::count(env.begin(), env.end(), "ZV_JOIN_CODE_HINT=kept"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), std::string("HOME=") + ::getenv("HOME")), 1);
}

TEST(FindInPath, WalksPathLikeExecvp) {
    TempDir tmp;
    tmp.write("a/tool", "", fs::perms(0644));  // not executable: passed over
    const auto b = tmp.write("b/tool", "", fs::perms(0755));
    tmp.write("c/tool", "", fs::perms(0755));
    ScopedEnv path("PATH", (tmp.path() / "a").string() + ":" + (tmp.path() / "b").string() + ":" +
                               (tmp.path() / "c").string());
    EXPECT_EQ(find_in_path("tool"), b);
    EXPECT_EQ(find_in_path("absent"), std::nullopt);
}

}  // namespace
}  // namespace vidovo
