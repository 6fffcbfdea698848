// A request of the page to a daemon, run once daemon_call's route rules (daemon_call.cpp) let it
// through: read from the page's object, sent to the daemon its target names and answered whatever
// the status, with no more of the answer than the page shows of that route. This computer's
// signed-in account is asked the same way.
#include <algorithm>

#include "base/args.hpp"
#include "base/base64.hpp"
#include "base/text.hpp"
#include "connect/connect.hpp"
#include "core/app_state.hpp"
#include "daemon/daemon.hpp"
#include "net/daemon_errors.hpp"
#include "net/http.hpp"

namespace vidovo {

namespace asio = boost::asio;

Result<DaemonReq> decode_daemon_req(const nlohmann::json& object) {
    Fields f(object);
    DaemonReq req;
    auto ip = f.string("ip");
    if (!ip) return ip.error();
    auto method = f.string("method");
    if (!method) return method.error();
    auto path = f.string("path");
    if (!path) return path.error();
    auto raw = f.optional_string("raw");
    if (!raw) return raw.error();
    auto timeout = f.optional_u64("timeout_s");
    if (!timeout) return timeout.error();
    auto binary = f.optional_bool("binary");
    if (!binary) return binary.error();
    req.target = parse_daemon_target(*ip);
    req.method = normalize_method(*method);
    req.path = std::move(*path);
    req.body = f.optional_json("body");
    req.raw = std::move(*raw);
    req.timeout_s = *timeout;
    req.binary = *binary;
    return req;
}

// ----- the request executor ---------------------------------------------------------------------

http::AnswerLimits answer_limits(std::string_view path) {
    const std::string_view route = path.substr(0, path.find('?'));
    // A folder's listing: some 6 to 10 values an entry, and folders of tens of thousands of files.
    if (route == "/v1/files/list") return {std::size_t{32} << 20, 600'000};
    // A picture (a screenshot, a clipboard image in Base64) in few values.
    if (route == "/v1/screenshot" || route == "/v1/clipboard") return {std::size_t{32} << 20, 1'000};
    // The waiting requests, polled on every computer every 4 s: a dozen values each. A computer that
    // a requester floods with ten thousand of them (some 2 MB) is still read whole, or a genuine
    // request would hide behind the flood until it expired; some 19,000 fit.
    if (route == "/v1/approvals") return {std::size_t{8} << 20, 250'000};
    return {};
}

namespace {

// Longer limits are no limit for people; the cap keeps the clock arithmetic from overflowing.
constexpr std::uint64_t longest_timeout_s = 100ull * 365 * 24 * 3600;

// Fields whose value holds a control byte (other than tab) or a byte past ASCII are left out; names
// go to lower case and a later field replaces an earlier one of the same name.
nlohmann::json header_object(const http::Headers& headers) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : headers) {
        const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte == '\t' || (byte >= 32 && byte < 127);
        });
        if (!printable) continue;
        out[ascii_lower(name)] = value;
    }
    return out;
}

}  // namespace

std::optional<Error> check_daemon_req(const DaemonReq& req) {
    // One body and one content type: a JSON body and raw bytes together would leave it to the daemon
    // to pick which of two content types to believe, and the route rules judge only the JSON body.
    if (req.body && req.raw) return make_error("bad_request", "a request carries either body or raw, not both");
    if (auto refused = check_daemon_path(req.path)) return refused;
    if (!req.target) return req.target.error();
    return std::nullopt;
}

asio::awaitable<Result<DaemonResp>> daemon_request(AppState& state, DaemonReq req) {
    if (auto refused = check_daemon_req(req)) co_return *refused;
    co_return co_await send_daemon_req(state, std::move(req));
}

asio::awaitable<Result<DaemonResp>> send_daemon_req(AppState& state, DaemonReq req) {
    auto base = co_await open_daemon_target(state.timings, req.target.value());
    if (!base) co_return base.error();
    if (!req.method) co_return req.method.error();

    auto request = http::build_request(std::move(*req.method), *base + req.path);
    const http::AnswerLimits limits = answer_limits(req.path);
    request.body_limit = limits.bytes;
    request.timeout = std::chrono::seconds(std::min(req.timeout_s.value_or(default_timeout_s), longest_timeout_s));
    if (req.body) http::set_json_body(request, *req.body);
    if (req.raw) {
        http::set_request_header(request, "content-type", "application/octet-stream");
        request.body = std::move(*req.raw);
    }

    auto sent = co_await state.client.send(std::move(request));
    if (auto* failure = std::get_if<http::Failure>(&sent)) co_return http::failure_error(*failure, http::Asked::daemon);
    auto& answer = std::get<http::Response>(sent);

    DaemonResp resp;
    resp.status = answer.status;
    const auto head_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answer.head_elapsed);
    resp.ms = static_cast<std::uint64_t>(head_ms.count());
    resp.headers = header_object(answer.headers);
    if (req.binary.value_or(false) && answer.status < 300) {
        resp.b64 = base64_encode(answer.body);
        co_return resp;
    }
    auto value = http::read_json_answer(answer.body, limits.values);
    if (auto* failure = std::get_if<http::Failure>(&value))
        co_return http::failure_error(*failure, http::Asked::daemon);
    if (auto& parsed = std::get<std::optional<nlohmann::json>>(value))
        resp.json = std::move(*parsed);
    else
        resp.text = lossy_utf8(answer.body);
    co_return resp;
}

nlohmann::ordered_json daemon_response_json(const DaemonResp& resp) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = resp.status;
    out["headers"] = nlohmann::ordered_json(resp.headers);
    out["json"] = nlohmann::ordered_json(resp.json);
    out["text"] = resp.text ? nlohmann::ordered_json(*resp.text) : nlohmann::ordered_json(nullptr);
    out["b64"] = resp.b64 ? nlohmann::ordered_json(*resp.b64) : nlohmann::ordered_json(nullptr);
    out["ms"] = resp.ms;
    return out;
}

asio::awaitable<std::optional<std::string>> signed_in_account_id(AppState& state) {
    DaemonReq req;
    req.target = DaemonTarget{};  // this computer's daemon
    req.method = std::string("GET");
    req.path = "/v1/account/status";
    req.timeout_s = 5;
    auto resp = co_await daemon_request(state, std::move(req));
    if (!resp || resp->status != 200 || !resp->json.is_object()) co_return std::nullopt;
    const auto& body = resp->json;
    const auto signed_in = body.find("signed_in");
    const auto account = body.find("account_id");
    if (signed_in == body.end() || *signed_in != true || account == body.end() || !account->is_string())
        co_return std::nullopt;
    const auto& id = account->get_ref<const std::string&>();
    if (id.empty() || id.size() > 128 || has_non_token_char(id)) co_return std::nullopt;
    co_return id;
}

}  // namespace vidovo
