#include "programs/child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "base/await.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "shell/shell.hpp"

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

// What a child does between its start and its program's exec, all of it worked out beforehand. The
// child runs on a stack of its own in this process's memory, with this thread held, until the exec
// (as glibc's posix_spawn does it, which has no step for a limit): so it makes bare system calls
// only, no allocation, lock or library call that libc or a sanitizer would keep state for, and it
// says why it failed in `error`.
struct ExecPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // our descriptor for each of 0 to 2, or -1 for the null device
    bool own_group = false;
    bool set_limit = false;
    rlimit descriptors{};    // the limit the child gets, when set_limit
    rlim_t close_up_to = 0;  // where closing descriptors one by one stops, should the kernel lack close_range
    int error = 0;           // set by the child when a step or the exec failed
};

// Our copies of descriptors that sat in 0 to 2, closed however the start ends.
struct MovedDescriptors {
    std::vector<int> fds;
    MovedDescriptors() = default;
    MovedDescriptors(const MovedDescriptors&) = delete;
    MovedDescriptors& operator=(const MovedDescriptors&) = delete;
    ~MovedDescriptors() {
        for (const int fd : fds) ::close(fd);
    }
    // `fd`, or a copy of it above 2 when it is one of 0 to 2: an earlier step in the child could have
    // overwritten it (and a dup onto itself would keep close-on-exec). -1 stays -1.
    int above_stdio(int fd) {
        if (fd < 0 || fd > STDERR_FILENO) return fd;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (copy >= 0) fds.push_back(copy);
        return copy;
    }
};

// Ends the child for the step that just failed, its reason in plan.error.
[[noreturn, gnu::no_sanitize("address", "thread", "undefined")]] void child_fails(ExecPlan& plan) {
    plan.error = errno;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The child's steps, in order, up to the exec.
[[gnu::no_sanitize("address", "thread", "undefined")]] int child_steps(void* data) {
    auto& plan = *static_cast<ExecPlan*>(data);
    // Signals we handle would run our handlers in the child; those we ignore (SIGPIPE) would stay
    // ignored across the exec. Every one goes back to its default before any is let through. (All
    // zero is SIG_DFL, no flags and an empty mask, whatever the kernel's layout of the record.)
    const unsigned long default_action[4] = {};
    for (long signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::syscall(SYS_rt_sigaction, signal, default_action, nullptr, sizeof(unsigned long));
    if (plan.own_group && ::syscall(SYS_setpgid, 0, 0) < 0) child_fails(plan);
    static constexpr int null_flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        long from = plan.stdio[target];
        if (from < 0 && (from = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", null_flags[target])) < 0)
            child_fails(plan);
        // Our 0 to 2 are always open (the process entry sees to it), so what was opened is above them,
        // as every descriptor handed in is.
        if (::syscall(SYS_dup3, from, target, 0) < 0) child_fails(plan);
    }
    // Nothing else of ours reaches the child, whether or not it was opened close-on-exec.
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) < 0)
        for (rlim_t fd = STDERR_FILENO + 1; fd < plan.close_up_to; ++fd) ::syscall(SYS_close, fd);
    if (plan.set_limit && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan.descriptors, nullptr) < 0) child_fails(plan);
    const unsigned long no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    child_fails(plan);
}

// Starts the child of `plan`: its pid once its program runs; else -1, with the reason it did not in
// `error` (the child has then ended and been reaped).
pid_t clone_and_exec(ExecPlan& plan, int& error) {
    // The child's own stack; it needs little (nothing it calls keeps a frame of any size).
    constexpr std::size_t stack_bytes = 64 * 1024;
    void* stack = ::mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        error = errno;
        return -1;
    }
    // Held until the child has its default dispositions: no handler of ours may run in it.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // CLONE_VFORK holds this thread until the child has exec'd or ended, so `plan` stays ours to read.
    const pid_t pid =
        ::clone(child_steps, static_cast<char*>(stack) + stack_bytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::munmap(stack, stack_bytes);
    if (pid < 0) {
        error = clone_error;
        return -1;
    }
    if (plan.error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        error = plan.error;
        return -1;
    }
    return pid;
}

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

    ExecPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = env.envp();
    plan.own_group = group == ChildGroup::own;
    MovedDescriptors moved;
    const int ours[3] = {stdio.in, stdio.out, stdio.err};
    for (int target = 0; target < 3; ++target) {
        plan.stdio[target] = moved.above_stdio(ours[target]);
        if (ours[target] >= 0 && plan.stdio[target] < 0) return spawn_error(program, errno);
    }
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) == 0) plan.close_up_to = now.rlim_cur;
    // The limit the session gave, not the one this process raised for itself.
    if (const auto session = shell::started_programs_descriptor_limit()) {
        plan.set_limit = true;
        plan.descriptors = rlimit{session->soft, session->hard};
    }

    int error = 0;
    const pid_t pid = clone_and_exec(plan, error);
    if (pid < 0) return spawn_error(program, error);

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
