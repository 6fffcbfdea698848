// Requests built and answers read, as values: the small steps the client's users take around an
// exchange.
#include <algorithm>

#include "base/text.hpp"
#include "net/http_detail.hpp"
#include "shell/json.hpp"

namespace vidovo::http {

// The first field of that name wins, whatever its case. A field that is present but empty gives an
// empty string, not nullopt.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [field, value] : headers)
        if (ascii_iequals(field, name)) return value;
    return std::nullopt;
}

Request build_request(std::string method, std::string url) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

void set_json_body(Request& request, const nlohmann::json& value) {
    // Invalid UTF-8 in a string is replaced with U+FFFD; by default dump would throw.
    request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A content type set earlier is kept. One added afterwards with set_request_header would stand
    // beside this one.
    const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const auto& field) { return ascii_iequals(field.first, "content-type"); });
    if (!typed) request.headers.emplace_back("content-type", "application/json");
}

// Adds a field and never replaces one: adding "A" to a, b, c gives a, A, b, c, and header_value
// still finds the first.
void set_request_header(Request& request, std::string name, std::string value) {
    auto& headers = request.headers;
    auto last_same = std::find_if(headers.rbegin(), headers.rend(),
                                  [&](const auto& field) { return ascii_iequals(field.first, name); });
    // Right after the last field of that name; at the end when there is none.
    headers.emplace(last_same == headers.rend() ? headers.end() : last_same.base(), std::move(name), std::move(value));
}

// Malformed text and too many values both end as nullopt here; read_json_answer tells them apart.
std::optional<nlohmann::json> parse_json_body(std::string_view body, std::size_t max_values) {
    auto parsed = shell::read_json(body, {.max_values = max_values});
    if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::move(*value);
    return std::nullopt;
}

// Only too many values make a failure. Any other refusal is a success that holds nullopt, which
// differs from a JSON null, held as a value.
HttpResult<std::optional<nlohmann::json>> read_json_answer(std::string_view body, std::size_t max_values) {
    auto parsed = shell::read_json(body, {.max_values = max_values});
    if (auto* value = std::get_if<nlohmann::json>(&parsed)) return std::optional(std::move(*value));
    if (std::get<shell::JsonRefusal>(parsed).reason == shell::JsonRefusal::Reason::too_many_values)
        return failure(
            FailureKind::too_long,
            "the answer holds more than " + std::to_string(max_values) + " values, the most this request reads", true);
    return std::optional<nlohmann::json>();
}

}  // namespace vidovo::http
