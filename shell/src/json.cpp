#include "shell/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

using nlohmann::json;
using Reason = JsonRefusal::Reason;

namespace {

JsonRefusal not_json() { return {Reason::syntax, "not valid JSON"}; }

// Builds the value as nlohmann's own reader would, but stops at the first bracket too deep or, when
// asked, the first member named twice: the parser then ends at once.
class LimitedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit LimitedBuilder(JsonOptions options) : options_(options) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        json& object = *open_.back();
        if (options_.reject_duplicate_keys && object.contains(name)) {
            refusal_ = {Reason::duplicate_key, "duplicate field `" + name + "`"};
            return false;
        }
        member_ = &object[name];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception&) {
        refusal_ = not_json();
        return false;
    }

    json& root() { return root_; }
    // Why the parser ended early; a failure it found itself when nothing is said here.
    std::optional<JsonRefusal>& refusal() { return refusal_; }

private:
    // Places a value where the document is at; answers where it went. The pointers on `open_` stay
    // valid: only the innermost open container ever grows.
    json* place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    // Counts one more value; false once there are more than allowed.
    bool count() {
        if (values_ == options_.max_values) {
            refusal_ = {Reason::too_many_values, "more than " + std::to_string(options_.max_values) + " values"};
            return false;
        }
        ++values_;
        return true;
    }
    template <class V>
    bool put(V&& value) {
        if (!count()) return false;
        place(json(std::forward<V>(value)));
        return true;
    }
    bool open(json empty) {
        if (open_.size() >= static_cast<std::size_t>(max_json_depth)) {
            refusal_ = {Reason::too_deep, "recursion limit exceeded"};
            return false;
        }
        if (!count()) return false;
        open_.push_back(place(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    JsonOptions options_;
    json root_;
    std::vector<json*> open_;
    json* member_ = nullptr;
    std::optional<JsonRefusal> refusal_;
    std::size_t values_ = 0;
};

}  // namespace

std::variant<json, JsonRefusal> read_json(std::string_view text, JsonOptions options) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would pass as "{}".
    // JSON has no place for a raw NUL (not even inside a string), so one anywhere refuses the text.
    if (text.find('\0') != std::string_view::npos) return not_json();
    LimitedBuilder builder(options);
    const bool read = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
    if (!read) return builder.refusal() ? std::move(*builder.refusal()) : not_json();
    return std::move(builder.root());
}

}  // namespace shell
