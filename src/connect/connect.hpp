// This computer's connect service: the local daemon host probe, the connect gate, the JSON request
// client, the account's device list and the dial route to other computers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/timings.hpp"
#include "net/http.hpp"
#include "targets/targets.hpp"

namespace vidovo {

// ----- json_request and its client --------------------------------------------------------------

struct JsonAnswer {
    std::uint16_t status = 0;
    nlohmann::json body;  // null when the body is not JSON
};

// One request with the process-wide client of this module (built on first use: connect time-out
// 2 s, idle connections kept 90 s, no proxies). Any status is an answer. Errors:
// "timeout: zvd did not answer in time", "unreachable: could not reach ZV on this computer (<why>)",
// "unreachable: <why>" (reading the body), and this computer's own of http::failure_error (an
// answer longer or of more values than `limits`; a request never sent, out of descriptors).
boost::asio::awaitable<Result<JsonAnswer>> json_request(std::string method, std::string url,
                                                        std::chrono::seconds timeout,
                                                        std::optional<nlohmann::json> body = std::nullopt,
                                                        http::AnswerLimits limits = {});

// Whether something accepts a TCP connection at `to` within `limit`, through the JSON client
// (http::Client::accepts, which also says how long its turn is waited for); the connection is
// closed at once.
boost::asio::awaitable<http::Client::Reach> accepts_tcp(
    const boost::asio::ip::tcp::endpoint& to, std::chrono::milliseconds limit,
    std::optional<std::chrono::steady_clock::time_point> turn_by = std::nullopt);

// ----- host probe and connect gate --------------------------------------------------------------

// For port 7313 only: points the "local" target at 127.0.0.1 when it accepts within
// `connect.probe_connect` (300 ms), otherwise (with no override yet) at this computer's own tailnet
// address. Never fails.
boost::asio::awaitable<void> probe_daemon_host(const Timings& timings, std::uint16_t port);

struct GateFailure {
    std::string code;  // "zvd_down", "connect_off" or "not_ours"
    std::string message;
    // For "zvd_down", the cause of the failure whose text `message` is: this computer's own failure
    // (out of descriptors, a request never sent) is told apart by it.
    Cause cause = Cause::unsaid;
};
// Whether this computer's connect service is up and belongs to its daemon.
boost::asio::awaitable<std::optional<GateFailure>> check_local_connect(const Timings& timings,
                                                                       std::uint16_t daemon_port,
                                                                       std::uint16_t connect_port);
// The gate before every request to a "connect:<id>" target: a success is remembered for
// `connect.gate_memo` (15 s), so a burst of requests after one success costs no check. Checks that
// run at once are not merged: each call that finds the memo stale runs its own, and the last to
// end decides the memo. Errors are whole command-error texts.
boost::asio::awaitable<Status> ensure_connect_cached(const Timings& timings);

// The one way to open a daemon target for a request: for a "connect:<id>" target the connect gate
// (ensure_connect_cached), then the base URL (daemon_base_url). The error is the gate's.
boost::asio::awaitable<Result<std::string>> open_daemon_target(const Timings& timings, DaemonTarget target);

// ----- the account's devices and the dial route -------------------------------------------------

// One computer of the account as the connect service lists it. Texts are kept as the service
// sent them; whoever shows a name cleans it there.
struct ConnectDevice {
    std::string id;    // 1 to 64 letters, digits, "-" and "_"
    std::string name;  // never empty: the first 8 characters of `id` when the service gave none
    std::string os;
    std::optional<std::string> policy_key;
    std::optional<std::string> lan_address;  // a private IPv4 address, canonical dotted form
    std::optional<std::uint64_t> lan_seen_s_ago;
    bool operator==(const ConnectDevice&) const = default;
};

struct ConnectDeviceList {
    std::optional<std::string> self_id;
    std::optional<std::string> self_name;
    std::vector<ConnectDevice> devices;  // in the order of the answer
};

// One entry of the list; nothing when it is not an object or its id breaks the id rule.
std::optional<ConnectDevice> parse_connect_device(const nlohmann::json& entry);
// The answer of GET /v1/connect/devices; nothing unless it is an object with a "devices" array.
// Entries that do not parse are left out.
std::optional<ConnectDeviceList> parse_device_list(const nlohmann::json& body);

// The command `direct_devices`: the connect service's device list object.
boost::asio::awaitable<Result<nlohmann::ordered_json>> direct_devices(const Timings& timings);

// A JSON request to another account computer's daemon through the dial route; answers the body
// when the status is below 400, read within `limits`. Runs the connect gate itself, so no caller can
// skip it.
boost::asio::awaitable<Result<nlohmann::json>> dial_request(const Timings& timings, std::uint16_t connect_port,
                                                            std::string_view id, std::string method, std::string path,
                                                            std::optional<nlohmann::json> body,
                                                            std::chrono::seconds timeout,
                                                            http::AnswerLimits limits = {});

// This computer's own id under the connect service and the name of the device `id`; both absent
// on any failure.
struct ConnectLookup {
    std::optional<std::string> self_id;
    std::optional<std::string> name;
};
// Asks the connect service (port 7314); an id that breaks the id rule sends nothing.
boost::asio::awaitable<ConnectLookup> find_connect_device(std::string_view id);

// Succeeds only when `address` is the verified home-network address of account computer `id`.
boost::asio::awaitable<Status> verify_lan_address(const Timings& timings, std::string_view id,
                                                  std::string_view address);
// Checks a stream target: a tailnet address, or with a connect id that computer's verified
// home-network address.
boost::asio::awaitable<Status> resolve_stream_host(const Timings& timings, std::string_view address,
                                                   std::optional<std::string> connect_id);
// Wakes the path to account computer `id` and waits (bounded) until host:port accepts TCP.
boost::asio::awaitable<void> wait_for_device_port(const Timings& timings, std::string_view id, std::string_view host,
                                                  std::uint16_t port, std::chrono::milliseconds limit);

// Tests: moves the instant of the last successful gate check back by `by`, as if that much time had
// passed, so that the memo's real length can be tested without waiting for it.
void age_connect_memo(std::chrono::steady_clock::duration by);

}  // namespace vidovo
