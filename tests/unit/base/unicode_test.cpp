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

}  // namespace
}  // namespace vidovo
