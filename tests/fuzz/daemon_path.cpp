// The path rule and the route rules of daemon_call, fed "<method>\n<path>\n<JSON body>[\n<raw>]".
// An accepted path must mean to a daemon exactly the route the rules judged, and the rules must
// judge a request the same however its method is cased or whatever query follows the route.
#include <algorithm>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "daemon/daemon.hpp"
#include "fuzz.hpp"
#include "shell/json.hpp"

namespace {

using vidovo::RouteVerdict;

bool same(const RouteVerdict& a, const RouteVerdict& b) {
    return a.kind == b.kind && a.refusal == b.refusal && a.action == b.action && a.detail == b.detail;
}

std::string flip_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return out;
}

void check_accepted_path(std::string_view path) {
    FUZZ_REQUIRE(path.starts_with("/v1/"));
    FUZZ_REQUIRE(!vidovo::check_daemon_path(path));
    for (const char c : path) FUZZ_REQUIRE(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '\\');
    // What a daemon routes on: no escape, fragment or parameter that it could read another way,
    // and no segment that a server could fold into its neighbour.
    const std::string_view route = path.substr(0, path.find('?'));
    FUZZ_REQUIRE(route.find_first_of("#%;") == std::string_view::npos);
    FUZZ_REQUIRE(route.find("//") == std::string_view::npos && !route.ends_with('/'));
    FUZZ_REQUIRE(route.find("/./") == std::string_view::npos && !route.ends_with("/."));
    FUZZ_REQUIRE(route.find("/../") == std::string_view::npos && !route.ends_with("/.."));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::fields(fuzz::bytes(data, size), 4);
    const std::string method_text(parts[0]);
    vidovo::DaemonReq req;
    req.method = vidovo::normalize_method(method_text);
    if (parts.size() > 1) req.path = std::string(parts[1]);
    if (parts.size() > 2) {
        auto body = shell::read_json(parts[2]);
        if (auto* value = std::get_if<nlohmann::json>(&body)) req.body = std::move(*value);
    }
    if (parts.size() > 3) req.raw = std::string(parts[3]);

    if (!vidovo::check_daemon_path(req.path)) check_accepted_path(req.path);

    const RouteVerdict verdict = vidovo::judge_route(req);
    switch (verdict.kind) {
        case RouteVerdict::refuse:
            FUZZ_REQUIRE(!verdict.refusal.kind.empty() && !verdict.refusal.message.empty());
            break;
        case RouteVerdict::confirm:
            FUZZ_REQUIRE(!verdict.action.empty() && !req.raw);
            // The person allows what they read: nothing in the dialog's text may hide or reorder.
            FUZZ_REQUIRE(vidovo::is_valid_utf8(verdict.detail));
            vidovo::for_each_code_point(verdict.detail, [](char32_t c, std::string_view) {
                FUZZ_REQUIRE(c == U'\n' || !vidovo::hides_text(c));
            });
            break;
        case RouteVerdict::pass:
            break;
    }

    // The routes that are never sent from the screen, whatever the method, body or query.
    const std::string_view route = std::string_view(req.path).substr(0, req.path.find('?'));
    const auto& method = req.method;
    if (route == "/v1/account" || route.starts_with("/v1/account/") || route == "/v1/accounts/import" ||
        (route.starts_with("/v1/approvers") && (!method || *method != "GET")))
        FUZZ_REQUIRE(verdict.kind == RouteVerdict::refuse);
    if (route == "/v1/kill" && method && *method == "POST" && req.body && req.body->is_object() &&
        req.body->contains("engaged") && (*req.body)["engaged"] == false)
        FUZZ_REQUIRE(verdict.kind != RouteVerdict::pass);
    if (req.raw && verdict.kind != RouteVerdict::pass) FUZZ_REQUIRE(verdict.kind == RouteVerdict::refuse);

    vidovo::DaemonReq other = req;
    other.method = vidovo::normalize_method(flip_case(method_text));
    FUZZ_REQUIRE(same(vidovo::judge_route(other), verdict));
    other = req;
    other.path = std::string(route) + "?engaged=false&decision=allow";
    FUZZ_REQUIRE(same(vidovo::judge_route(other), verdict));
    return 0;
}
