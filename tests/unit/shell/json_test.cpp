// The one JSON reader: what one document is, the nesting limit, members named twice, and the limit
// on the number of values; each refusal says why by its reason, which callers tell refusals apart by.
#include "shell/json.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace shell {
void PrintTo(const JsonRefusal& refusal, std::ostream* out) {
    *out << "{reason " << static_cast<int>(refusal.reason) << ", \"" << refusal.text << "\"}";
}
}  // namespace shell

namespace {

using shell::JsonRefusal;
using shell::read_json;
using Reason = JsonRefusal::Reason;
using json = nlohmann::json;
using namespace std::string_literals;

const JsonRefusal too_deep{Reason::too_deep, "recursion limit exceeded"};
const JsonRefusal invalid{Reason::syntax, "not valid JSON"};

std::string nested(int depth, const std::string& innermost = "") {
    return std::string(depth, '[') + innermost + std::string(depth, ']');
}
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 1; i < depth; ++i) text += R"({"k":)";
    text += "{}";
    return text + std::string(depth - 1, '}');
}

// Nothing: accepted; otherwise the refusal.
std::optional<JsonRefusal> refusal_of(const std::string& text, shell::JsonOptions options = {}) {
    auto read = read_json(text, options);
    if (std::holds_alternative<json>(read)) return std::nullopt;
    return std::get<JsonRefusal>(std::move(read));
}

TEST(ReadJson, OneDocumentNestedAtMost127Deep) {
    const struct {
        const char* what;
        std::string text;
        std::optional<JsonRefusal> refused;
    } cases[] = {
        {"127 arrays, innermost empty", nested(127), std::nullopt},
        {"127 arrays, innermost holds a value", nested(127, "1"), std::nullopt},
        {"128 arrays, innermost empty", nested(128), too_deep},
        {"128 arrays, innermost holds a value", nested(128, "1"), too_deep},
        {"127 objects", nested_objects(127), std::nullopt},
        {"128 objects", nested_objects(128), too_deep},
        {"deep but unclosed", std::string(200, '['), too_deep},
        {"brackets inside a string do not nest", R"({"s":")" + std::string(500, '[') + R"(\"[[["})", std::nullopt},
        {"trailing white space", " \t\r\n[1] \n", std::nullopt},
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
        {"scalars are documents", "null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_of(c.text), c.refused) << c.what;
    EXPECT_EQ(std::get<json>(read_json(nested(3, R"({"a":[1,{"b":null}]})"))),
              json::parse(R"([[[{"a":[1,{"b":null}]}]]])"));
}

TEST(ReadJson, MembersNamedTwiceAreRefusedOnlyWhenAsked) {
    const shell::JsonOptions strict{.reject_duplicate_keys = true};
    const JsonRefusal twice_a{Reason::duplicate_key, "duplicate field `a`"};
    const JsonRefusal twice_k{Reason::duplicate_key, "duplicate field `k`"};
    const struct {
        const char* text;
        std::optional<JsonRefusal> strict_refusal;
    } cases[] = {
        {R"({"a":1,"a":2})", twice_a},
        {R"({"x":{"k":1,"k":1}})", twice_k},
        {R"([{"a":1},{"a":2}])", std::nullopt},  // equal names in different objects
        {R"({"a":{"k":1},"b":{"k":2}})", std::nullopt},
        {R"({"a":1,"A":2})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of(c.text), std::nullopt) << c.text;  // lenient: the last one wins
        EXPECT_EQ(refusal_of(c.text, strict), c.strict_refusal) << c.text;
    }
    EXPECT_EQ(std::get<json>(read_json(R"({"a":1,"a":2})"))["a"], 2);
}

// The refusal comes at the first bracket too deep, before the rest is read: a huge run of "[" from
// a daemon or a resume record is answered without building anything.
TEST(ReadJson, AHugeRunOfOpeningBracketsIsRefusedWithoutReadingIt) {
    const std::string huge(8 * 1024 * 1024, '[');
    EXPECT_EQ(refusal_of(huge), too_deep);
    EXPECT_EQ(refusal_of(huge, {.reject_duplicate_keys = true}), too_deep);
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
        const auto refused = refusal_of(c.text, {.max_values = c.limit});
        if (c.read)
            EXPECT_EQ(refused, std::nullopt) << c.text << " within " << c.limit;
        else
            EXPECT_EQ(refused,
                      (JsonRefusal{Reason::too_many_values, "more than " + std::to_string(c.limit) + " values"}))
                << c.text;
    }
    // Nesting is judged as before, whatever the limit.
    EXPECT_EQ(refusal_of(nested(128), {.max_values = 1000}), too_deep);
}

}  // namespace
