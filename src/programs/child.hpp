// Running outside programs under a time limit, and the `zv` tool's status report.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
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

// A started child that its owner waits for on the event loop: the one way this program starts
// other programs. The child gets the child_environment(), no other descriptor of ours, an empty
// signal mask and default signal dispositions. A child whose exec fails ends before it runs any
// code of ours (posix_spawn's vfork-style child calls _exit), so no copy of this application
// can linger or run its exit handlers.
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
                                      const std::vector<std::string>& extra_env = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    // Sends SIGKILL unless the child was reaped already (a reaped pid may belong to someone else).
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
    ChildProcess(boost::asio::any_io_executor executor, int pid, int pidfd);
    bool try_reap();

    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    boost::asio::posix::stream_descriptor pidfd_;
};

// Reads `pipe` to its end (or its first error) into `into`; what passes 4 MiB is read and dropped.
boost::asio::awaitable<void> read_pipe_to_end(boost::asio::readable_pipe& pipe, std::string& into);

// What a finished child left: its exit code (128 + signal number when a signal ended it, as shells
// report it), the signal that ended it if one did, and its collected standard output and standard
// error. A child may well exit with a status above 128 itself, so only `signal` tells the two apart.
struct ChildOutput {
    int exit_code = 0;
    std::optional<int> signal;
    std::string out;
    std::string err;
};

// Runs `program` with `args` (no shell), the child_environment(), both outputs collected, on the
// awaiting coroutine's executor. Standard input is the null device, or a pipe that gets `input`
// and is then closed (a child that does not read it is no error). When `limit` passes first the
// child is killed and reaped and the answer is Error{"timeout", ...}; a child that cannot start
// gives Error{"spawn", ...}. The child never outlives the call.
boost::asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit,
                                                      std::optional<std::string> input = std::nullopt);

// Runs run_child on a private event loop of the calling thread and waits for it.
Result<ChildOutput> run_child_blocking(std::filesystem::path program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit);

// The `zv_status` answer {found, path, bundled, version}: the located tool (find_zv_cli(), or none)
// and the trimmed output of `zv --version` (null when it cannot run, is not UTF-8, is empty, or
// exceeds `limit`, 10 s in the application). Never fails.
boost::asio::awaitable<nlohmann::ordered_json> zv_status(std::optional<ZvCli> tool, std::chrono::milliseconds limit);

}  // namespace vidovo
