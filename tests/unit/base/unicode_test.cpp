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
        {"read files", "Read files"}, {"ße", "SSe"}, {"été", "Été"},
        {"/v1/run", "/v1/run"},       {"", ""},           {"\xff" "a", "\uFFFD" "a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(upper_first(in), want) << in;
}

TEST(HidesText, InvisibleAndReorderingCharactersButNotVisibleOnes) {
    for (char32_t c : {U'\t', U'\n', U'\x7F', U'\x85', U'\xAD', U'\x61C', U'\x180E', U'\x200B', U'\x200D', U'\x200E',
                       U'\x2028', U'\x2029', U'\x202A', U'\x202E', U'\x2060', U'\x2066', U'\x2069', U'\x3164',
                       U'\xFEFF', U'\xFFF9', U'\U000E0041'})
        EXPECT_TRUE(hides_text(c)) << static_cast<unsigned>(c);
    // Variation selectors only pick how the character before them is drawn.
    for (char32_t c : {U' ', U'a', U'\xE9', U'\x2026', U'\x00A0', U'\x3000', U'\xFE0F', U'\x1F600', U'\xFFFD'})
        EXPECT_FALSE(hides_text(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace vidovo
