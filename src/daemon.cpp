/*
 * Carries requests from the page to a ZV daemon over HTTP and shapes the answers for it. A request
 * is decoded from JSON, its path checked and its target turned into a base URL: this computer, an
 * account computer through the local connect service, or a tailnet address. `daemon_request` runs
 * these steps in order and sends nothing unless all of them pass; failures come back as errors
 * with a kind and a text. The host override for the local daemon is the one piece of state kept
 * here, behind its own mutex.
 */
#include "daemon.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "app_state.hpp"
#include "args.hpp"
#include "base64.hpp"
#include "connect.hpp"
#include "http.hpp"
#include "names.hpp"

namespace vidovo {

namespace asio = boost::asio;

// Fields are checked one after the other and the first bad one decides the error. For the optional
// fields the test is on the result, not on the value inside it, so an absent `raw`, `timeout_s` or
// `binary` passes and stays empty. The target, method and path are only read here;
// `daemon_request` judges them.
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
    req.ip = std::move(*ip);
    req.method = std::move(*method);
    req.path = std::move(*path);
    req.body = f.optional_json("body");
    req.raw = std::move(*raw);
    req.timeout_s = *timeout;
    req.binary = *binary;
    return req;
}

// ----- targets and the path rule ----------------------------------------------------------------

namespace {

constexpr std::string_view connect_prefix = "connect:";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 maps 'A' to 'Z' onto 'a' to 'z', so one range test covers both cases; '@'
// becomes 0x60 and '[' becomes 0x7B, both just outside the range.
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Four decimal numbers of 0 to 255 separated by dots, none written with a leading zero.
std::optional<std::array<unsigned, 4>> parse_dotted_quad(std::string_view text) {
    std::array<unsigned, 4> parts{};
    std::size_t i = 0;
    for (std::size_t p = 0; p < 4; ++p) {
        if (p > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        // Stops after three digits, so `value` cannot pass 999 or overflow. For "1000" it reads
        // 100, and the left-over 0 then fails as a missing dot or as trailing text.
        while (i < text.size() && is_ascii_digit(text[i]) && i - start < 3)
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t length = i - start;
        // Refuses an empty part, "01" and 256, but lets a lone "0" through. Some parsers read a
        // leading zero as octal, so such a part could name another address elsewhere.
        if (length == 0 || (length > 1 && text[start] == '0') || value > 255) return std::nullopt;
        parts[p] = value;
    }
    if (i != text.size()) return std::nullopt;
    return parts;
}

// The standard text form of IPv6 (glibc's inet_pton: hex groups, "::", an optional dotted IPv4
// tail); brackets, zones and ports are not part of it.
std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text) {
    // 45 characters is the longest text form, with a dotted IPv4 tail; `INET6_ADDRSTRLEN` is that
    // plus the closing NUL.
    if (text.empty() || text.size() > 45) return std::nullopt;
    // `inet_pton` reads a C string and would stop at an embedded NUL, ignoring what follows; this
    // pass over the whole text refuses that byte along with any other outside the alphabet.
    for (char c : text)
        if (!(is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || c == ':' || c == '.'))
            return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// Lower case and the longest run of zero groups shortened to "::" (RFC 5952, which glibc follows).
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return out;
}

Error invalid_path(std::string_view path) {
    return make_error("bad_request", "invalid daemon path '" + std::string(path) + "'");
}

// Guards `override_host`. Readers get a copy, so a change made meanwhile cannot alter a URL that
// is being built.
std::mutex override_mutex;
std::optional<std::string> override_host;

}  // namespace

std::optional<std::string> daemon_host_override() {
    std::lock_guard lock(override_mutex);
    return override_host;
}

void set_daemon_host_override(std::optional<std::string> host) {
    std::lock_guard lock(override_mutex);
    override_host = std::move(host);
}

// An override replaces the host alone, the port stays the caller's. It goes into the URL as it is,
// so an IPv6 literal would have to come with its brackets.
std::string local_base_url(std::uint16_t port) {
    const auto host = daemon_host_override();
    return "http://" + host.value_or("127.0.0.1") + ":" + std::to_string(port);
}

// True for an empty text, as `all_of` is on an empty range; a caller that needs an id must check
// for that itself, as `is_account_computer_id` does.
bool is_safe_id(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_account_computer_id(std::string_view id) { return !id.empty() && id.size() <= 64 && is_safe_id(id); }

// Accepts '.' besides what `is_safe_id` accepts, and answers the opposite question. An empty text
// gives false, so emptiness needs its own check here too.
bool has_non_token_char(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !(is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'); });
}

bool is_private_ipv4(std::string_view text) {
    const auto quad = parse_dotted_quad(text);
    if (!quad) return false;
    const unsigned a = (*quad)[0], b = (*quad)[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// Answers the address rebuilt from its parsed bytes rather than the caller's spelling, so what
// goes into a URL is in standard form. An address that parses but lies outside the ranges falls
// through to the last error, while text that is no address at all gets its own.
Result<TailnetAddress> is_tailnet_address(std::string_view text) {
    if (const auto quad = parse_dotted_quad(text)) {
        const auto [a, b, c, d] = *quad;
        if (a == 100 && b >= 64 && b <= 127)
            return TailnetAddress{std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                                      std::to_string(d),
                                  false};
    } else if (const auto v6 = parse_ipv6(text)) {
        const auto& x = *v6;
        // Compares the first six bytes, the prefix fd7a:115c:a1e0::/48; the other ten may be
        // anything.
        if (x[0] == 0xfd && x[1] == 0x7a && x[2] == 0x11 && x[3] == 0x5c && x[4] == 0xa1 && x[5] == 0xe0)
            return TailnetAddress{ipv6_text(x), true};
    } else {
        return make_error("bad_request", "'" + std::string(text) + "' is not an IP address");
    }
    return make_error("bad_request", std::string(text) + " is not a tailnet address");
}

Result<std::string> daemon_base_url(std::string_view target) {
    if (target == "local") return local_base_url(daemon_port);
    if (target.starts_with(connect_prefix)) {
        const auto id = target.substr(connect_prefix.size());
        if (!is_account_computer_id(id)) return make_error("bad_request", "that is not an account computer id");
        // Always the loopback address: the host override applies to "local" alone. The id was
        // limited to letters, digits, '-' and '_' above, so it stays a single path segment.
        return "http://127.0.0.1:" + std::to_string(connect_port) + "/v1/connect/dial/" + std::string(id);
    }
    auto address = is_tailnet_address(target);
    if (!address) return address.error();
    // IPv6 needs brackets in a URL, or its colons would run into the one before the port.
    const std::string host = address->v6 ? "[" + address->text + "]" : address->text;
    return "http://" + host + ":" + std::to_string(daemon_port);
}

// Answers nothing when the path is accepted and an error when it is refused. The text searches
// cover the whole path with its query; the stricter segment rules cover the route alone, so
// "/v1/x?q=a%20b" passes while "/v1/a%20b" does not.
std::optional<Error> check_daemon_path(std::string_view path) {
    if (!path.starts_with("/v1/")) return invalid_path(path);
    for (std::string_view refused : {"://", "..", "\n", "\\"})
        if (path.find(refused) != std::string_view::npos) return invalid_path(path);
    // The path goes out byte for byte, so a blank or a control byte could only break the request line.
    for (char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return invalid_path(path);
    // Percent escapes may use either case, so "%2E" must be caught like "%2e"; the lowered copy is
    // only searched, never sent.
    std::string lower(path);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (lower.find("%2e") != std::string::npos || lower.find("%00") != std::string::npos) return invalid_path(path);

    // The part before the query is what a daemon routes on, and it must mean exactly what it says:
    // no fragment, no escapes, and no segment that a server or proxy could fold away ("", ".", "..").
    const std::string_view route = path.substr(0, path.find('?'));
    if (route.find_first_of("#%") != std::string_view::npos) return invalid_path(path);
    // Starts behind the leading slash and runs while `start` is at most the size, so a trailing
    // slash is seen as an empty last segment. For "/v1/" the first round reads "v1" and moves
    // `start` to 4, the size; the second finds an empty segment and refuses the path.
    for (std::size_t start = 1; start <= route.size();) {
        const auto end = std::min(route.find('/', start), route.size());
        const auto segment = route.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return invalid_path(path);
        start = end + 1;
    }
    return std::nullopt;
}

// ----- the request executor ---------------------------------------------------------------------

namespace {

constexpr std::uint64_t default_timeout_s = 20;
// Longer limits are no limit for people; the cap keeps the clock arithmetic from overflowing.
constexpr std::uint64_t longest_timeout_s = 100ull * 365 * 24 * 3600;

// Both a refused connection and any other failure are reported as "unreachable", with different
// texts; a time-out keeps its own kind, so callers can tell a slow daemon from an absent one.
Error daemon_send_error(const http::Failure& failure) {
    switch (failure.kind) {
        case http::FailureKind::timeout: return make_error("timeout", "zvd did not answer in time");
        case http::FailureKind::connect:
            return make_error("unreachable", "could not connect to zvd (is ZV running on that machine?)");
        default: return make_error("unreachable", failure.description);
    }
}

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
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        out[lower] = value;
    }
    return out;
}

}  // namespace

// `req` is taken by value because the coroutine outlives the call expression that starts it;
// `state` is a reference and must stay alive until the coroutine ends. An HTTP error status still
// counts as an answer: only a refused or failed request gives an error.
asio::awaitable<Result<DaemonResp>> daemon_request(AppState& state, DaemonReq req) {
    if (auto refused = check_daemon_path(req.path)) co_return *refused;
    auto base = daemon_base_url(req.ip);
    if (!base) co_return base.error();
    // Only account computers go through the connect service, so only they wait for its gate. It
    // comes after the path and target checks, so a request refused by those never causes that
    // wait.
    if (req.ip.starts_with(connect_prefix)) {
        auto gate = co_await ensure_connect_cached();
        if (!gate) co_return gate.error();
    }
    auto method = normalize_method(req.method);
    if (!method) co_return method.error();
    // One body and one content type: a JSON body and raw bytes together would leave it to the daemon
    // to pick which of two content types to believe.
    if (req.body && req.raw) co_return make_error("bad_request", "a request carries either body or raw, not both");

    auto request = http::build_request(std::move(*method), *base + req.path);
    // Without a limit of its own a request gets 20 seconds. The cap is 3,153,600,000 seconds,
    // about 3.15e18 nanoseconds, which still fits a signed 64-bit count (about 9.22e18).
    request.timeout = std::chrono::seconds(std::min(req.timeout_s.value_or(default_timeout_s), longest_timeout_s));
    if (req.body) http::set_json_body(request, *req.body);
    if (req.raw) {
        http::set_request_header(request, "content-type", "application/octet-stream");
        request.body = std::move(*req.raw);
    }

    auto sent = co_await state.client.send(std::move(request));
    if (auto* failure = std::get_if<http::Failure>(&sent)) co_return daemon_send_error(*failure);
    auto& answer = std::get<http::Response>(sent);

    DaemonResp resp;
    resp.status = answer.status;
    const auto head_ms = std::chrono::duration_cast<std::chrono::milliseconds>(answer.head_elapsed);
    resp.ms = static_cast<std::uint64_t>(head_ms.count());
    resp.headers = header_object(answer.headers);
    // One of the three body forms is chosen. Base64 is for answers below 300 only, so a failed
    // binary download still brings its error as JSON or text that the page can read. Text is the
    // last resort, for a body that does not parse as JSON.
    if (req.binary.value_or(false) && answer.status < 300) {
        resp.b64 = base64_encode(answer.body);
    } else if (auto value = http::parse_json_body(answer.body)) {
        resp.json = std::move(*value);
    } else {
        resp.text = lossy_utf8(answer.body);
    }
    co_return resp;
}

// Every key is present in each answer, with null for the forms not used, and the keys keep the
// order in which they are set here.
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

// Asks the local daemon, with a short limit of 5 seconds. Nothing is answered both when no one is
// signed in and when the daemon fails or replies oddly, so callers cannot read it as proof of
// being signed out.
asio::awaitable<std::optional<std::string>> signed_in_account_id(AppState& state) {
    DaemonReq req;
    req.ip = "local";
    req.method = "GET";
    req.path = "/v1/account/status";
    req.timeout_s = 5;
    auto resp = co_await daemon_request(state, std::move(req));
    if (!resp || resp->status != 200 || !resp->json.is_object()) co_return std::nullopt;
    const auto& body = resp->json;
    const auto signed_in = body.find("signed_in");
    const auto account = body.find("account_id");
    // Compares with the JSON value true, so a string "true" or a number 1 does not count as signed
    // in. The missing-key tests come first because the end iterator must not be dereferenced.
    if (signed_in == body.end() || *signed_in != true || account == body.end() || !account->is_string())
        co_return std::nullopt;
    const auto& id = account->get_ref<const std::string&>();
    // The id must be 1 to 128 characters of letters, digits, '.', '_' and '-'; anything else is
    // treated as no account.
    if (id.empty() || id.size() > 128 || has_non_token_char(id)) co_return std::nullopt;
    co_return id;
}

}  // namespace vidovo
