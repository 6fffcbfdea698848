// Which deep links open which route, which launch arguments count as links, and where the web view
// may navigate.
#include "app/links.hpp"

#include <gtest/gtest.h>

namespace vidovo {
namespace {

// Each row pairs a link with the route it must open, so a row fixes one parsing rule. The scheme
// matches in any case, and user name, port, query and fragment are dropped. Empty segments vanish,
// and dot segments are resolved even when written as %2E: `./a/%2E` leaves just `a`. Blanks around
// the link and a tab inside it are removed before the host is compared.
TEST(DeepLink, RoutesOfAcceptedLinks) {
    // 64 is the longest name accepted; the ignored links below include one of 65.
    const std::string name64(64, 'm');
    std::string umlauts;
    // Each é takes two bytes in UTF-8, so this name is 128 bytes long but 64 characters. Its
    // acceptance shows that the limit counts characters, not bytes.
    for (int i = 0; i < 64; ++i) umlauts += "\u00e9";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"zvremote://computers", "computers"},
        {"zvremote://computers/", "computers"},
        {"zvstream://computers", "computers"},
        {"zvremote://computers/Mac%20mini", "computers/Mac mini"},
        {"zvremote://computers//studio", "computers/studio"},
        {"zvremote://computers/x?tab=files", "computers/x"},
        {"zvremote://computers/x#top", "computers/x"},
        {"ZVREMOTE://computers/x", "computers/x"},
        {"zvremote://user@computers:8080/x", "computers/x"},
        {"zvremote://computers/" + name64, "computers/" + name64},
        {"zvremote://computers/" + umlauts, "computers/" + umlauts},
        {"zvremote://computers/%C3%A9t%C3%A9", "computers/\u00e9t\u00e9"},
        // Decoded once: an encoded percent sign stays a percent sign.
        {"zvremote://computers/a%2541", "computers/a%41"},
        {"zvremote://computers/a/..", "computers"},
        {"zvremote://computers/a/../b", "computers/b"},
        {"zvremote://computers/./a/%2E", "computers/a"},
        {"  zvremote://computers/x\n", "computers/x"},
        {"zvremote://comp\tuters/x", "computers/x"},
    };
    for (const auto& [url, route] : cases) EXPECT_EQ(deep_link_route(url), route) << url;
}

// A refused link gives no route at all rather than falling back to the list. Unlike the scheme,
// the host must be spelled exactly: neither capitals nor `%63` for `c` will do. The `//` is
// required, a port above 65535 spoils the link, and a name may hold neither control characters
// (U+0085 included) nor bytes that are not UTF-8 after decoding.
TEST(DeepLink, IgnoredLinks) {
    // The last row gives its length explicitly: 21 ASCII characters and the one raw byte 0xFF make
    // 22.
    const std::vector<std::string> cases{
        "zvremote://computers/a/b",
        "zvremote://computers/a%2Fb",  // a decoded "/" would name another route
        "zvstream://computers/%2f..",
        "zvremote://devices/x",
        "zvremote:computers/x",
        "zvremote:/computers/x",
        "zvremote://COMPUTERS",
        "zvremote://%63omputers",
        "zvremote://computers:99999/x",
        "zvremote://computers/" + std::string(65, 'm'),
        "zvremote://computers/a%0Ab",
        "zvremote://computers/a%7Fb",
        "zvremote://computers/a%C2%85b",
        "zvremote://computers/%FF",
        "zvremote://computers/%C3",
        "https://computers/x",
        "zvremote",
        "",
        std::string("zvremote://computers/\xff", 22),
    };
    for (const auto& url : cases) EXPECT_EQ(deep_link_route(url), std::nullopt) << url;
}

TEST(DeepLink, LaunchArgumentsHandedOn) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"zvremote:", true},
        {"zvstream:", true},
        {"zvremote", false},
        {"zvremote://computers", true},
        {"ZVREMOTE://computers", false},
        {"--hidden", false},
        {"xzvremote://computers", false},
    };
    for (const auto& [arg, handed] : cases) EXPECT_EQ(is_deep_link_argument(arg), handed) << arg;
}

TEST(Navigation, OwnSchemeAndBlankOnly) {
    const std::optional<std::string> none;
    const std::vector<std::pair<std::string, bool>> cases{
        {"zvapp://localhost/", true},
        {"zvapp://localhost/index.html#/computers", true},
        {"ZVAPP://localhost/", true},
        {"zvapp://elsewhere/x", true},
        {"about:blank", true},
        {"about:blank#x", false},
        {"about:srcdoc", false},
        {"https://localhost/", false},
        {"http://example.com/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"zvremote://computers", false},
        {"localhost/index.html", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(navigation_allowed(url, "zvapp", none), allowed) << url;
}

// The host is compared as a whole and in any case, while port and user name do not matter. A
// longer host that merely starts with the asset host fails, as does one that has it only in the
// path. Of the schemes tried, http and https pass and ws does not.
TEST(Navigation, HttpOnlyToTheLocalAssetHostWhereOneExists) {
    const std::optional<std::string> host = "zvapp.localhost";
    const std::vector<std::pair<std::string, bool>> cases{
        {"http://zvapp.localhost/", true},
        {"https://ZVAPP.localhost/index.html", true},
        {"https://zvapp.localhost:8443/", true},
        {"https://user@zvapp.localhost/", true},
        {"https://zvapp.localhost.evil.com/", false},
        {"https://evil.com/zvapp.localhost", false},
        {"https://evil.com@", false},
        {"ws://zvapp.localhost/", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(navigation_allowed(url, "zvapp", host), allowed) << url;
}

TEST(Url, PartsOfParsedUrls) {
    // Scheme and host come back in lower case, the path stays percent-encoded, and query and
    // fragment are left out. Decoding is thus left to whoever uses the path.
    EXPECT_EQ(parse_url("ZvRemote://computers/a%20b?q#f"), (UrlParts{"zvremote", "computers", "/a%20b"}));
    // Without `//` there is no host, which is distinct from an empty one, and the rest is all
    // path.
    EXPECT_EQ(parse_url("zvremote:computers"), (UrlParts{"zvremote", std::nullopt, "computers"}));
    // Unescaped, the input is `HTTPS:\\Example.COM\a`. The two backslashes serve as `//`, and the
    // third ends the host but stays a backslash in the path.
    EXPECT_EQ(parse_url("HTTPS:\\\\Example.COM\\a"), (UrlParts{"https", "example.com", "\\a"}));
    // A scheme must begin with a letter.
    EXPECT_EQ(parse_url("1abc:x"), std::nullopt);
    EXPECT_EQ(parse_url("no scheme"), std::nullopt);
    // A control character in a domain, escaped or not, is no host.
    EXPECT_EQ(parse_url("https://exa(mcomputer%1b#"), std::nullopt);
    EXPECT_EQ(parse_url("https://a%7Fb/"), std::nullopt);
    EXPECT_EQ(parse_url("https://a\x01b/"), std::nullopt);
}

}  // namespace
}  // namespace vidovo
