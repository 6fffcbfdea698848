// Requests of the page to a daemon, and their answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "net/http.hpp"
#include "targets/targets.hpp"

namespace vidovo {

// The time limit of a request that does not name one.
inline constexpr std::uint64_t default_timeout_s = 20;

// A request the page describes, read once where the command's arguments are read (keys not listed
// are ignored, null counts as absent). The target is decoded and the method normalised there; one
// that cannot be used keeps its refusal, which is reported in its turn (check_daemon_req, then
// send_daemon_req).
struct DaemonReq {
    Result<DaemonTarget> target = DaemonTarget{};     // the page's `ip`
    Result<std::string> method = std::string("GET");  // normalize_method of the page's `method`
    std::string path;                                 // "/v1/..." with an optional query
    std::optional<nlohmann::json> body;
    std::optional<std::string> raw;
    std::optional<std::uint64_t> timeout_s;  // absent: `default_timeout_s`
    std::optional<bool> binary;
};

// Reads the page's `req` object; the error is the reason ("missing field `ip`", ...).
Result<DaemonReq> decode_daemon_req(const nlohmann::json& object);

// ----- the request executor ---------------------------------------------------------------------

struct DaemonResp {
    unsigned status = 0;
    nlohmann::json headers = nlohmann::json::object();  // lower-case name -> value
    nlohmann::json json;                                // null when absent
    std::optional<std::string> text;
    std::optional<std::string> b64;
    std::uint64_t ms = 0;
};

// The one normalisation of a request's method, made where the request is read, so that the route
// rules and the executor judge what is sent: ASCII upper case, all else unchanged. An empty method,
// or one holding a byte that is not an HTTP token character (every non-ASCII byte included), is
// "bad_request: bad method". Defined beside the route rules (daemon_call.cpp).
Result<std::string> normalize_method(std::string_view method);

// What refuses a request before anything is resolved, asked or sent, in this order: a JSON body
// beside raw bytes, the path rule, the target.
std::optional<Error> check_daemon_req(const DaemonReq& req);
// Sends a request that check_daemon_req passed, with AppState's client: the connect gate of a
// "connect:" target, the method, then the exchange. Answers whatever the status; errors are whole
// command-error texts.
boost::asio::awaitable<Result<DaemonResp>> send_daemon_req(AppState& state, DaemonReq req);
// check_daemon_req, then send_daemon_req.
boost::asio::awaitable<Result<DaemonResp>> daemon_request(AppState& state, DaemonReq req);
// What one answer of a daemon may cost, by the route of `path` (its query aside), sized to what the
// page shows of it. The answer goes on to the page, which builds every value again; one that costs
// more would stall the page, and a computer polled every few seconds could keep it stalled. Every
// reader of a route's answer, whichever way it reaches the daemon, reads it with these limits.
http::AnswerLimits answer_limits(std::string_view path);
// {status, headers, json, text, b64, ms} in this order.
nlohmann::ordered_json daemon_response_json(const DaemonResp& resp);
// The signed-in account id of this computer's daemon, or nothing.
boost::asio::awaitable<std::optional<std::string>> signed_in_account_id(AppState& state);

// ----- daemon_call and its route rules ----------------------------------------------------------

// What the route rules make of a request before anything is resolved, asked or sent. The rules
// judge what would be sent: the method as normalize_method gives it, the path before its "?", the
// JSON body; a raw body is refused on every route a rule governs.
struct RouteVerdict {
    enum Kind { pass, refuse, confirm } kind = pass;
    Error refusal;       // refuse: the command error
    std::string action;  // confirm: what the person allows ("turn off the kill switch")
    std::string detail;  // confirm: the paragraph under the question
};
RouteVerdict judge_route(const DaemonReq& req);

// The command: route rules (refuse, confirm natively, or pass), then check_daemon_req and send_daemon_req.
boost::asio::awaitable<Result<nlohmann::ordered_json>> daemon_call(AppState& state, ConfirmDialog& dialog,
                                                                   DaemonReq req);
// How long the page's `daemon_call` of `req` may take, answer included: its time limit as the command
// bounds it. None for a change the person confirms first, which waits for them as long as they take.
std::optional<std::chrono::seconds> daemon_call_limit(const DaemonReq& req);

// Who a target is, for the texts of dialogs.
struct ResolvedTarget {
    enum Kind { this_computer, named, unnamed } kind = unnamed;
    std::string name;  // for `named`
};
// Never fails: whatever cannot be found makes the target `unnamed` (or, for a tailnet address with
// `local_if_unnamed`, this computer).
boost::asio::awaitable<ResolvedTarget> resolve_daemon_target(const Timings& timings, DaemonTarget target,
                                                             bool local_if_unnamed);
// This computer as "this Mac" (form 0), "this PC" (form 1) or "this computer" (form 2); a named
// device by its cleaned name (48 characters), or "another of your devices".
std::string daemon_target_label(const ResolvedTarget& target, int form);
// The form of this platform's wording: "this computer" on Linux.
inline constexpr int this_platform_label_form = 2;

}  // namespace vidovo
