// Reading a command's named arguments from the page's JSON object, with the texts the page gets
// when one is missing or does not decode:
//   "invalid args `<arg>` for command `<cmd>`: <reason>"
// where the reason reads "missing required key <arg>" or like "invalid type: string \"x\",
// expected u64".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/describe.hpp"
#include "shell/shell.hpp"

namespace vidovo {

using json = nlohmann::json;

// The argument error for `arg` of `command`.
Error arg_error(std::string_view command, std::string_view arg, std::string_view reason);

// Readers of single JSON values (for fields inside argument objects); the error is the reason alone.
Result<std::string> decode_string(const json& value);
Result<std::uint64_t> decode_u64(const json& value);
Result<std::uint32_t> decode_u32(const json& value);
Result<bool> decode_bool(const json& value);

// One call's arguments, read by name. Every reader answers the argument error on failure.
class Args {
public:
    explicit Args(const shell::Invoke& invoke) : invoke_(invoke) {}

    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::uint32_t> u32(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::string> string(std::string_view key) const;
    // Absent or null: nothing.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    // A JSON object ("expected a map" otherwise).
    Result<json> object(std::string_view key) const;
    // Any JSON value; absent or null gives null.
    Result<json> optional_json(std::string_view key) const;
    // Any JSON value, null included; only a missing key is refused.
    Result<json> value(std::string_view key) const;
    // A per-call channel sent as "__CHANNEL__:<id>".
    Result<shell::ChannelPtr> channel(std::string_view key) const;
    // A record sent as a JSON object ("expected struct <type_name>" otherwise), decoded by
    // `decode(const json&) -> Result<T>`, whose error message becomes the reason.
    template <class T, class Decode>
    Result<T> record(std::string_view key, std::string_view type_name, Decode decode) const {
        auto v = find(key);
        if (!v) return v.error();
        if (!(*v)->is_object())
            return arg_error(invoke_.command, key, shell::invalid_type(**v, "struct " + std::string(type_name)));
        return wrap<T>(key, decode(**v));
    }

    const shell::Invoke& invoke() const { return invoke_; }

private:
    // The value under `key`, or the missing-key error.
    Result<const json*> find(std::string_view key) const;
    // A decoding error of `key`'s value as the argument error.
    template <class T>
    Result<T> wrap(std::string_view key, Result<T> decoded) const {
        if (!decoded) return arg_error(invoke_.command, key, decoded.error().message);
        return decoded;
    }
    // The required value under `key`, decoded by `decode(const json&)`.
    template <class Decode>
    auto read(std::string_view key, Decode decode) const -> decltype(decode(std::declval<const json&>()));

    const shell::Invoke& invoke_;
};

// Fields of an object argument read like a record: "missing field `<name>`" when a required one is
// absent (null counts as absent for optional ones only), else the value's decoding error.
class Fields {
public:
    explicit Fields(const json& object) : object_(object) {}
    Result<std::string> string(std::string_view name) const;
    Result<std::optional<std::string>> optional_string(std::string_view name) const;
    Result<std::optional<std::uint64_t>> optional_u64(std::string_view name) const;
    Result<std::optional<bool>> optional_bool(std::string_view name) const;
    // Any JSON value other than null.
    std::optional<json> optional_json(std::string_view name) const;

private:
    const json* get(std::string_view name) const;
    const json& object_;
};

}  // namespace vidovo
