#include "daemon/account.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "daemon/daemon.hpp"

namespace vidovo {

using json = nlohmann::json;

bool is_computer_name(std::string_view text) {
    if (trim_space(text).empty() || code_point_count(text) > 64) return false;
    return !has_control(text);
}

namespace {

// ASCII only, whatever the process locale says.

bool is_check_code(const json& value) {
    if (!value.is_string()) return false;
    const auto& code = value.get_ref<const std::string&>();
    return !code.empty() && code.size() <= 8 && std::all_of(code.begin(), code.end(), is_ascii_alnum);
}

Error bad_request(std::string message) { return make_error("bad_request", std::move(message)); }

// The checks of a POST to an allowed path; nothing when it may go, the refusal otherwise, and
// `forbidden` when the path is none of them.
std::optional<Error> check_post(std::string_view path, const json& body, const Error& forbidden) {
    if (path == "/v1/account/invite") {
        if (!body.is_object()) return bad_request("the invite takes a name");
        for (const auto& [name, value] : body.items())
            if (name != "name") return bad_request("unknown field");
        const auto name = body.find("name");
        if (name != body.end() && !(name->is_string() && is_computer_name(name->get_ref<const std::string&>())))
            return bad_request("that is not a computer name");
        return std::nullopt;
    }
    constexpr std::string_view pending = "/v1/account/pending/";
    if (!path.starts_with(pending)) return forbidden;
    const std::string_view rest = path.substr(pending.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return bad_request("bad path");
    if (!is_account_computer_id(rest.substr(0, slash))) return bad_request("bad computer id");
    const std::string_view action = rest.substr(slash + 1);
    if (action == "deny") return body.is_null() ? std::nullopt : std::optional(bad_request("this route takes no body"));
    if (action != "approve") return bad_request("bad path");
    if (!body.is_object()) return bad_request("approving needs the 4-character check");
    const auto confirm = body.find("confirm");
    if (body.size() != 1 || confirm == body.end() || !is_check_code(*confirm))
        return bad_request("approving needs only the 4-character check");
    return std::nullopt;
}

}  // namespace

Result<AccountRoute> check_account_request(std::string_view method, std::string_view path, const json& body) {
    if (path.find('?') != std::string_view::npos) return bad_request("this route takes no query");
    std::string upper(method);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    const Error forbidden =
        make_error("forbidden", "RI Vidovo does not call " + upper + " " + std::string(path) + " on this computer");

    if (upper == "GET") {
        constexpr std::array<std::string_view, 3> readable = {"/v1/account/status", "/v1/account/pending",
                                                              "/v1/account/devices"};
        if (std::find(readable.begin(), readable.end(), path) == readable.end()) return forbidden;
        if (!body.is_null()) return bad_request("this route takes no body");
        return AccountRoute{upper, std::chrono::seconds(15)};
    }
    if (upper == "POST") {
        if (auto refused = check_post(path, body, forbidden)) return *refused;
        return AccountRoute{upper, std::chrono::seconds(180)};
    }
    return forbidden;
}

boost::asio::awaitable<Result<JsonAnswer>> local_daemon_call(const Timings& timings, std::string method,
                                                             std::string path, std::optional<json> body,
                                                             std::chrono::seconds timeout) {
    if (auto refused = check_daemon_path(path)) co_return *refused;
    co_await probe_daemon_host(timings, daemon_port);
    co_return co_await json_request(std::move(method), local_base_url(daemon_port) + path, timeout, std::move(body));
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> account_call(const Timings& timings, std::string method,
                                                                    std::string path, json body) {
    auto route = check_account_request(method, path, body);
    if (!route) co_return route.error();
    std::optional<json> sent;
    if (!body.is_null()) sent = std::move(body);
    auto answer = co_await local_daemon_call(timings, route->method, std::move(path), std::move(sent), route->timeout);
    if (!answer) co_return answer.error();
    co_return nlohmann::ordered_json{{"status", answer->status}, {"json", std::move(answer->body)}};
}

}  // namespace vidovo
