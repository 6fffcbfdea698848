// How a JSON value is named in the reason of an argument error, for the shell's own commands and
// the application's alike, so the page meets one wording everywhere:
//   "invalid type: <value>, expected <what>" / "invalid value: <value>, expected <what>"
// where <value> reads "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`",
// "null", "sequence" or "map".
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

// A string is quoted with the quote, the backslash and control characters escaped ("\n", "\0",
// "\u{1b}"); a floating-point number is written with its shortest round-trip digits, never with
// an exponent, and always with a decimal point ("2.0", "100000000000000000000.0").
std::string describe_json(const nlohmann::json& value);

// "invalid type: <describe_json(value)>, expected <expected>": the value is of the wrong kind.
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// "invalid value: <describe_json(value)>, expected <expected>": the right kind, out of range.
std::string invalid_value(const nlohmann::json& value, std::string_view expected);

}  // namespace shell
