// The Tailscale command-line tool: where it is and what `tailscale status --json` says.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error.hpp"

namespace vidovo {

struct TailscalePeer;    // one device of the tailnet, with `is_self` and its first IPv4 `ip`
struct TailscaleStatus;  // the device list

// The Tailscale program: the first regular executable file among the fixed places and the
// absolute folders of PATH; none when there is none.
std::optional<std::string> find_tailscale_binary();

// Runs `tailscale status --json` under its time limit. Errors have the kinds tailscale_missing,
// tailscale_timeout, tailscale_error and tailscale_stopped.
boost::asio::awaitable<Result<TailscaleStatus>> read_tailscale_status();

// The command `tailscale_status`.
boost::asio::awaitable<Result<nlohmann::ordered_json>> tailscale_status();

}  // namespace vidovo
