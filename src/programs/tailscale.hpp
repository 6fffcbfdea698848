// The Tailscale command-line tool: where it is and what `tailscale status --json` says.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/timings.hpp"

namespace vidovo {

// One device of the tailnet: this computer (`is_self`) or one of the user's own peers.
struct TailscalePeer {
    std::string name;  // the first label of its DNS name, else its host name
    std::string host_name;
    std::optional<std::string> ip;  // its first IPv4 tailnet address
    std::string os;                 // "macos", "windows" or "linux"
    bool online = false;
    std::string connection;  // "local" for this computer; "offline", "direct", "peer-relay", "relay", "unknown"
    bool is_self = false;
    std::optional<std::string> last_seen;
};

struct TailscaleStatus {
    std::string backend_state;
    std::string binary;                  // the program that was run
    std::vector<TailscalePeer> devices;  // this computer first, then the peers by name
};

// Where Tailscale's Linux packages and manual installs put the tool; PATH is searched after these.
const std::vector<std::filesystem::path>& tailscale_fixed_places();

// The Tailscale program: the first regular executable file among `fixed` and the absolute folders
// of the PATH value `path_env` (nullptr: PATH not set); none when there is none. The defaults are
// the application's: the fixed places and this process's PATH.
std::optional<std::string> find_tailscale_binary(
    const std::vector<std::filesystem::path>& fixed = tailscale_fixed_places(),
    const char* path_env = std::getenv("PATH"));

// Runs `binary status --json` (usually find_tailscale_binary()) under `timings.status_limit`.
// Errors have the kinds tailscale_missing (no binary), tailscale_timeout, tailscale_error and
// tailscale_stopped.
boost::asio::awaitable<Result<TailscaleStatus>> read_tailscale_status(std::optional<std::string> binary,
                                                                      TailscaleTimings timings);

// {backend_state, binary, devices}, absent values as null.
nlohmann::ordered_json tailscale_status_json(const TailscaleStatus& status);

// The command `tailscale_status`.
boost::asio::awaitable<Result<nlohmann::ordered_json>> tailscale_status(TailscaleTimings timings);

}  // namespace vidovo
