// Starting outside programs, running them to their end under a time limit, and the `zv` tool's status report.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/process_ref.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {

// The environment every child gets: this process's environment without ZV_JOIN_CODE (a join code
// must never leak into programs that did not ask for it). Entries are "NAME=value".
std::vector<std::string> child_environment();

// The first executable regular file `name` in the folders of PATH; nothing when none is, or when
// PATH is unset. Only absolute folders are searched: an empty or relative entry would run whatever
// the working folder holds, so it is passed over. `name` must be a bare file name.
std::optional<std::filesystem::path> find_in_path(const std::string& name);
// The same over a given PATH value (nullptr: PATH not set).
std::optional<std::filesystem::path> find_in_path_among(const std::string& name, const char* path_env);

// Where a child's standard input, output and error go: a descriptor of ours (duplicated into the
// child), or the null device when -1.
struct ChildStdio {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Which process group a child is in: ours, as every child by default (a terminal's Ctrl-C reaches
// it with us), or a group of its own that it leads, so that killing it kills what it started too
// and still runs in that group (for a tool that runs programs of its own for a while).
enum class ChildGroup { ours, own };

// A started child that its owner waits for on the event loop: the one way this program starts
// other programs. The child gets the child_environment(), no other descriptor of ours, an empty
// signal mask, default signal dispositions and the limit on open descriptors the session gave this
// process (shell::started_programs_descriptor_limit), not the one it raised for itself. A child
// whose exec fails ends before it runs any code of ours (its vfork-style start makes system calls
// only, then ends), so no copy of this application can linger or run its exit handlers.
//
// Waiting uses a pidfd on the owner's executor and never blocks a thread. Dropping a child that
// was not reaped kills it; it is then reaped on the executor once gone. Not thread-safe: use one
// child from one strand.
class ChildProcess {
public:
    // Starts `program` (a path, not searched for) with `args`. `extra_env` ("NAME=value" entries)
    // is added to the child_environment(), replacing entries of the same name; ZV_JOIN_CODE among
    // them is left out all the same. Errors: Error{"spawn", "could not start <program>: <why>"}.
    static Result<ChildProcess> start(boost::asio::any_io_executor executor, const std::filesystem::path& program,
                                      const std::vector<std::string>& args, ChildStdio stdio,
                                      const std::vector<std::string>& extra_env = {},
                                      ChildGroup group = ChildGroup::ours);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    // Sends SIGKILL unless the child was reaped already (a reaped pid may belong to someone else);
    // to its whole group when it leads one of its own (ChildGroup::own).
    void kill();

    // The child's process id.
    int pid() const { return pid_; }
    // A handle that signals this child, and only this child, from any thread, for as long as any
    // copy lives (it holds a pidfd of its own); empty when none could be made.
    ProcessRef process_ref() const;

    // Waits until the child ended and reaps it: its wait status (as waitpid gives it), or nothing
    // when the wait was cancelled first.
    boost::asio::awaitable<std::optional<int>> wait();

private:
    ChildProcess(boost::asio::any_io_executor executor, int pid, int pidfd, ChildGroup group);
    bool try_reap();

    int pid_ = -1;
    ChildGroup group_ = ChildGroup::ours;
    bool reaped_ = false;
    int status_ = 0;
    boost::asio::posix::stream_descriptor pidfd_;
};

// Our end of a pipe that carries a child's standard output or standard error. While the child
// runs, a read waits for what it writes. Once its owner said that the child has exited, a read
// answers only what the pipe holds already, then the end (eof): everything the child wrote is in
// the pipe by the time it has exited, and a grandchild that keeps the pipe open can then hold no
// reader up. After the exit at most after_exit_cap bytes are read, so a grandchild that keeps
// writing cannot either. Reads have the shape of an Asio stream's (async_read_some with
// as_tuple(use_awaitable)), so read_lines takes it. Not thread-safe: its reads and child_exited()
// on one strand.
class OutputPipe {
public:
    // The most an unprivileged writer can leave in a pipe (the default of pipe-max-size).
    static constexpr std::size_t after_exit_cap = 1024 * 1024;

    // A closed pipe, or one that adopts `fd`.
    explicit OutputPipe(boost::asio::any_io_executor executor, int fd = -1);

    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buffer);
    template <class Token>
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_read_some(
        boost::asio::mutable_buffer buffer, Token&&) {
        return read_some(buffer);
    }

    // The child has exited (and was reaped): reads from now on drain what is left, and a read that
    // waits for more stops waiting.
    void child_exited();
    void close();

private:
    boost::asio::posix::stream_descriptor pipe_;
    bool child_exited_ = false;
    std::size_t after_exit_ = 0;
};

// Reads `pipe` to its end (or its first error) into `into`; what passes 4 MiB is read and dropped.
boost::asio::awaitable<void> read_pipe_to_end(OutputPipe& pipe, std::string& into);

// Which standard streams of a child are pipes to us; the others are the null device.
struct StdioPipes {
    bool in = false;
    bool out = false;
    bool err = false;
};

// A started child with our ends of the pipes that were asked for (the others stay closed). Only the
// child holds the other ends, so a reader sees the end once the child and whatever it started
// are done with them.
struct PipedChild {
    ChildProcess process;
    boost::asio::writable_pipe in;
    OutputPipe out;
    OutputPipe err;
};

// ChildProcess::start with pipes to the standard streams in `pipes`, our ends on `executor`.
// Errors: Error{"spawn", "could not start <program>: <why>"}.
Result<PipedChild> start_piped(boost::asio::any_io_executor executor, const std::filesystem::path& program,
                               const std::vector<std::string>& args, StdioPipes pipes,
                               const std::vector<std::string>& extra_env = {}, ChildGroup group = ChildGroup::ours);

// What a finished child left: its exit code (128 + signal number when a signal ended it, as shells
// report it), the signal that ended it if one did, and its collected standard output and standard
// error. A child may well exit with a status above 128 itself, so only `signal` tells the two apart.
struct ChildOutput {
    int exit_code = 0;
    std::optional<int> signal;
    std::string out;
    std::string err;
};

// How run_child runs its child, beyond the program, its arguments and the time limit.
struct RunOptions {
    // Written to the child's standard input, which is then closed (a child that does not read it
    // is no error); the null device when absent.
    std::optional<std::string> input;
    // False: standard error goes to the null device (and ChildOutput::err stays empty).
    bool keep_stderr = true;
    // "NAME=value" entries added to the child_environment(), as ChildProcess::start takes them.
    std::vector<std::string> extra_env;
    // Called once the child runs, before any of its output is awaited; on the run's own strand.
    std::function<void()> on_started;
    // ChildGroup::own: the kill at the limit or on cancel also ends what the child started.
    ChildGroup group = ChildGroup::ours;
};

// The one way to run a program to its end: `program` with `args` (no shell), on a strand of its
// own made from the awaiting coroutine's executor, both outputs collected (up to 4 MiB each). The
// run ends when the child exits: its status is known then, and what it wrote is drained from the
// pipes without waiting for a grandchild that still holds them. When `limit` passes first, or the
// caller's cancellation comes, the child is killed, our ends of its pipes are closed, the child is
// reaped and the answer is Error{"timeout", "<program> did not finish in <limit>"}; a child that
// cannot start gives Error{"spawn", ...}. The child never outlives the call.
boost::asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit, RunOptions options);
boost::asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit);

// Runs run_child on a private event loop of the calling thread and waits for it.
Result<ChildOutput> run_child_blocking(std::filesystem::path program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit, RunOptions options = {});

// The `zv_status` answer {found, path, bundled, version}: the located tool (find_zv_cli(), or none)
// and the trimmed output of `zv --version` (null when it cannot run, is not UTF-8, is empty, or
// exceeds `limit`, 10 s in the application). Never fails.
boost::asio::awaitable<nlohmann::ordered_json> zv_status(std::optional<ZvCli> tool, std::chrono::milliseconds limit);

}  // namespace vidovo
