#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(UnicodeLower, FullLowerCasingWhateverTheProcessLocale) {
    const std::pair<std::string, std::string> cases[] = {
        {"Ada@Example.COM", "ada@example.com"},
        {"ÀÉÎ Straße", "àéî straße"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},  // a final sigma takes its final form
        {"İ", "i\u0307"},        // full mapping keeps the dot above
        {"\xff"
         "A",
         "\uFFFD"
         "a"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

TEST(UnicodeUpperFirst, OnlyTheFirstCharacterInItsFullUpperCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"read files", "Read files"},
        {"ße", "SSe"},
        {"été", "Été"},
        {"/v1/run", "/v1/run"},
        {"", ""},
        {"\xff"
         "a",
         "\uFFFD"
         "a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(upper_first(in), want) << in;
}

TEST(HidesText, WhatShowsAsNothingOrReordersButNotWhatShows) {
    const std::pair<char32_t, bool> cases[] = {
        // Controls and separators.
        {U'\t', true},
        {U'\n', true},
        {U'\x7F', true},
        {U'\x85', true},
        {U'\x2028', true},
        {U'\x2029', true},
        // Format characters: soft hyphen, bidirectional marks, overrides and isolates, zero widths, tags.
        {U'\xAD', true},
        {U'\x61C', true},
        {U'\x180E', true},
        {U'\x200B', true},
        {U'\x200D', true},
        {U'\x200E', true},
        {U'\x202A', true},
        {U'\x202E', true},
        {U'\x2060', true},
        {U'\x2066', true},
        {U'\x2069', true},
        {U'\xFEFF', true},
        {U'\xFFF9', true},
        {U'\U000E0041', true},
        // Default-ignorable: variation selectors, the combining grapheme joiner, the Hangul fillers.
        {U'\xFE0F', true},
        {U'\xFE00', true},
        {U'\U000E0100', true},
        {U'\x180B', true},
        {U'\x34F', true},
        {U'\x115F', true},
        {U'\x1160', true},
        {U'\x3164', true},
        {U'\xFFA0', true},
        // Drawn blank.
        {U'\x2800', true},
        // What shows, white space included.
        {U' ', false},
        {U'a', false},
        {U'\xE9', false},
        {U'\x2026', false},
        {U'\xA0', false},
        {U'\x3000', false},
        {U'\x2801', false},
        {U'\x1F600', false},
        {U'\xFFFD', false},
        {U'\xAC00', false},
        {U'\x301', false},
    };
    for (const auto& [c, hides] : cases) EXPECT_EQ(hides_text(c), hides) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace vidovo
