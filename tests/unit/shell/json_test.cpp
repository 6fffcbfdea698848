// The one JSON reader: what one document is, the nesting limit, members named twice, and the limit
// on the number of values.
#include "shell/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using shell::read_json;
using json = nlohmann::json;
using namespace std::string_literals;

std::string nested(int depth, const std::string& innermost = "") {
    return std::string(depth, '[') + innermost + std::string(depth, ']');
}
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += R"({"k":)";
    text += "{}";
    return text + std::string(depth - 1, '}');
}

// nullptr: accepted; otherwise the refusal.
const char* refusal_of(const std::string& text, shell::JsonOptions options = {}) {
    static std::string why;
    auto read = read_json(text, options);
    if (std::holds_alternative<json>(read)) return nullptr;
    why = std::get<std::string>(read);
    return why.c_str();
}

TEST(ReadJson, OneDocumentNestedAtMost127Deep) {
    constexpr const char* too_deep = "recursion limit exceeded";
    constexpr const char* invalid = "not valid JSON";
    const struct {
        const char* what;
        std::string text;
        const char* refused;
    } cases[] = {
        {"127 arrays, innermost empty", nested(127), nullptr},
        {"127 arrays, innermost holds a value", nested(127, "1"), nullptr},
        {"128 arrays, innermost empty", nested(128), too_deep},
        {"128 arrays, innermost holds a value", nested(128, "1"), too_deep},
        {"127 objects", nested_objects(127), nullptr},
        {"128 objects", nested_objects(128), too_deep},
        {"deep but unclosed", std::string(200, '['), too_deep},
        {"brackets inside a string do not nest", R"({"s":")" + std::string(500, '[') + R"(\"[[["})", nullptr},
        {"trailing white space", " \t\r\n[1] \n", nullptr},
        {"a NUL byte and junk after the document", "{\"a\":1}\0junk"s, invalid},
        {"a NUL byte alone after the document", "{\"a\":1}\0"s, invalid},
        {"a NUL byte inside a string", "\"a\0b\""s, invalid},
        {"trailing garbage", "{\"a\":1}x", invalid},
        {"a second document", "{\"a\":1}{}", invalid},
        {"a comment", "[1] // note", invalid},
        {"empty", "", invalid},
        {"only white space", "   ", invalid},
        {"not UTF-8", "\"caf\xe9\"", invalid},
        {"a number too large", "1e400", invalid},
        {"scalars are documents", "null", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = refusal_of(c.text);
        if (c.refused)
            EXPECT_STREQ(got, c.refused) << c.what;
        else
            EXPECT_EQ(got, nullptr) << c.what << ": " << got;
    }
    EXPECT_EQ(std::get<json>(read_json(nested(3, R"({"a":[1,{"b":null}]})"))),
              json::parse(R"([[[{"a":[1,{"b":null}]}]]])"));
}

TEST(ReadJson, MembersNamedTwiceAreRefusedOnlyWhenAsked) {
    const shell::JsonOptions strict{.reject_duplicate_keys = true};
    const struct {
        const char* text;
        const char* strict_refusal;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"}, {R"({"x":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"([{"a":1},{"a":2}])", nullptr},  // equal names in different objects
        {R"({"a":{"k":1},"b":{"k":2}})", nullptr},   {R"({"a":1,"A":2})", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of(c.text), nullptr) << c.text;  // lenient: the last one wins
        const char* got = refusal_of(c.text, strict);
        if (c.strict_refusal)
            EXPECT_STREQ(got, c.strict_refusal) << c.text;
        else
            EXPECT_EQ(got, nullptr) << c.text;
    }
    EXPECT_EQ(std::get<json>(read_json(R"({"a":1,"a":2})"))["a"], 2);
}

// The refusal comes at the first bracket too deep, before the rest is read: a huge run of "[" from
// a daemon or a resume record is answered without building anything.
TEST(ReadJson, AHugeRunOfOpeningBracketsIsRefusedWithoutReadingIt) {
    const std::string huge(8 * 1024 * 1024, '[');
    EXPECT_STREQ(refusal_of(huge), "recursion limit exceeded");
    EXPECT_STREQ(refusal_of(huge, {.reject_duplicate_keys = true}), "recursion limit exceeded");
}

// Every value counts, containers and scalars alike; a document of exactly the limit is read, one
// more is refused at that value.
TEST(ReadJson, AtMostTheValuesAskedForAreRead) {
    const struct {
        std::string text;
        std::size_t limit;
        bool read;
    } cases[] = {
        {"[{},{},{}]", 4, true},
        {"[{},{},{}]", 3, false},
        {R"({"a":[1,"x",null],"b":true})", 6, true},
        {R"({"a":[1,"x",null],"b":true})", 5, false},
        {"17", 1, true},
        {"17", 0, false},
    };
    for (const auto& c : cases) {
        const char* refused = refusal_of(c.text, {.max_values = c.limit});
        if (c.read)
            EXPECT_EQ(refused, nullptr) << c.text << " within " << c.limit;
        else
            EXPECT_STREQ(refused, ("more than " + std::to_string(c.limit) + " values").c_str()) << c.text;
    }
    // Nesting is judged as before, whatever the limit.
    EXPECT_STREQ(refusal_of(nested(128), {.max_values = 1000}), "recursion limit exceeded");
}

}  // namespace
