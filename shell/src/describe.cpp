#include "shell/describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace shell {
namespace {

// Quoted the way the page's JSON reader quotes a string in its messages, so a text that holds a
// quote or a line break still reads as one value inside the error.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// The reader writes a float without an exponent and always with a point, so "2.0" tells a float
// from the integer 2.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, ec == std::errc{} ? end : buf);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe_json(const nlohmann::json& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
        case value_t::null:
            return "null";
        case value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case value_t::number_float:
            return "floating point `" + float_text(value.get<double>()) + "`";
        case value_t::string:
            return "string " + quoted(value.get_ref<const std::string&>());
        case value_t::array:
            return "sequence";
        case value_t::object:
            return "map";
        default:
            return "unexpected value";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
    return "invalid value: " + describe_json(value) + ", expected " + std::string(expected);
}

}  // namespace shell
