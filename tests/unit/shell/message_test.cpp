// The page protocol's text side: reading calls, the origin rule, replies.
#include "shell/detail/message.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace shell::detail;
using json = nlohmann::json;

// Whether the page sends a single object or an array, an accepted text comes back as a vector of
// Envelope, and a refused one as the error string. The table checks which of the two each text
// gives; the fields of accepted calls are checked after it.
TEST(ShellMessage, ReadsCallsAndRefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // The two large numbers straddle 2^53: 9007199254740992 is accepted, while 9007199254740993,
    // the first whole number a double cannot hold exactly, is refused. Zero is a valid number, so
    // a missing `call` must not be read as 0.
    const Case cases[] = {
        {R"({"cmd":"daemon_call","args":{"a":1},"top":true,"call":1})", nullptr},
        {R"({"cmd":"x","call":9007199254740992})", nullptr},
        {R"({"cmd":"x","args":null,"top":false,"call":0})", nullptr},
        {R"({"args":{},"call":1})", "invalid message: `cmd` must be a command name"},
        {R"({"cmd":"","call":1})", "invalid message: `cmd` must be a command name"},
        {R"({"cmd":7,"call":1})", "invalid message: `cmd` must be a command name"},
        {R"({"cmd":"x","args":[1],"call":1})", "invalid message: `args` must be an object"},
        {R"({"cmd":"x","args":"a","call":1})", "invalid message: `args` must be an object"},
        // The answer is delivered under the call's number: a call without one cannot be answered.
        {R"({"cmd":"x"})", "invalid message: `call` must be the call's number"},
        {R"({"cmd":"x","call":-1})", "invalid message: `call` must be the call's number"},
        {R"({"cmd":"x","call":1.5})", "invalid message: `call` must be the call's number"},
        {R"({"cmd":"x","call":"1"})", "invalid message: `call` must be the call's number"},
        {R"({"cmd":"x","call":9007199254740993})", "invalid message: `call` must be the call's number"},
        {R"(["cmd","x"])", "invalid message: not an object"},
        // The calls the page made together: each is read as one alone; one bad call refuses them all.
        {R"([{"cmd":"a","top":true,"call":1},{"cmd":"b","args":{"x":[]},"call":2}])", nullptr},
        {R"([{"cmd":"a","call":1}])", nullptr},
        {R"([])", "invalid message: no call"},
        {R"([{"cmd":"a","call":1},{"cmd":"b"}])", "invalid message: `call` must be the call's number"},
        {R"([{"cmd":"a","call":1},[{"cmd":"b","call":2}]])", "invalid message: not an object"},
        {R"([{"cmd":"a","call":1},null])", "invalid message: not an object"},
        {R"({"cmd":"x")", "invalid message: not valid JSON"},
        {"", "invalid message: not valid JSON"},
    };
    for (const auto& c : cases) {
        auto read = read_calls(c.text);
        if (c.error) {
            // ASSERT rather than EXPECT, since std::get throws when the variant holds the other
            // alternative.
            ASSERT_TRUE(std::holds_alternative<std::string>(read)) << c.text;
            EXPECT_EQ(std::get<std::string>(read), c.error) << c.text;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::vector<Envelope>>(read)) << c.text;
            // Holds even where the message left `args` out or gave null, so code using a call can
            // look up members without checking the type first.
            for (const auto& call : std::get<std::vector<Envelope>>(read)) EXPECT_TRUE(call.args.is_object()) << c.text;
        }
    }
    // EXPECT here because ASSERT returns without a value, which does not compile in a lambda that
    // returns one; at(0) then throws on an empty vector instead of reading past its end.
    const auto one = [](const char* text) {
        auto calls = std::get<std::vector<Envelope>>(read_calls(text));
        EXPECT_EQ(calls.size(), 1u) << text;
        return calls.at(0);
    };
    auto full = one(R"({"cmd":"daemon_call","args":{"a":1},"top":true,"call":42})");
    EXPECT_EQ(full.cmd, "daemon_call");
    EXPECT_EQ(full.args, json({{"a", 1}}));
    EXPECT_TRUE(full.top);
    EXPECT_EQ(full.call, 42u);
    // Only a literal true counts as the top frame.
    for (const char* text :
         {R"({"cmd":"x","call":1})", R"({"cmd":"x","top":"true","call":1})", R"({"cmd":"x","top":1,"call":1})"})
        EXPECT_FALSE(one(text).top) << text;
    // Together, in the order the page made them, each with its own frame flag and number.
    auto both = std::get<std::vector<Envelope>>(
        read_calls(R"([{"cmd":"b","top":true,"call":8},{"cmd":"a","args":{"k":2},"top":false,"call":7}])"));
    // The indexing below needs both elements. The calls come as b with 8, then a with 7, so
    // sorting by name or by number would fail here.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].cmd, "b");
    EXPECT_TRUE(both[0].top);
    EXPECT_EQ(both[0].call, 8u);
    EXPECT_EQ(both[1].cmd, "a");
    EXPECT_EQ(both[1].args, json({{"k", 2}}));
    EXPECT_FALSE(both[1].top);
    EXPECT_EQ(both[1].call, 7u);
}

TEST(ShellMessage, OriginRuleAcceptsOnlyOurSchemeAndHost) {
    const std::pair<const char*, bool> uris[] = {
        {"zvapp://localhost/", true},
        {"zvapp://localhost/index.html#/computers", true},
        {"zvapp://localhost", true},
        {"ZVAPP://localhost/", true},
        {"zvapp://localhost.evil/", false},
        {"zvapp://localhost:80/", false},
        {"zvapp://user@localhost/", false},
        {"zvapp://LOCALHOST/", false},
        {"zvapp:localhost/", false},
        {"zvappx://localhost/", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, ok] : uris) EXPECT_EQ(uri_on_origin(uri, "zvapp", "localhost"), ok) << uri;
}

TEST(ShellMessage, RepliesAreTheProtocolsEnvelopes) {
    // Compared as text: nlohmann's default object keeps its keys sorted, so `a` comes out before
    // `b` although it was given second.
    EXPECT_EQ(reply_value(json{{"b", 1}, {"a", nullptr}}), R"({"ok":true,"value":{"a":null,"b":1}})");
    EXPECT_EQ(reply_value(nullptr), R"({"ok":true,"value":null})");
    // Parsed before comparing, so the order of members and the spacing do not matter.
    EXPECT_EQ(json::parse(reply_error("Command x not found")), json({{"ok", false}, {"error", "Command x not found"}}));
    // Invalid UTF-8 from a daemon or a file name must not make the answer fail.
    auto text =
        reply_value(std::string("a\xff"
                                "b"));
    // The byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8, and its neighbours survive.
    // By default nlohmann's dump throws on such a byte. The literals are split because `b` is a
    // hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(json::parse(text)["value"],
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
