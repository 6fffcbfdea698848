// Base64 from a daemon (binary answers, keys): the strict decoder and the encoder must be exact
// inverses, so a text that decodes has exactly one spelling.
#include "base/base64.hpp"

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);

    const auto decoded = vidovo::base64_decode(input);
    if (decoded) {
        FUZZ_REQUIRE(vidovo::base64_encode(*decoded) == input);
        FUZZ_REQUIRE(decoded->size() == input.size() / 4 * 3 - (input.ends_with("==") ? 2 : input.ends_with('=')));
    } else {
        FUZZ_REQUIRE(!decoded.error().text().empty());
    }

    const std::string encoded = vidovo::base64_encode(input);
    FUZZ_REQUIRE(encoded.size() == (input.size() + 2) / 3 * 4);
    const auto back = vidovo::base64_decode(encoded);
    FUZZ_REQUIRE(back && *back == input);
    return 0;
}
