// How argument errors name a JSON value: one wording for the shell's commands and the application's.
#include "shell/describe.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

TEST(ShellDescribe, NamesEveryKindOfValue) {
    const std::vector<std::pair<json, std::string>> cases{
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {0, "integer `0`"},
        {-1, "integer `-1`"},
        {std::numeric_limits<std::int64_t>::min(), "integer `-9223372036854775808`"},
        {std::numeric_limits<std::uint64_t>::max(), "integer `18446744073709551615`"},
        // Floats: shortest digits that read back the same, never an exponent, always a point.
        {1.5, "floating point `1.5`"},
        {2.0, "floating point `2.0`"},
        {-0.0, "floating point `-0.0`"},
        {0.1, "floating point `0.1`"},
        {1e20, "floating point `100000000000000000000.0`"},
        {1e-7, "floating point `0.0000001`"},
        {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
        {-std::numeric_limits<double>::infinity(), "floating point `-inf`"},
        // Strings: quoted, with the quote, backslash and control characters escaped; the rest as sent.
        {"", "string \"\""},
        {"a\"b\\c", "string \"a\\\"b\\\\c\""},
        {"\n\r\t", "string \"\\n\\r\\t\""},
        {std::string("a\0b", 3), "string \"a\\0b\""},
        {"\x01\x1b\x1f\x7f", "string \"\\u{1}\\u{1b}\\u{1f}\\u{7f}\""},
        {"caf\u00e9 \u2603", "string \"caf\u00e9 \u2603\""},
        {json::array({1, 2}), "sequence"},
        {json::array(), "sequence"},
        {json::object(), "map"},
        {{{"a", 1}}, "map"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(shell::describe_json(value), text) << value.dump();
}

TEST(ShellDescribe, TypeAndValueReasons) {
    EXPECT_EQ(shell::invalid_type(json("1"), "u64"), "invalid type: string \"1\", expected u64");
    EXPECT_EQ(shell::invalid_value(json(-3), "u32"), "invalid value: integer `-3`, expected u32");
    EXPECT_EQ(shell::invalid_type(json::array(), "struct DaemonReq"),
              "invalid type: sequence, expected struct DaemonReq");
}

}  // namespace
