#include "programs/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/await.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

extern char** environ;

namespace vidovo {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Collected output beyond this is read and dropped, so a tool that floods its output cannot eat
// the application's memory; nothing we run prints anywhere near this much.
constexpr std::size_t output_cap = 4 * 1024 * 1024;

asio::awaitable<void> read_all(OutputPipe& pipe, std::string& into) {
    std::array<char, 8192> buffer;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), use_tuple);
        if (into.size() < output_cap) into.append(buffer.data(), std::min(n, output_cap - into.size()));
        if (ec) co_return;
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

// child_environment() as the null-terminated array of "NAME=value" pointers that exec takes.
class ChildEnv {
public:
    explicit ChildEnv(const std::vector<std::string>& extra) : entries_(child_environment()) {
        for (const auto& entry : extra) {
            const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
            if (name == "ZV_JOIN_CODE") continue;
            std::erase_if(entries_,
                          [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == name; });
            entries_.push_back(entry);
        }
        pointers_.reserve(entries_.size() + 1);
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char* const* envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The spawn attributes and file actions, released however the start ends.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    std::vector<int> moved;  // our copies of descriptors that sat in 0 to 2

    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (const int fd : moved) ::close(fd);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Makes `target` in the child a copy of our `fd`, or the null device when fd is -1.
    int route(int fd, int target, int null_flags) {
        if (fd < 0) return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        // A source in 0 to 2 could be overwritten by an earlier step (and dup2 onto itself would
        // keep close-on-exec): give it a number above them first.
        if (fd <= STDERR_FILENO) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (fd < 0) return errno;
            moved.push_back(fd);
        }
        return posix_spawn_file_actions_adddup2(&actions, fd, target);
    }

    int prepare(const ChildStdio& stdio, ChildGroup group) {
        int error = route(stdio.in, STDIN_FILENO, O_RDONLY);
        if (!error) error = route(stdio.out, STDOUT_FILENO, O_WRONLY);
        if (!error) error = route(stdio.err, STDERR_FILENO, O_WRONLY);
        // Nothing else of ours reaches the child, whether or not it was opened close-on-exec.
        if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        // Signals we ignore or block (SIGPIPE, those Asio and GLib watch) would stay so across exec.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        if (!error) error = posix_spawnattr_setsigmask(&attr, &none);
        if (!error) error = posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (group == ChildGroup::own) {
            if (!error) error = posix_spawnattr_setpgroup(&attr, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        if (!error) error = posix_spawnattr_setflags(&attr, flags);
        return error;
    }
};

Error spawn_error(const std::filesystem::path& program, int error) {
    return make_error("spawn", "could not start " + path_text(program) + ": " + std::generic_category().message(error));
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

// ----- the one launcher -----------------------------------------------------------------------

ChildProcess::ChildProcess(asio::any_io_executor executor, int pid, int pidfd, ChildGroup group)
    : pid_(pid), group_(group), pidfd_(std::move(executor), pidfd) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      reaped_(other.reaped_),
      status_(other.status_),
      pidfd_(std::move(other.pidfd_)) {}

Result<ChildProcess> ChildProcess::start(asio::any_io_executor executor, const std::filesystem::path& program,
                                         const std::vector<std::string>& args, ChildStdio stdio,
                                         const std::vector<std::string>& extra_env, ChildGroup group) {
    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program.native());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildEnv env(extra_env);

    SpawnSetup setup;
    if (const int error = setup.prepare(stdio, group)) return spawn_error(program, error);
    // glibc's posix_spawn runs the child on a vfork-style clone that only execs or calls _exit, and
    // reports a failed exec as the answer here, with that child already reaped.
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), env.envp()))
        return spawn_error(program, error);

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a pidfd the child cannot be awaited without blocking: it is not started at all.
        const int error = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return spawn_error(program, error);
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return ChildProcess(std::move(executor), pid, pidfd, group);
}

bool ChildProcess::try_reap() {
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
        status_ = status;
        reaped_ = true;
    } else if (got < 0 && errno == ECHILD) {
        // Someone else reaped it (a waitpid(-1) elsewhere); what it ended with is unknown.
        status_ = W_EXITCODE(255, 0);
        reaped_ = true;
    }
    return reaped_;
}

void ChildProcess::kill() {
    if (!signallable_pid(pid_) || reaped_) return;
    // The group's id is the leader's pid, which stays ours until it is reaped.
    ::kill(group_ == ChildGroup::own ? -pid_ : pid_, SIGKILL);
}

ProcessRef ChildProcess::process_ref() const {
    if (pid_ <= 0 || !pidfd_.is_open()) return {};
    return ProcessRef::adopt(
        ::fcntl(const_cast<asio::posix::stream_descriptor&>(pidfd_).native_handle(), F_DUPFD_CLOEXEC, 0));
}

asio::awaitable<std::optional<int>> ChildProcess::wait() {
    while (!try_reap()) {
        // The pidfd turns readable once the child has ended.
        auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return std::nullopt;
        if (ec && !try_reap()) co_return std::nullopt;
    }
    co_return status_;
}

ChildProcess::~ChildProcess() {
    if (!signallable_pid(pid_) || reaped_) return;
    kill();
    if (try_reap()) return;
    // Killed, but perhaps not gone yet: reap it on the executor once it is, without holding up the
    // thread that dropped it. Should the event loop stop first, the process's own exit clears it.
    auto pidfd = std::make_shared<asio::posix::stream_descriptor>(std::move(pidfd_));
    pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                      [pidfd, pid = pid_](boost::system::error_code) { ::waitpid(pid, nullptr, WNOHANG); });
}

// ----- the pipes of a child ------------------------------------------------------------------

OutputPipe::OutputPipe(asio::any_io_executor executor, int fd) : pipe_(std::move(executor)) {
    if (fd < 0) return;
    boost::system::error_code ec;
    pipe_.assign(fd, ec);
    // Reads never block a thread: one that would wait answers would_block, and read_some waits for
    // the pipe to turn readable on the event loop instead.
    if (!ec) pipe_.non_blocking(true, ec);
    if (ec) ::close(fd);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> OutputPipe::read_some(asio::mutable_buffer buffer) {
    for (;;) {
        if (child_exited_ && after_exit_ >= after_exit_cap) co_return std::tuple(asio::error::eof, std::size_t{0});
        if (child_exited_ && buffer.size() > after_exit_cap - after_exit_)
            buffer = asio::buffer(buffer.data(), after_exit_cap - after_exit_);
        boost::system::error_code ec;
        const std::size_t n = pipe_.read_some(buffer, ec);
        if (child_exited_) after_exit_ += n;
        if (ec != asio::error::would_block) co_return std::tuple(ec, n);
        // Empty for now: once the child has exited, that is its end.
        if (child_exited_) co_return std::tuple(asio::error::eof, std::size_t{0});
        // A wait, not a read: when child_exited() stops it, no byte has been taken and lost.
        auto [wait_ec] = co_await pipe_.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (wait_ec == asio::error::operation_aborted && child_exited_ && pipe_.is_open()) continue;
        if (wait_ec) co_return std::tuple(wait_ec, std::size_t{0});
    }
}

void OutputPipe::child_exited() {
    child_exited_ = true;
    boost::system::error_code ignored;
    pipe_.cancel(ignored);
}

void OutputPipe::close() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
}

asio::awaitable<void> read_pipe_to_end(OutputPipe& pipe, std::string& into) { return read_all(pipe, into); }

namespace {

// A descriptor owned until it is handed on.
class OwnedFd {
public:
    OwnedFd() = default;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int* put() { return &fd_; }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A pipe whose both ends are closed on exec: the child gets its end through ChildStdio only.
struct PipeEnds {
    OwnedFd read;
    OwnedFd write;
    int open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        *read.put() = ends[0];
        *write.put() = ends[1];
        return 0;
    }
};

}  // namespace

Result<PipedChild> start_piped(asio::any_io_executor executor, const std::filesystem::path& program,
                               const std::vector<std::string>& args, StdioPipes pipes,
                               const std::vector<std::string>& extra_env, ChildGroup group) {
    PipeEnds in, out, err;
    int error = 0;
    if (pipes.in) error = in.open();
    if (!error && pipes.out) error = out.open();
    if (!error && pipes.err) error = err.open();
    if (error) return spawn_error(program, error);
    auto started = ChildProcess::start(executor, program, args,
                                       ChildStdio{in.read.get(), out.write.get(), err.write.get()}, extra_env, group);
    // The child's ends go now, so that only the child (and what it starts) holds them.
    if (!started) return std::move(started).error();
    PipedChild child{std::move(started).value(), asio::writable_pipe(executor),
                     OutputPipe(executor, out.read.release()), OutputPipe(executor, err.read.release())};
    if (pipes.in) {
        boost::system::error_code ec;
        child.in.assign(in.write.get(), ec);
        if (ec) return spawn_error(program, ec.value());
        static_cast<void>(in.write.release());
    }
    return child;
}

// ----- running a child to its end -------------------------------------------------------------

namespace {

// The body of run_child; runs on a strand of its own so that the readers, the reaper and the
// watchdog never run at once, whatever threads the caller's executor has.
asio::awaitable<Result<ChildOutput>> run_child_on_strand(std::filesystem::path program, std::vector<std::string> args,
                                                         std::chrono::milliseconds limit, RunOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const std::string name = path_text(program);
    const StdioPipes pipes{options.input.has_value(), true, options.keep_stderr};
    auto started = start_piped(executor, program, args, pipes, options.extra_env, options.group);
    if (!started) co_return std::move(started).error();
    PipedChild child = std::move(started).value();
    if (options.on_started) options.on_started();

    ChildOutput output;
    std::optional<int> native_status;
    bool timed_out = false;
    asio::steady_timer timer(executor, limit);

    // The input is written alongside the reads, so a child that prints before it reads cannot
    // stall on a full pipe. A child that exits without reading gives a broken pipe here, which is
    // not an error of the run: its exit status says what happened.
    auto feed = [&]() -> asio::awaitable<void> {
        if (!options.input) co_return;
        co_await asio::async_write(child.in, asio::buffer(*options.input), use_tuple);
        boost::system::error_code ignored;
        child.in.close(ignored);
    };
    // The child's exit ends the run: what it wrote is in the pipes by then, and what a grandchild
    // that inherited them writes later is no part of its answer.
    auto reap = [&]() -> asio::awaitable<void> {
        native_status = co_await child.process.wait();
        child.out.child_exited();
        child.err.child_exited();
        boost::system::error_code ignored;
        child.in.close(ignored);
    };
    auto collect = [&]() -> asio::awaitable<void> {
        co_await (feed() && read_all(child.out, output.out) && read_all(child.err, output.err) && reap());
        timer.cancel();
    };
    // Kills the child when the limit passes, and also when the caller's cancellation stopped the
    // timer early: the child must never outlive this call. Closing our ends of the pipes ends the
    // reads at once; the killed child is then reaped by collect's wait (or, should that be
    // cancelled too, by the child's owner when it goes).
    auto watchdog = [&]() -> asio::awaitable<void> {
        co_await timer.async_wait(use_tuple);
        if (native_status) co_return;
        timed_out = true;
        child.process.kill();
        boost::system::error_code ignored;
        child.out.close();
        child.err.close();
        child.in.close(ignored);
    };
    co_await (collect() && watchdog());

    if (timed_out || !native_status)
        co_return make_error("timeout", name + " did not finish in " + seconds_text(limit));
    output.exit_code = shell_style_status(*native_status);
    if (WIFSIGNALED(*native_status)) output.signal = WTERMSIG(*native_status);
    co_return output;
}

// co_spawn needs a default-constructible answer; Result has none.
asio::awaitable<std::optional<Result<ChildOutput>>> run_child_optional(std::filesystem::path program,
                                                                       std::vector<std::string> args,
                                                                       std::chrono::milliseconds limit,
                                                                       RunOptions options) {
    co_return co_await run_child_on_strand(std::move(program), std::move(args), limit, std::move(options));
}

}  // namespace

std::optional<std::filesystem::path> find_in_path_among(const std::string& name, const char* path_env) {
    if (!path_env || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const std::string_view search(path_env);
    std::size_t start = 0;
    for (;;) {
        const auto end = search.find(':', start);
        const auto dir = search.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A relative entry (the empty one included) would run whatever the working folder holds.
        if (dir.starts_with('/')) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
    return find_in_path_among(name, std::getenv("PATH"));
}

asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                               std::chrono::milliseconds limit, RunOptions options) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto answer = co_await asio::co_spawn(
        strand, run_child_optional(std::move(program), std::move(args), limit, std::move(options)),
        asio::use_awaitable);
    co_return std::move(*answer);
}

asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                               std::chrono::milliseconds limit) {
    return run_child(std::move(program), std::move(args), limit, RunOptions{});
}

Result<ChildOutput> run_child_blocking(std::filesystem::path program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit, RunOptions options) {
    asio::io_context context;
    std::optional<Result<ChildOutput>> answer;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            answer.emplace(co_await run_child(program, args, limit, std::move(options)));
        },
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
    std::vector<std::string> args{"--version"};  // named before the co_await: base/await.hpp
    auto run = co_await run_child(tool->path, std::move(args), limit);
    if (run && is_valid_utf8(run->out)) {
        const auto version = trim_space(run->out);
        if (!version.empty()) status["version"] = std::string(version);
    }
    co_return status;
}

}  // namespace vidovo
