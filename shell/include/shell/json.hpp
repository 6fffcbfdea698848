// Reading JSON texts that come from outside (the page, a daemon, a child program, a file): the
// one reader of the shell and of the application built on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace shell {

// Deepest nesting of arrays and objects that is read: a document nested deeper is refused.
inline constexpr int max_json_depth = 127;

struct JsonOptions {
    // Refuse an object that names a member twice. Without it the last of the equal members wins,
    // as nlohmann does; set it where a text that says two things at once must not be read as
    // either of them (records we wrote ourselves, answers whose every field matters).
    bool reject_duplicate_keys = false;
    // The most values read (each object, array, string, number, boolean and null counts one): what
    // a document costs in memory goes with the number of its values far more than with its bytes
    // ("[{},{},...]" costs some 170 bytes of memory for each 3 bytes of text). A document with more
    // is refused once it reaches the next one, before that is built.
    std::size_t max_values = static_cast<std::size_t>(-1);
};

// Why a text was not read: the reason for callers to tell refusals apart by, and its text for people.
struct JsonRefusal {
    enum class Reason {
        syntax,           // "not valid JSON": not one document of valid JSON in valid UTF-8
        too_deep,         // "recursion limit exceeded": nested deeper than max_json_depth
        too_many_values,  // "more than <n> values"
        duplicate_key,    // "duplicate field `<key>`" (only when asked to refuse them)
    };
    Reason reason = Reason::syntax;
    std::string text;
    bool operator==(const JsonRefusal&) const = default;
};

// Reads exactly one JSON document: only white space may follow it. Nesting deeper than
// max_json_depth is refused at the first bracket too deep, before anything beyond it is read or
// built, so a huge run of "[" costs nothing. Strings must be valid UTF-8. Answers the value, or why
// it was refused.
std::variant<nlohmann::json, JsonRefusal> read_json(std::string_view text, JsonOptions options = {});

}  // namespace shell
