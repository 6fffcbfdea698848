#include "base/paths.hpp"
#include "base/text.hpp"
#include "programs/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

extern char** environ;

namespace vidovo {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Collected output beyond this is read and dropped, so a tool that floods its output cannot eat
// the application's memory; nothing we run prints anywhere near this much.
constexpr std::size_t output_cap = 4 * 1024 * 1024;

asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& into) {
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), use_tuple);
        if (into.size() < output_cap) into.append(buffer.data(), std::min(n, output_cap - into.size()));
        if (ec) co_return;
    }
}

// Boost.Process 1.81 returns without reaping a child whose exec failed (the child exits at once);
// reap it here so that a missing tool does not leave a zombie. Can go once the launcher does it.
void reap_failed_launch(const bp::default_process_launcher& launcher) {
    if (launcher.pid > 0)
        while (::waitpid(launcher.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// A child's exit code with signals told apart from exit statuses, as shells report them.
int shell_style_status(int native) {
    if (WIFEXITED(native)) return WEXITSTATUS(native);
    if (WIFSIGNALED(native)) return 128 + WTERMSIG(native);
    return native;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view item(*entry);
        if (item.substr(0, item.find('=')) == "ZV_JOIN_CODE") continue;
        env.emplace_back(item);
    }
    return env;
}

namespace {

// The body of run_child; runs on a strand of its own so that the reader and the watchdog never run
// at once, whatever threads the caller's executor has.
asio::awaitable<Result<ChildOutput>> run_child_on_strand(std::filesystem::path program, std::vector<std::string> args,
                                                         std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    const std::string name = path_text(program);

    asio::readable_pipe out_read(executor), err_read(executor);
    asio::writable_pipe out_write(executor), err_write(executor);
    boost::system::error_code ec;
    asio::connect_pipe(out_read, out_write, ec);
    if (!ec) asio::connect_pipe(err_read, err_write, ec);
    if (ec) co_return make_error("spawn", "could not start " + name + ": " + ec.message());

    const ChildEnv env;
    bp::default_process_launcher launcher;
    launcher.env = env.envp();
    auto proc = launcher(executor, ec, bp::filesystem::path(program.native()), args,
                         bp::process_stdio{nullptr, out_write, err_write});
    out_write.close();
    err_write.close();
    if (ec) {
        reap_failed_launch(launcher);
        co_return make_error("spawn", "could not start " + name + ": " + ec.message());
    }

    ChildOutput output;
    int native_status = 0;
    bool finished = false, timed_out = false;
    asio::steady_timer timer(executor, limit);

    auto collect = [&]() -> asio::awaitable<void> {
        co_await (read_all(out_read, output.out) && read_all(err_read, output.err));
        co_await proc.async_wait(use_tuple);
        native_status = proc.native_exit_code();
        finished = true;
        timer.cancel();
    };
    // Kills the child when the limit passes, and also when the caller's cancellation stopped the
    // timer early: the child must never outlive this call. Closing our ends of the pipes ends the
    // reads even when a grandchild still holds the other ends.
    auto watchdog = [&]() -> asio::awaitable<void> {
        co_await timer.async_wait(use_tuple);
        if (finished) co_return;
        timed_out = true;
        boost::system::error_code ignored;
        proc.terminate(ignored);
        out_read.close(ignored);
        err_read.close(ignored);
    };
    co_await (collect() && watchdog());

    if (timed_out) co_return make_error("timeout", name + " did not finish in " + seconds_text(limit));
    output.exit_code = shell_style_status(native_status);
    co_return output;
}

// co_spawn needs a default-constructible answer; Result has none.
asio::awaitable<std::optional<Result<ChildOutput>>> run_child_optional(std::filesystem::path program,
                                                                       std::vector<std::string> args,
                                                                       std::chrono::milliseconds limit) {
    co_return co_await run_child_on_strand(std::move(program), std::move(args), limit);
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
    const char* env_path = std::getenv("PATH");
    const std::string_view search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const auto end = search.find(':', start);
        const auto dir = search.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

ChildEnv::ChildEnv() : entries_(child_environment()) {
    pointers_.reserve(entries_.size() + 1);
    for (const auto& entry : entries_) pointers_.push_back(entry.c_str());
    pointers_.push_back(nullptr);
}

asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                               std::chrono::milliseconds limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto answer = co_await asio::co_spawn(strand, run_child_optional(std::move(program), std::move(args), limit),
                                          asio::use_awaitable);
    co_return std::move(*answer);
}

Result<ChildOutput> run_child_blocking(std::filesystem::path program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit) {
    asio::io_context context;
    std::optional<Result<ChildOutput>> answer;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { answer.emplace(co_await run_child(program, args, limit)); },
        [&](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                answer.emplace(make_error("spawn", "could not run " + path_text(program) + ": " + e.what()));
            }
        });
    context.run();
    return std::move(*answer);
}

asio::awaitable<nlohmann::ordered_json> zv_status(std::optional<ZvCli> tool, std::chrono::milliseconds limit) {
    nlohmann::ordered_json status{{"found", false}, {"path", nullptr}, {"bundled", false}, {"version", nullptr}};
    if (!tool) co_return status;
    status["found"] = true;
    status["path"] = path_text(tool->path);
    status["bundled"] = tool->bundled;
    // The exit status is not looked at: some builds print their version and exit non-zero.
    std::vector<std::string> args{"--version"};  // a named vector: GCC 12 fails on a braced list here
    auto run = co_await run_child(tool->path, std::move(args), limit);
    if (run && is_valid_utf8(run->out)) {
        const auto version = trim_space(run->out);
        if (!version.empty()) status["version"] = std::string(version);
    }
    co_return status;
}

}  // namespace vidovo
