// Running outside programs under a time limit, and the `zv` tool's status report.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "programs/zv_locator.hpp"

namespace vidovo {

// The environment every child gets: this process's environment without ZV_JOIN_CODE (a join code
// must never leak into programs that did not ask for it). Entries are "NAME=value".
std::vector<std::string> child_environment();

// child_environment() in the form a launcher takes: a null-terminated array of "NAME=value"
// pointers that stays valid as long as this object lives. With Boost.Process v2, assign envp() to
// the launcher's `env` member (its process_environment initialiser does not link in Boost 1.81).
class ChildEnv {
public:
    ChildEnv();
    ChildEnv(const ChildEnv&) = delete;
    ChildEnv& operator=(const ChildEnv&) = delete;
    const char* const* envp() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<const char*> pointers_;
};

// The first executable file `name` in the folders of PATH (an empty entry is the working folder;
// an unset PATH is "/usr/local/bin:/usr/bin:/bin"), as execvp would find it; nothing when none is.
std::optional<std::filesystem::path> find_in_path(const std::string& name);

// What a finished child left: its exit code (128 + signal number when a signal ended it) and its
// collected standard output and standard error.
struct ChildOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs `program` with `args` (no shell), standard input from /dev/null, the child_environment(),
// both outputs collected, on the awaiting coroutine's executor. When `limit` passes first the child
// is killed and reaped and the answer is Error{"timeout", ...}; a child that cannot start gives
// Error{"spawn", ...}. The child never outlives the call.
boost::asio::awaitable<Result<ChildOutput>> run_child(std::filesystem::path program, std::vector<std::string> args,
                                                      std::chrono::milliseconds limit);

// Runs run_child on a private event loop of the calling thread and waits for it.
Result<ChildOutput> run_child_blocking(std::filesystem::path program, std::vector<std::string> args,
                                       std::chrono::milliseconds limit);

// The `zv_status` answer {found, path, bundled, version}: the located tool (find_zv_cli(), or none)
// and the trimmed output of `zv --version` (null when it cannot run, is not UTF-8, is empty, or
// exceeds `limit`, 10 s in the application). Never fails.
boost::asio::awaitable<nlohmann::ordered_json> zv_status(std::optional<ZvCli> tool, std::chrono::milliseconds limit);

}  // namespace vidovo
