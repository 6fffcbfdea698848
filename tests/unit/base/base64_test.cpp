// The strict Base64 decoder behind `ws_send`: what it accepts and how it words each refusal.
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace vidovo {
namespace {

TEST(Base64, DecodesCanonicalTextAndRoundTrips) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"AA==", std::string(1, '\0')},
        {"/w==", "\xff"},
        {"AAE=", std::string("\0\1", 2)},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& [text, bytes] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, bytes) << text;
        EXPECT_EQ(base64_encode(bytes), text);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusalsNameTheFaultAndWhereItIs) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"!", "Invalid symbol 33, offset 0."},
        {"A", "Invalid input length: 1"},
        {"AAAAA", "Invalid input length: 5"},
        {"AAAA\n", "Invalid symbol 10, offset 4."},  // a trailing line break is named before the length
        {"AA", "Invalid padding"},
        {"AAA", "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"AA===", "Invalid symbol 61, offset 2."},  // padding inside the complete groups
        {"A===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AA==AAAA", "Invalid symbol 61, offset 2."},
        {"A-AA", "Invalid symbol 45, offset 1."},
        {"AAAA A==", "Invalid symbol 32, offset 4."},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"YWJjZB==", "Invalid last symbol 66, offset 5."},
    };
    for (const auto& [text, message] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().text(), message) << text;
    }
}

}  // namespace
}  // namespace vidovo
