// The URLs the HTTP client sends to. One it takes names an IP literal and a port, and what of it
// goes out in the Host field and the request line holds no byte that could end or split either:
// the Host field read again as a URL's host names the same address and port.
#include "fuzz.hpp"
#include "net/http.hpp"

namespace {

bool is_plain_text(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vidovo::http::Url;
    const auto parsed = vidovo::http::parse_url(fuzz::bytes(data, size));
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        FUZZ_REQUIRE(why->starts_with("invalid URL: "));
        return 0;
    }
    const Url& url = std::get<Url>(parsed);
    FUZZ_REQUIRE(is_plain_text(url.host_header));
    FUZZ_REQUIRE(is_plain_text(url.target));
    FUZZ_REQUIRE(url.target.starts_with('/'));
    const auto again = vidovo::http::parse_url("http://" + url.host_header + "/");
    FUZZ_REQUIRE(std::holds_alternative<Url>(again));
    FUZZ_REQUIRE(std::get<Url>(again).address == url.address && std::get<Url>(again).port == url.port);
    FUZZ_REQUIRE(std::get<Url>(again).host_header == url.host_header);
    return 0;
}
