// The pieces of a pairing that need no other program: reading a tool's answer line, turning errors
// and viewer answers into the page's record, the PIN, the attempt id, the name rules, and the
// registry of running attempts with its cancel.
#include <set>

#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "pairing/attempts.hpp"
#include "pairing/pairing.hpp"
#include "pairing/viewer_runs.hpp"

namespace vidovo {
namespace {

using nlohmann::json;

// Each text goes through first_json_object, which tries the lines one after another until one is
// an object in full. A line that fails does not stop the search. The result says too_deep only
// when no readable object turns up and some line was refused for its depth; with no such line it
// says none.
TEST(FirstJsonObject, FindsTheFirstObjectLineTheOneReaderTakes) {
    // A line nested `depth` deep: {"a":{"a":...1...}}.
    const auto nested = [](int depth) {
        // The braces balance, so nested(2) is {"a":{"a":1}}; only the depth can make such a line
        // unreadable. The rows at 127 and 128 pin the limit from both sides.
        std::string line;
        for (int i = 0; i < depth; ++i) line += "{\"a\":";
        line += "1";
        return line + std::string(depth, '}');
    };
    constexpr auto none = NoJsonObject::none;
    constexpr auto too_deep = NoJsonObject::too_deep;
    struct Case {
        const char* what;
        std::string text;
        // Holds either the parsed object or the reason there is none, so one comparison covers
        // both outcomes.
        std::variant<json, NoJsonObject> expected;
    };
    // The 100000-level rows also show that very deep input ends in a plain answer instead of
    // exhausting the stack, and that a good line after it is still found.
    const Case cases[] = {
        {"noise, then the object", "starting viewer\n{\"a\":1}\n", json{{"a", 1}}},
        {"a broken brace line is skipped", "{not json\n{\"a\":2}", json{{"a", 2}}},
        {"blanks around and CR LF", "  \t{\"a\":3}  \r\n", json{{"a", 3}}},
        {"only the first of two", "{\"a\":4}\n{\"a\":5}\n", json{{"a", 4}}},
        {"an array line is not an object", "[1,2]\n", none},
        {"trailing text after the object", "{\"a\":6} and more\n", none},
        {"nothing", "", none},
        {"last line without a line feed", "x\n{\"b\":true}", json{{"b", true}}},
        {"as deep as the reader reads", nested(127), json::parse(nested(127))},
        {"one level deeper is refused", nested(128), too_deep},
        {"a deep line before a good one", nested(100000) + "\n{\"c\":1}", json{{"c", 1}}},
        {"a deep line among broken ones", "{oops\n" + nested(100000) + "\n{still not", too_deep},
    };
    for (const auto& c : cases) EXPECT_EQ(first_json_object(c.text), c.expected) << c.what;
}

// The part before the first colon becomes the error only if it is made of characters allowed in a
// kind. Otherwise the error is "failed" and the whole text stays the message, so nothing of it is
// lost.
TEST(PairResults, ErrorTextsBecomeKindAndMessage) {
    struct Case {
        std::string text, error, message;
    };
    const Case cases[] = {
        {"busy_host: that computer is busy", "busy_host", "that computer is busy"},
        {"http_409: zvd answered 409", "http_409", "zvd answered 409"},
        {"Busy: upper case is not a kind", "failed", "Busy: upper case is not a kind"},
        {"two words: a blank is not a kind", "failed", "two words: a blank is not a kind"},
        {": no kind", "failed", ": no kind"},
        {"socket closed", "failed", "socket closed"},
        // The other computer's words are cleaned as every text from elsewhere: line breaks and runs
        // of blanks become one space, reordering marks go.
        {"failed: line one\r\n\u202Eevil\u202C  two\n", "failed", "line one evil two"},
    };
    for (const auto& c : cases) {
        const auto r = pair_error_result(c.text);
        // ordered_json compares its members in order, so this pins the order of the fields as well
        // as their values. Fields that do not apply are present as null, not left out.
        EXPECT_EQ(pair_result_json(r), (nlohmann::ordered_json{{"ok", false},
                                                               {"error", c.error},
                                                               {"message", c.message},
                                                               {"already_paired", nullptr},
                                                               {"removed", nullptr},
                                                               {"name", nullptr}}))
            << c.text;
    }
    EXPECT_EQ(failure_result("failed", std::string(500, 'x')).message->size(), 400u);
    // Characters, not bytes: 500 two-byte letters keep 400 letters.
    std::string wide;
    // The text is 1000 bytes long and the expected result 800 bytes. A cut at 400 bytes would keep
    // just 200 letters.
    for (int i = 0; i < 500; ++i) wide += "é";
    EXPECT_EQ(failure_result("failed", wide).message, [&] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "é";
        return s;
    }());
}

// The kinds wrong_pin and busy get a sentence of their own whatever the viewer's message says, and
// unreachable adds that message in brackets. The other kinds here use "Pairing failed:" with the
// viewer's message and the exit code.
TEST(PairResults, ViewerFailuresHaveFixedSentences) {
    struct Case {
        json answer;
        // Empty when the viewer left no exit code, for example after a signal; the sentence then
        // has no "(exit ...)" part.
        std::optional<int> code;
        std::string error, message;
    };
    const Case cases[] = {
        {{{"error", "wrong_pin"}, {"message", "whatever it says"}},
         1,
         "wrong_pin",
         "The other computer got a different pairing code than the viewer. Try again."},
        {{{"error", "busy"}},
         1,
         "busy",
         "The stream service on that computer is already pairing another device. Wait a minute and try again."},
        {{{"error", "unreachable"}, {"message", "no route"}},
         1,
         "unreachable",
         "Could not reach the stream service on that computer (no route)."},
        {{{"error", "cert_mismatch"}, {"message", "pinned certificate differs"}},
         3,
         "cert_mismatch",
         "Pairing failed: pinned certificate differs (exit 3)"},
        {{{"error", "cert_mismatch"}, {"message", "killed"}}, std::nullopt, "cert_mismatch", "Pairing failed: killed"},
        {json::object(), 2, "failed", "Pairing failed: the viewer stopped without saying why (exit 2)"},
        {{{"error", 7}, {"message", false}},
         1,
         "failed",
         "Pairing failed: the viewer stopped without saying why (exit 1)"},
    };
    // The last row holds a number and a boolean where texts are expected. They count as absent,
    // giving the same fallback as an empty object.
    for (const auto& c : cases) {
        const auto r = viewer_pair_failure(c.answer, c.code);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error) << c.answer;
        EXPECT_EQ(r.message, c.message) << c.answer;
    }
}

TEST(PairValues, PinsAndAttemptIdsAreFreshAndWellFormed) {
    std::set<std::string> pins;
    bool leading_zero = false;
    // With a tenth of all PINs starting with 0, the chance that 2000 draws contain none is 0.9 to
    // the power 2000, practically nil, so the leading zero check does not fail by luck.
    for (int i = 0; i < 2000; ++i) {
        const auto pin = new_pin();
        // An assertion that stops the test, because pin[0] is read below and needs a PIN that is
        // not empty.
        ASSERT_EQ(pin.size(), 4u) << pin;
        ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
        leading_zero = leading_zero || pin[0] == '0';
        pins.insert(pin);
    }
    EXPECT_TRUE(leading_zero) << "PINs below 1000 must keep their leading zeros";
    // About 1813 different values are expected from 2000 even draws, so 1500 leaves ample room for
    // chance.
    EXPECT_GT(pins.size(), 1500u);  // 2000 draws from 10000 values rarely repeat much

    const auto a = new_attempt_id(), b = new_attempt_id();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

TEST(PairValues, NamesInQueriesAndArguments) {
    // Everything but letters, digits, hyphen, dot and underscore is escaped byte by byte. The
    // tilde is escaped too, and a two-byte letter gives two escapes.
    EXPECT_EQ(percent_encode("Mac mini & ~co"), "Mac%20mini%20%26%20%7Eco");
    EXPECT_EQ(percent_encode("a-b.c_d09"), "a-b.c_d09");
    EXPECT_EQ(percent_encode("é/?"), "%C3%A9%2F%3F");
    // Leading dashes go so that a name cannot be taken for an option on a command line; dashes
    // further in stay. A name made of dashes alone comes out empty.
    EXPECT_EQ(as_argument_value("--config-dir"), "config-dir");
    EXPECT_EQ(as_argument_value("-x-y"), "x-y");
    EXPECT_EQ(as_argument_value("Office-Mac"), "Office-Mac");
    EXPECT_EQ(as_argument_value("---"), "");
}

// ----- PAIRING_ATTEMPTS ---------------------------------------------------------------------------

TEST(PairingAttempts, CancelSignalsBothWaysOfADevice) {
    // The registry takes over the sending end; the test keeps the receiving end, as a running
    // attempt would.
    auto [pair_tx, pair_rx] = signal_pair();
    auto [unpair_tx, unpair_rx] = signal_pair();
    const auto t1 = register_attempt("pair:office", std::move(pair_tx));
    const auto t2 = register_attempt("unpair:office", std::move(unpair_tx));
    // The cancel takes the bare device name and covers both keys, "pair:office" and
    // "unpair:office". It removes what it signals, which the check on the registry below relies
    // on.
    EXPECT_TRUE(stream_pair_cancel("office"));
    EXPECT_TRUE(pair_rx.try_pop().has_value());
    EXPECT_TRUE(unpair_rx.try_pop().has_value());
    EXPECT_FALSE(attempt_registered("pair:office"));
    // The attempts' own unregistering then finds nothing, and a later cancel reaches nobody.
    unregister_attempt("pair:office", t1);
    unregister_attempt("unpair:office", t2);
    EXPECT_FALSE(stream_pair_cancel("office"));
}

TEST(PairingAttempts, CancelOfNothingOrOfABadNameIsFalse) {
    EXPECT_FALSE(stream_pair_cancel("nobody"));
    auto [tx, rx] = signal_pair();
    // Registering does not check the name, so an entry under a bad name does exist here and the
    // refusal must come from the cancel itself.
    const auto token = register_attempt("pair:my mac", std::move(tx));
    EXPECT_FALSE(stream_pair_cancel("my mac"));  // not a machine name: never looked up
    EXPECT_FALSE(rx.try_pop().has_value());
    unregister_attempt("pair:my mac", token);

    // An attempt whose task already ended (its receiver gone) is not "reached".
    auto [tx2, rx2] = signal_pair();
    // The entry is still registered when the cancel comes, so false here means that the signal had
    // no receiver, not that the key was unknown.
    const auto t2 = register_attempt("pair:ended", std::move(tx2));
    { auto dropped = std::move(rx2); }
    EXPECT_FALSE(stream_pair_cancel("ended"));
    unregister_attempt("pair:ended", t2);
}

TEST(PairingAttempts, AFinishedAttemptNeverRemovesTheOneThatReplacedIt) {
    auto [first_tx, first_rx] = signal_pair();
    auto [second_tx, second_rx] = signal_pair();
    const auto first = register_attempt("pair:desk", std::move(first_tx));
    const auto second = register_attempt("pair:desk", std::move(second_tx));
    // Replaced: the first attempt's sender is gone, which ends it as cancelled.
    EXPECT_TRUE(first_rx.ended());
    // The key matches but the token is the first attempt's, so the entry stays. Without the token,
    // a replaced attempt that ends late would remove its successor, and a cancel could no longer
    // reach it.
    unregister_attempt("pair:desk", first);
    EXPECT_TRUE(attempt_registered("pair:desk"));
    EXPECT_FALSE(second_rx.ended()) << "the second attempt must keep running";
    EXPECT_TRUE(stream_pair_cancel("desk"));
    EXPECT_TRUE(second_rx.try_pop().has_value());
    unregister_attempt("pair:desk", second);
}

}  // namespace
}  // namespace vidovo
