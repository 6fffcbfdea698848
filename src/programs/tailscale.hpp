// The Tailscale command-line tool: where it is and what `tailscale status --json` says.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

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

// The Tailscale program: the first regular executable file among the fixed places and the
// absolute folders of PATH; none when there is none.
std::optional<std::string> find_tailscale_binary();
// The same over given fixed places and a PATH value (nullptr: PATH not set).
std::optional<std::string> find_tailscale_binary_among(const std::vector<std::filesystem::path>& fixed,
                                                       const char* path_env);

// Runs `tailscale status --json` under its time limit. Errors have the kinds tailscale_missing,
// tailscale_timeout, tailscale_error and tailscale_stopped.
boost::asio::awaitable<Result<TailscaleStatus>> read_tailscale_status();
// The same with a given program (none: the tailscale_missing error).
boost::asio::awaitable<Result<TailscaleStatus>> read_tailscale_status_of(std::optional<std::string> binary);

// {backend_state, binary, devices}, absent values as null.
nlohmann::ordered_json tailscale_status_json(const TailscaleStatus& status);

// The command `tailscale_status`.
boost::asio::awaitable<Result<nlohmann::ordered_json>> tailscale_status();

// Limits that tests shorten.
struct TailscaleTimings {
    std::chrono::milliseconds status_limit{8000};
};
TailscaleTimings& tailscale_timings();

}  // namespace vidovo
