// URL scopes: the glob rules and the opener's scope.
#include "shell/detail/glob.hpp"

#include <gtest/gtest.h>

namespace {

using shell::detail::glob_match;
using shell::detail::scope_allows_url;
using json = nlohmann::json;

// The text must match the pattern as a whole; a match of only a part counts as false.
struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(ShellGlob, MatchesWholeStringsWithSingleAndDoubleStars) {
    const GlobCase cases[] = {
        {"https://*", "https://example.org", true},
        {"https://*", "https://", true},               // a run may be empty
        {"https://*", "https://example.org/", false},  // "*" stops at "/"
        {"https://*/**", "https://example.org/", true},
        {"https://*/**", "https://example.org/a/b?c=d#e", true},
        {"https://*/**", "https://example.org", false},
        {"https://*", "http://example.org", false},
        {"https://*", "HTTPS://example.org", false},           // literal characters match only themselves
        {"https://*", "xhttps://example.org", false},          // anchored at the start...
        {"https://*.org", "https://example.org.evil", false},  // ...and at the end
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXb/Yc", false},
        {"a**c", "a/b/c", true},
        {"**", "", true},
        {"", "", true},
        {"", "x", false},
        {"*", "", true},
        {"*", "/", false},
        {"a***b", "a/x/b", true},  // "**" then "*": still crosses slashes
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

TEST(ShellGlob, OpenerScopeAdmitsHttpsOnly) {
    const json scope = json::parse(R"({"allow":[{"url":"https://*"},{"url":"https://*/**"}],"deny":[]})");
    const std::pair<const char*, bool> urls[] = {
        {"https://example.org", true},  {"https://example.org/licence?x=1", true},
        {"http://example.org/", false}, {"mailto:a@b.c", false},
        {"file:///etc/passwd", false},  {"zvapp://localhost/", false},
        {"javascript:alert(1)", false}, {"", false},
    };
    for (const auto& [url, allowed] : urls) EXPECT_EQ(scope_allows_url(scope, url), allowed) << url;
}

TEST(ShellGlob, DenyWinsAndMalformedScopesAdmitNothing) {
    // The allow pattern covers both hosts below, so only the deny entry can turn the second one
    // away.
    const json with_deny =
        json::parse(R"({"allow":[{"url":"https://**"}],"deny":[{"url":"https://evil.example/**"}]})");
    EXPECT_TRUE(scope_allows_url(with_deny, "https://good.example/x"));
    EXPECT_FALSE(scope_allows_url(with_deny, "https://evil.example/x"));

    // In order: no object, no "allow", a string in place of the list, an entry without "url", a
    // "url" that is a number, and a list at the top level. Wherever a pattern appears it would
    // match the address, so a reader that accepted the wrong shape would fail here.
    for (const char* text : {"null", "{}", R"({"allow":"https://**"})", R"({"allow":[{"path":"https://**"}]})",
                             R"({"allow":[{"url":5}]})", R"([{"url":"https://**"}])"})
        EXPECT_FALSE(scope_allows_url(json::parse(text), "https://example.org/")) << text;
}

}  // namespace
