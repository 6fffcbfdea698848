// The text side of the page protocol: reading a call, writing an answer. Pure functions, no GTK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::detail {

// JSON text for the page; invalid UTF-8 in strings becomes U+FFFD instead of failing.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// One call as the page sends it: {cmd, args, top, call}.
struct Envelope {
    std::string cmd;
    nlohmann::json args;     // always an object
    bool top = false;        // sent from the top frame
    std::uint64_t call = 0;  // the page's number for the call, under which its answer is delivered
};

// Reads the calls of a message: one call, or an array of calls the page made together (in one
// turn of its event loop); the error text when the message or any call in it is not one.
std::variant<std::vector<Envelope>, std::string> read_calls(std::string_view text);

// True when `uri` is exactly on <scheme>://<host>/ (scheme letters in any case; no user, no
// port, host compared as written).
bool uri_on_origin(std::string_view uri, std::string_view scheme, std::string_view host);

// The answers the page's promise settles with, delivered under the call's number.
std::string reply_value(const nlohmann::ordered_json& value);
std::string reply_error(std::string_view error);

}  // namespace shell::detail
