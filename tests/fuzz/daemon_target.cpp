// Daemon targets as the page names them: a tailnet address in its standard form is a fixed point,
// and every base URL that is made names a host and port only (or the connect service's dial path),
// so nothing of the target can reach the request's path, query or user information.
#include "fuzz.hpp"
#include "targets/targets.hpp"

namespace {

bool is_id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto target = fuzz::bytes(data, size);

    const auto address = vidovo::is_tailnet_address(target);
    if (address) {
        FUZZ_REQUIRE(!address->text.empty());
        for (const char c : address->text)
            FUZZ_REQUIRE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || (address->v6 && c == ':'));
        const auto again = vidovo::is_tailnet_address(address->text);
        FUZZ_REQUIRE(again && again->text == address->text && again->v6 == address->v6);
        FUZZ_REQUIRE(address->v6 ? address->text.starts_with("fd7a:115c:a1e0:") : address->text.starts_with("100."));
        FUZZ_REQUIRE(!vidovo::is_private_ipv4(target));
    } else {
        FUZZ_REQUIRE(address.error().kind == "bad_request");
    }

    const auto parsed = vidovo::parse_daemon_target(target);
    if (!parsed) {
        FUZZ_REQUIRE(parsed.error().kind == "bad_request");
        FUZZ_REQUIRE(!address && target != "local");
        return 0;
    }
    const std::string url = vidovo::daemon_base_url(*parsed);
    FUZZ_REQUIRE(url.starts_with("http://"));
    FUZZ_REQUIRE(url.find_first_of("@?#%\\ \t\r\n") == std::string::npos);
    if (target.starts_with(vidovo::connect_prefix)) {
        const std::string_view prefix = "http://127.0.0.1:7314/v1/connect/dial/";
        FUZZ_REQUIRE(url.starts_with(prefix));
        const std::string_view id = std::string_view(url).substr(prefix.size());
        FUZZ_REQUIRE(!id.empty() && id.size() <= 64 && id == target.substr(vidovo::connect_prefix.size()));
        for (const char c : id) FUZZ_REQUIRE(is_id_char(c));
    } else if (address) {
        const std::string host = address->v6 ? "[" + address->text + "]" : address->text;
        FUZZ_REQUIRE(url == "http://" + host + ":7313");
    } else {
        FUZZ_REQUIRE(target == "local");
    }
    return 0;
}
