// Daemon targets ("local", "connect:<id>", a tailnet address), their ports and base URLs, the
// path rule every request to a daemon passes, and the id and address rules they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"

namespace vidovo {

inline constexpr std::uint16_t daemon_port = 7313;
inline constexpr std::uint16_t connect_port = 7314;
// A target through this computer's connect service: "connect:<account computer id>".
inline constexpr std::string_view connect_prefix = "connect:";
// The connect service's route to another account computer's daemon: this, the computer's id, then
// the daemon path.
inline constexpr std::string_view dial_route = "/v1/connect/dial/";

// The settings of a client that reaches daemons: each computer behind the dial route is a party of
// its own, so that one that never answers holds none of the others' turns, and this computer's
// daemon counts as this computer's wherever it answers.
http::ClientSettings daemon_client_settings(std::chrono::milliseconds connect_timeout,
                                            std::chrono::milliseconds idle_timeout);

// The address in its standard text form when `text` is an IP literal inside 100.64.0.0/10 or
// fd7a:115c:a1e0::/48; else "bad_request: '<text>' is not an IP address" or
// "bad_request: <text> is not a tailnet address".
struct TailnetAddress {
    std::string text;  // dotted quad, or RFC 5952 form without brackets
    bool v6 = false;
};
Result<TailnetAddress> is_tailnet_address(std::string_view text);

// A daemon target as the page names it: this computer's daemon ("local"), another computer through
// this computer's connect service ("connect:<account computer id>"), or the daemon at a tailnet
// address. The text is read once, where a command's arguments are read; everything after that
// takes this value.
struct DaemonTarget {
    enum class Kind { local, connect, address };
    Kind kind = Kind::local;
    std::string connect_id;  // Kind::connect
    TailnetAddress address;  // Kind::address
};
// Errors are whole command-error texts: "bad_request: that is not an account computer id" for a
// "connect:" target, else is_tailnet_address's.
Result<DaemonTarget> parse_daemon_target(std::string_view text);
// The base URL of a target, without a trailing "/".
std::string daemon_base_url(const DaemonTarget& target);
// The tailnet address a target names; for "local" and "connect:<id>" the refusal that
// is_tailnet_address gives their text.
Result<TailnetAddress> tailnet_address_of(const DaemonTarget& target);
// "http://<host>:<port>", the host being DAEMON_HOST_OVERRIDE when set, else 127.0.0.1.
std::string local_base_url(std::uint16_t port);
// nullopt when the path may be sent byte for byte; else "bad_request: invalid daemon path '<path>'".
// Refused: not beginning "/v1/"; "://", "..", a backslash, a blank or control byte, "%2e" or "%00"
// anywhere; and before the "?", a "#", a "%", or an empty, "." or ".." segment.
std::optional<Error> check_daemon_path(std::string_view path);
bool is_safe_id(std::string_view text);
bool has_non_token_char(std::string_view text);
bool is_private_ipv4(std::string_view text);
// An account computer id: 1 to 64 bytes of letters, digits, "-" and "_".
bool is_account_computer_id(std::string_view id);

// DAEMON_HOST_OVERRIDE: the host of the "local" target when this computer's daemon answers only
// on its tailnet address. Each call takes the lock only to copy or store the value.
std::optional<std::string> daemon_host_override();
void set_daemon_host_override(std::optional<std::string> host);

}  // namespace vidovo
