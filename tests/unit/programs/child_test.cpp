#include "programs/child.hpp"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "programs/zv_cli.hpp"
#include "shell/shell.hpp"
#include "support/client_support.hpp"
#include "support/descriptor_support.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using json = nlohmann::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using client_test::run_on_pool;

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
    EXPECT_EQ(status.dump(),
              R"({"found":true,"path":")" + tool.path.string() + R"x(","bundled":true,"version":"zv 1.4.2 (abc)"})x");
    EXPECT_EQ(leaf_test::read_file(log).substr(leaf_test::read_file(log).find("args")),
              "args\t--version\njoin_code unset\n");
}

TEST_F(ZvStatus, VersionIsNullOnlyWhenThereIsNoUsableText) {
    const std::pair<const char*, nlohmann::ordered_json> cases[] = {
        {"silent", nullptr},
        {"invalid", nullptr},
        // The exit status is not looked at, nor how the tool ended.
        {"fail", "zv 0.9.0"},
        {"die", "zv 0.9.0"},
    };
    for (const auto& [scenario, version] : cases) EXPECT_EQ(status_for(scenario)["version"], version) << scenario;
}

TEST_F(ZvStatus, AHungToolIsKilledAndReaped) {
    // "flood" fills both pipes with megabytes before it hangs.
    for (const char* scenario : {"hang", "hang-bg", "flood"}) {
        // The log is emptied before each try, so an earlier scenario's pid is never taken for this one's.
        nlohmann::ordered_json status;
        pid_t pid = -1;
        const auto started = leaf_test::limit_once_started(300ms, [&](std::chrono::milliseconds limit) {
            fs::remove(log);
            status = status_for(scenario, limit);
            pid = leaf_test::last_logged_pid(log);
            return pid > 0;
        });
        ASSERT_TRUE(started) << scenario << ": the tool never logged its pid";
        EXPECT_EQ(status["found"], true) << scenario;
        EXPECT_EQ(status["version"], nullptr) << scenario;
        EXPECT_TRUE(leaf_test::process_gone(pid)) << scenario << ": pid " << pid << " still exists";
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
    EXPECT_EQ(killed->signal, SIGTERM);

    const auto high = run_child_blocking("/bin/sh", {"-c", "exit 143"}, 10s);
    ASSERT_TRUE(high.ok());
    EXPECT_EQ(high->exit_code, 143);
    EXPECT_EQ(high->signal, std::nullopt) << "an exit status above 128 is not a signal";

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

// The pipe descriptors this process holds open.
std::size_t open_pipes() {
    std::size_t count = 0;
    for (const auto& [fd, target] : descriptor_test::descriptor_targets())
        if (target.starts_with("pipe:")) ++count;
    return count;
}

// The pids a script wrote to `file`, one a line.
std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> pids;
    std::istringstream in(leaf_test::read_file(file));
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// A child that never ends, and a grandchild of its own that holds the pipes as well: at the limit
// the child is killed and reaped, our ends of the pipes are closed (the grandchild's cannot keep
// the run going), and the answer is the time-out.
TEST(RunChild, AChildThatNeverEndsIsKilledAtTheLimitAndItsPipesClosed) {
    TempDir tmp;
    const auto pids = tmp.path() / "pids";
    const std::size_t pipes_before = open_pipes();
    std::optional<Result<ChildOutput>> run;
    std::vector<pid_t> started;
    std::chrono::steady_clock::duration took{};
    const auto ran = leaf_test::limit_once_started(300ms, [&](std::chrono::milliseconds limit) {
        fs::remove(pids);
        RunOptions options;
        options.input = "never read\n";
        const auto start = std::chrono::steady_clock::now();
        run.emplace(run_child_blocking(
            "/bin/sh", {"-c", "echo $$ > \"$0\"; sleep 600 & echo $! >> \"$0\"; exec sleep 600", pids.string()}, limit,
            std::move(options)));
        took = std::chrono::steady_clock::now() - start;
        started = pids_in(pids);
        return started.size() == 2;
    });
    ASSERT_TRUE(ran) << "the shell never wrote both pids";
    EXPECT_LT(took, *ran + leaf_test::hang_limit) << "the run ended only when its child did";
    ASSERT_FALSE(run->ok());
    EXPECT_EQ(run->error().kind, "timeout");
    EXPECT_EQ(open_pipes(), pipes_before) << "a pipe of the run was left open";
    EXPECT_EQ(::waitpid(started[0], nullptr, WNOHANG), -1) << "the child was not reaped";
    EXPECT_EQ(errno, ECHILD);
    ::kill(started[1], SIGKILL);
}

// The run ends when the child exits, with its status and all it wrote, although a grandchild it
// left behind still holds both pipes (and may go on writing into them).
TEST(RunChild, EndsWhenTheChildExitsNotWhenItsPipesEnd) {
    TempDir tmp;
    const auto pids = tmp.path() / "pids";
    const struct {
        const char* what;
        std::string script;
        std::optional<std::string> out;  // none: whatever the grandchild wrote
    } cases[] = {
        {"a silent grandchild", "sleep 600 & echo $! > \"$0\"; echo answer; echo why >&2; exit 3", "answer\n"},
        {"a grandchild that keeps writing", "yes flood & echo $! > \"$0\"; sleep 0.1; echo why >&2; exit 3", {}},
    };
    for (const auto& c : cases) {
        const auto run = run_child_blocking("/bin/sh", {"-c", c.script, pids.string()}, 20s);
        for (const pid_t pid : pids_in(pids)) ::kill(pid, SIGKILL);
        ASSERT_TRUE(run.ok()) << c.what << ": " << run.error().text();
        EXPECT_EQ(run->exit_code, 3) << c.what;
        EXPECT_EQ(run->err, "why\n") << c.what;
        if (c.out) {
            EXPECT_EQ(run->out, *c.out) << c.what;
        }
    }
}

// ----- failed starts under load ---------------------------------------------------------------

// While a test watches, a copy of this program that runs its exit handlers (what a forked child
// whose exec failed does when it ends with exit()) leaves a mark and then hangs for a while, as a
// copy of the application stuck in GTK and WebKit teardown does.
std::atomic<pid_t> exit_watch_owner{0};
char exit_mark_path[4096];

void mark_exit_in_copy() {
    const pid_t owner = exit_watch_owner.load();
    if (owner == 0 || ::getpid() == owner) return;
    if (FILE* mark = std::fopen(exit_mark_path, "a")) {
        std::fprintf(mark, "%d\n", static_cast<int>(::getpid()));
        std::fclose(mark);
    }
    ::sleep(5);
}

struct FailedStarts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Result<CliOutput>> answers;

    bool wait_for(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return answers.size() >= count; });
    }
};

asio::awaitable<void> run_and_keep(fs::path program, FailedStarts& into) {
    std::vector<std::string> args{"--version"};
    auto run = co_await run_zv_cli(std::move(program), std::move(args), 10);
    std::lock_guard lock(into.mutex);
    into.answers.push_back(std::move(run));
    into.changed.notify_all();
}

// A `zv` that cannot start (not executable, or a script whose interpreter is missing), pressed
// many times at once: each press answers a spawn error at once, no copy of this program or zombie
// is left, and the runtime's two workers stay free for the next command.
TEST(ChildLauncher, ManyFailedStartsAnswerAtOnceAndLeaveNothingBehind) {
    TempDir tmp;
    const auto mark = tmp.path() / "exit-handlers-ran";
    std::snprintf(exit_mark_path, sizeof exit_mark_path, "%s", mark.c_str());
    static const bool hooked = std::atexit(mark_exit_in_copy) == 0;
    ASSERT_TRUE(hooked);
    exit_watch_owner = ::getpid();

    const auto not_executable = tmp.write("home/.local/bin/zv", "#!/bin/sh\necho zv 1.0\n", fs::perms(0644));
    const auto no_interpreter = tmp.write("bin/zv", "#!/nonexistent/interpreter\necho zv 1.0\n", fs::perms(0755));
    ScopedEnv home("HOME", (tmp.path() / "home").string());
    Core core{CoreOptions{{"ri-vidovo"}, 2}};

    constexpr std::size_t presses = 50;
    FailedStarts runs;
    for (std::size_t i = 0; i < presses; ++i)
        core.runtime.spawn(run_and_keep(i % 2 ? not_executable : no_interpreter, runs));
    ASSERT_TRUE(runs.wait_for(presses, 30s)) << "failed starts hold up the runtime";
    for (const auto& run : runs.answers) {
        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.error().kind, "spawn");
        EXPECT_TRUE(run.error().message.starts_with("could not start ")) << run.error().message;
    }

    // The same through the page's command table: zv_status finds ~/.local/bin/zv and cannot run it.
    std::vector<testing::Call> calls;
    for (std::size_t i = 0; i < presses; ++i) calls.emplace_back("zv_status", json::object());
    for (auto& call : calls) ASSERT_TRUE(invoke_handler(core, call.invoke));
    for (auto& call : calls) {
        ASSERT_TRUE(call.resolver->wait(30s)) << "zv_status did not answer";
        const auto status = call.resolver->value().value_or(json());
        EXPECT_EQ(status["found"], true) << status.dump();
        EXPECT_EQ(status["version"], nullptr) << status.dump();
    }
    testing::Call next("daemon_call", {{"req", "x"}});
    ASSERT_TRUE(invoke_handler(core, next.invoke));
    EXPECT_TRUE(next.resolver->wait()) << "the runtime no longer answers";

    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start left a child behind";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(fs::exists(mark)) << "a copy of this program ran its exit handlers";
    exit_watch_owner = 0;
}

// This process raises its soft limit on open descriptors for itself; what it starts gets the one the
// session gave it (a program that uses select() fails above 1024), with the hard one as it is, and
// the rest of a child's start as before: its standard streams, and nothing else of ours.
TEST(ChildLauncher, AChildGetsTheSessionsLimitOnOpenDescriptors) {
    rlimit started{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &started), 0);
    ASSERT_GT(started.rlim_max, 64u);
    const rlim_t session = std::min<rlim_t>(started.rlim_max - 1, 777);
    rlimit lowered = started;
    lowered.rlim_cur = session;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    shell::raise_descriptor_limit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, started.rlim_max);

    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec, and still not passed on
    const auto run = run_child_blocking("/bin/sh", {"-c", "ulimit -Sn; ulimit -Hn; ls /proc/$$/fd"}, 10s);
    ::close(stray);
    ::setrlimit(RLIMIT_NOFILE, &started);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(run->out, std::to_string(session) + "\n" + std::to_string(started.rlim_max) + "\n0\n1\n2\n");
}

TEST(ChildEnvironment, DropsOnlyTheJoinCode) {
    ScopedEnv code("ZV_JOIN_CODE", "zvj3.abc");
    ScopedEnv near("ZV_JOIN_CODE_HINT", "kept");
    const auto env = child_environment();
    EXPECT_EQ(
        std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("ZV_JOIN_CODE="); }), 0);
    EXPECT_EQ(std::count(env.begin(), env.end(), "ZV_JOIN_CODE_HINT=kept"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), std::string("HOME=") + ::getenv("HOME")), 1);
}

// Only absolute folders of PATH count: a program is never run from the working folder through an
// empty or relative entry, whatever it holds.
TEST(FindInPath, SearchesOnlyTheAbsoluteFoldersOfPathInOrder) {
    TempDir tmp;
    tmp.write("a/tool", "", fs::perms(0644));  // not executable: passed over
    const auto b = tmp.write("b/tool", "", fs::perms(0755));
    const auto c = tmp.write("c/tool", "", fs::perms(0755));
    tmp.mkdir("d/tool");  // a folder of that name: passed over
    tmp.write("tool", "", fs::perms(0755));
    tmp.write("rel/tool", "", fs::perms(0755));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path());  // the working folder holds a "tool" and "rel/tool"
    const auto abs = [&](const char* rel) { return (tmp.path() / rel).string(); };

    const struct {
        const char* what;
        std::optional<std::string> path;
        const char* name;
        std::optional<fs::path> expected;
    } cases[] = {
        {"first executable file in order", abs("a") + ":" + abs("d") + ":" + abs("b") + ":" + abs("c"), "tool", b},
        {"a missing folder is passed over", abs("none") + ":" + abs("c"), "tool", c},
        {"an empty entry is not the working folder", ":" + abs("c"), "tool", c},
        {"an empty middle entry", abs("a") + "::" + abs("c"), "tool", c},
        {"a trailing empty entry", abs("a") + ":", "tool", std::nullopt},
        {"PATH empty", "", "tool", std::nullopt},
        {"\".\" is relative", ".:" + abs("c"), "tool", c},
        {"a relative folder", "rel:" + abs("c"), "tool", c},
        {"only relative entries", "rel:.::./rel", "tool", std::nullopt},
        {"PATH not set", std::nullopt, "tool", std::nullopt},
        {"absent everywhere", abs("b") + ":" + abs("c"), "absent", std::nullopt},
        {"a name with a slash is no bare name", tmp.path().string(), "b/tool", std::nullopt},
        {"no name", abs("b"), "", std::nullopt},
    };
    for (const auto& t : cases)
        EXPECT_EQ(find_in_path_among(t.name, t.path ? t.path->c_str() : nullptr), t.expected) << t.what;
    {
        ScopedEnv path("PATH", ":" + abs("c"));
        EXPECT_EQ(find_in_path("tool"), c) << "the process's PATH";
    }
    fs::current_path(old_cwd);
}

}  // namespace
}  // namespace vidovo
