/*
 * Turns the JSON arguments of a command into typed values or an error text. The decode functions
 * check one value's type and range. Args looks values up by key in the invocation and ties errors
 * to the command and argument, while Fields reads members of a nested object and returns the
 * decoder's error as it is.
 */
#include "base/args.hpp"

#include <charconv>
#include <limits>

#include "shell/describe.hpp"

namespace vidovo {
namespace {

// Nothing is converted: a float such as 1.0 or a string such as "1" is a type error, while a whole
// number outside T's range is a value error.
template <class T>
Result<T> decode_unsigned(const json& value, std::string_view expected) {
    // Tested first because is_number_integer is also true for unsigned numbers, and reading those
    // above the int64 maximum as signed would garble them. For u32, 4294967295 passes and
    // 4294967296 is refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) return Error{"", shell::invalid_value(value, expected)};
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        // The sign is tested before the cast; otherwise -1 would become the largest uint64 and
        // pass for a u64.
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
            return Error{"", shell::invalid_value(value, expected)};
        return static_cast<T>(v);
    }
    return Error{"", shell::invalid_type(value, expected)};
}

}  // namespace

Error arg_error(std::string_view command, std::string_view arg, std::string_view reason) {
    return Error{"", "invalid args `" + std::string(arg) + "` for command `" + std::string(command) +
                         "`: " + std::string(reason)};
}

Result<std::string> decode_string(const json& value) {
    if (!value.is_string()) return Error{"", shell::invalid_type(value, "a string")};
    return value.get<std::string>();
}

Result<std::uint64_t> decode_u64(const json& value) { return decode_unsigned<std::uint64_t>(value, "u64"); }

Result<std::uint32_t> decode_u32(const json& value) { return decode_unsigned<std::uint32_t>(value, "u32"); }

Result<bool> decode_bool(const json& value) {
    if (!value.is_boolean()) return Error{"", shell::invalid_type(value, "a boolean")};
    return value.get<bool>();
}

// The pointer refers into the invocation's own arguments, so it must not outlive them. A key
// present with the value null counts as found; arguments that are not an object read as lacking
// every key.
Result<const json*> Args::find(std::string_view key) const {
    const json& args = invoke_.args;
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    return arg_error(invoke_.command, key, "missing required key " + std::string(key));
}

// Shared path of the required readers: a missing key fails in find, and a decoder's result goes
// through wrap together with the key.
template <class Decode>
auto Args::read(std::string_view key, Decode decode) const -> decltype(decode(std::declval<const json&>())) {
    auto v = find(key);
    if (!v) return v.error();
    return wrap(key, decode(**v));
}

Result<std::uint64_t> Args::u64(std::string_view key) const { return read(key, decode_u64); }
Result<std::uint32_t> Args::u32(std::string_view key) const { return read(key, decode_u32); }
Result<bool> Args::boolean(std::string_view key) const { return read(key, decode_bool); }
Result<std::string> Args::string(std::string_view key) const { return read(key, decode_string); }

// Absent and null both give an empty optional, but a value of another type is still an error.
Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
    const json& args = invoke_.args;
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    auto s = wrap(key, decode_string(*it));
    if (!s) return s.error();
    return std::optional<std::string>(std::move(*s));
}

Result<json> Args::object(std::string_view key) const {
    auto v = find(key);
    if (!v) return v.error();
    if (!(*v)->is_object()) return arg_error(invoke_.command, key, shell::invalid_type(**v, "a map"));
    return **v;
}

// A missing key reads as null, so the caller cannot tell it from an explicit null.
Result<json> Args::optional_json(std::string_view key) const {
    const json& args = invoke_.args;
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end()) return json(nullptr);
    return *it;
}

Result<json> Args::value(std::string_view key) const {
    auto v = find(key);
    if (!v) return v.error();
    return **v;
}

// The text must be the prefix followed directly by a decimal id. Bad text, an id that does not fit
// and an id without a channel all get the same error.
Result<shell::ChannelPtr> Args::channel(std::string_view key) const {
    auto text = string(key);
    if (!text) return text.error();
    const std::string& s = *text;
    auto refuse = [&] {
        return Error{"", "invalid channel value `" + s + "`, expected a string in the `" +
                             std::string(shell::channel_prefix) + "ID` format"};
    };
    if (!s.starts_with(shell::channel_prefix)) return refuse();
    std::string_view digits = std::string_view(s).substr(shell::channel_prefix.size());
    std::uint64_t id = 0;
    // from_chars takes no sign or leading space for an unsigned type and reports overflow. It
    // stops at the first non-digit, so the end check is what refuses "12x".
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return refuse();
    // The lookup is itself optional, and calling an empty one would fail.
    if (!invoke_.channel) return refuse();
    auto channel = invoke_.channel(id);
    if (!channel) return refuse();
    return channel;
}

// Null means absent, also when the value is not an object; a member holding JSON null gives a real
// pointer. The optional readers below treat both as no value.
const json* Fields::get(std::string_view name) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
}

// Required, so a member holding null is a type error here, not a missing field.
Result<std::string> Fields::string(std::string_view name) const {
    const json* v = get(name);
    if (!v) return Error{"", "missing field `" + std::string(name) + "`"};
    return decode_string(*v);
}

Result<std::optional<std::string>> Fields::optional_string(std::string_view name) const {
    const json* v = get(name);
    if (!v || v->is_null()) return std::optional<std::string>{};
    auto s = decode_string(*v);
    if (!s) return s.error();
    return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::uint64_t>> Fields::optional_u64(std::string_view name) const {
    const json* v = get(name);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    auto n = decode_u64(*v);
    if (!n) return n.error();
    return std::optional<std::uint64_t>(*n);
}

Result<std::optional<bool>> Fields::optional_bool(std::string_view name) const {
    const json* v = get(name);
    if (!v || v->is_null()) return std::optional<bool>{};
    auto b = decode_bool(*v);
    if (!b) return b.error();
    return std::optional<bool>(*b);
}

// Unlike the Args method of the same name, this returns nothing for an absent or null member, not
// a JSON null.
std::optional<json> Fields::optional_json(std::string_view name) const {
    const json* v = get(name);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

}  // namespace vidovo
