/*
 * Turns the page's text into call envelopes and builds the JSON text of replies. `read_calls`
 * parses the text and passes the single object, or each array element in turn, to `read_call`,
 * which checks the fields; the first failure comes back as a string in place of the calls.
 * `json_text` is the writer behind both reply functions, while `uri_on_origin` separately tests
 * whether an address has a given scheme and host.
 */
#include "shell/detail/message.hpp"

#include "shell/json.hpp"

namespace shell::detail {

using nlohmann::json;

// Invalid UTF-8 inside a string is written as U+FFFD; with the default handler, dump would throw
// instead.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

std::variant<Envelope, std::string> read_call(const json& message) {
    if (!message.is_object()) return std::string("invalid message: not an object");

    Envelope envelope;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return std::string("invalid message: `cmd` must be a command name");
    envelope.cmd = cmd->get<std::string>();

    auto args = message.find("args");
    if (args == message.end() || args->is_null())
        envelope.args = json::object();
    else if (args->is_object())
        envelope.args = *args;
    else
        return std::string("invalid message: `args` must be an object");

    auto top = message.find("top");
    // Anything but a literal true, even 1 or "true", counts as false rather than as an error.
    envelope.top = top != message.end() && top->is_boolean() && top->get<bool>();

    // A whole number the page's own numbers can hold exactly (up to 2^53).
    auto call = message.find("call");
    // The type test comes before the read: 7 passes, while -1, 7.0 and "7" are refused.
    if (call == message.end() || !call->is_number_unsigned() || call->get<std::uint64_t>() > (std::uint64_t{1} << 53))
        return std::string("invalid message: `call` must be the call's number");
    envelope.call = call->get<std::uint64_t>();
    return envelope;
}

}  // namespace

std::variant<std::vector<Envelope>, std::string> read_calls(std::string_view text) {
    auto parsed = read_json(text);
    if (auto* refused = std::get_if<JsonRefusal>(&parsed)) return "invalid message: " + refused->text;
    const json& message = std::get<json>(parsed);
    std::vector<Envelope> calls;
    if (!message.is_array()) {
        auto one = read_call(message);
        if (auto* error = std::get_if<std::string>(&one)) return *error;
        calls.push_back(std::move(std::get<Envelope>(one)));
        return calls;
    }
    if (message.empty()) return std::string("invalid message: no call");
    // All or nothing: a message with one call that cannot be read starts none of the others.
    calls.reserve(message.size());
    for (const json& element : message) {
        auto one = read_call(element);
        if (auto* error = std::get_if<std::string>(&one)) return *error;
        calls.push_back(std::move(std::get<Envelope>(one)));
    }
    return calls;
}

bool uri_on_origin(std::string_view uri, std::string_view scheme, std::string_view host) {
    if (uri.size() < scheme.size() + 3) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    std::string_view rest = uri.substr(scheme.size());
    if (rest.substr(0, 3) != "://") return false;
    rest.remove_prefix(3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return authority == host;
}

// The value's text is spliced in as it stands, so its members keep the order they were added in.
std::string reply_value(const nlohmann::ordered_json& value) {
    return "{\"ok\":true,\"value\":" + json_text(value) + "}";
}

std::string reply_error(std::string_view error) {
    return json_text(json{{"ok", false}, {"error", std::string(error)}});
}

}  // namespace shell::detail
