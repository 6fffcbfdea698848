// Deep links from the desktop: whatever the link, the route it opens is the list or one computer,
// named by 1 to 64 visible characters of valid UTF-8 that cannot step into another route.
#include "app/links.hpp"
#include "base/utf8.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::bytes(data, size);

    if (const auto url = vidovo::parse_url(text)) {
        FUZZ_REQUIRE(!url->scheme.empty());
        for (const char c : url->scheme) FUZZ_REQUIRE(!(c >= 'A' && c <= 'Z'));
        FUZZ_REQUIRE(url->path.find_first_of("?#\t\r\n") == std::string::npos);
        // The parts come out in their parsed form: parsing them again as a URL changes nothing.
        if (url->host) {
            // (A path keeps the host off the end, where surrounding controls are trimmed.)
            const std::string again = url->scheme + "://" + *url->host + (url->path.empty() ? "/" : url->path);
            if (const auto reparsed = vidovo::parse_url(again)) FUZZ_REQUIRE(reparsed->host == url->host);
        }
    }

    const auto route = vidovo::deep_link_route(text);
    if (!route) return 0;
    FUZZ_REQUIRE(vidovo::parse_url(text).has_value());
    if (*route == "computers") return 0;
    const std::string_view prefix = "computers/";
    FUZZ_REQUIRE(route->starts_with(prefix));
    const std::string_view name = std::string_view(*route).substr(prefix.size());
    FUZZ_REQUIRE(name.find('/') == std::string_view::npos);
    FUZZ_REQUIRE(name != "." && name != "..");
    std::size_t count = 0;
    const bool valid = vidovo::for_each_code_point(name, [&count](char32_t c, std::string_view) {
        ++count;
        FUZZ_REQUIRE(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0));
    });
    FUZZ_REQUIRE(valid && count >= 1 && count <= 64);
    return 0;
}
