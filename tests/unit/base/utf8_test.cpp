// The one UTF-8 decoder: where a broken sequence ends, and that every text routine counts alike.
#include "base/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace vidovo {
namespace {

using Steps = std::vector<std::pair<char32_t, std::string>>;

Steps steps_of(std::string_view text) {
    Steps steps;
    for_each_code_point(text, [&](char32_t cp, std::string_view bytes) { steps.emplace_back(cp, std::string(bytes)); });
    return steps;
}

// Each broken sequence is one U+FFFD covering its maximal subpart (the longest start of a valid
// sequence), as Unicode recommends and WHATWG and Python decode.
TEST(Utf8Decoder, ABrokenSequenceIsOneReplacementForItsMaximalSubpart) {
    constexpr char32_t r = replacement_character;
    const struct {
        const char* what;
        std::string text;
        Steps steps;
    } cases[] = {
        {"ASCII and valid sequences",
         "a\u00E9\u8A9E\U0001F600",
         {{'a', "a"}, {0xE9, "\u00E9"}, {0x8A9E, "\u8A9E"}, {0x1F600, "\U0001F600"}}},
        {"a real U+FFFD is valid", "\uFFFD", {{r, "\uFFFD"}}},
        {"a stray continuation byte",
         "\x80"
         "a",
         {{r, "\x80"}, {'a', "a"}}},
        {"two stray continuation bytes", "\x80\xBF", {{r, "\x80"}, {r, "\xBF"}}},
        {"a three-byte sequence cut short",
         "\xE2\x82"
         "x",
         {{r, "\xE2\x82"}, {'x', "x"}}},
        {"a four-byte sequence cut short",
         "\xF0\x9F\x98"
         "x",
         {{r, "\xF0\x9F\x98"}, {'x', "x"}}},
        {"cut short at the end", "a\xF0\x9F", {{'a', "a"}, {r, "\xF0\x9F"}}},
        {"a lead byte before another lead", "\xC3\xC3\xA9", {{r, "\xC3"}, {0xE9, "\xC3\xA9"}}},
        {"an overlong two-byte form", "\xC0\xAF", {{r, "\xC0"}, {r, "\xAF"}}},
        {"an overlong three-byte form", "\xE0\x80\xAF", {{r, "\xE0"}, {r, "\x80"}, {r, "\xAF"}}},
        {"a UTF-16 surrogate", "\xED\xA0\x80", {{r, "\xED"}, {r, "\xA0"}, {r, "\x80"}}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{r, "\xF4"}, {r, "\x90"}, {r, "\x80"}, {r, "\x80"}}},
        {"bytes that never start a sequence", "\xFE\xFF\xF5", {{r, "\xFE"}, {r, "\xFF"}, {r, "\xF5"}}},
        {"Unicode's own example (Table 3-8)",
         "a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         {{'a', "a"},
          {r, "\xF1\x80\x80"},
          {r, "\xE1\x80"},
          {r, "\xC2"},
          {'b', "b"},
          {r, "\x80"},
          {'c', "c"},
          {r, "\x80"},
          {r, "\xBF"},
          {'d', "d"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(steps_of(c.text), c.steps);
        std::string replaced;
        bool broken = false;
        for (const auto& [cp, bytes] : c.steps) {
            const bool valid = cp != r || bytes == "\uFFFD";
            replaced += valid ? bytes : "\uFFFD";
            broken = broken || !valid;
        }
        // Every routine built on the decoder agrees with it.
        EXPECT_EQ(lossy_utf8(c.text), replaced);
        EXPECT_EQ(is_valid_utf8(c.text), !broken);
        EXPECT_EQ(for_each_code_point(c.text, [](char32_t, std::string_view) {}), !broken);
        EXPECT_EQ(code_point_count(c.text), c.steps.size());
        EXPECT_EQ(sanitize_display_name(c.text, 100), replaced);
    }
}

}  // namespace
}  // namespace vidovo
