// The Content-Range of a chunk's answer, fed "<offset>\n<header value>": it is taken only when it
// starts exactly at the offset asked for, judged here against a reading of its own.
#include <charconv>

#include "fuzz.hpp"
#include "xfer/download.hpp"

namespace {

// "bytes " then an optional "+", then decimal digits up to the first "-" or the end, of the value
// `offset`; every byte visible ASCII or a tab.
bool starts_at(std::string_view value, std::uint64_t offset) {
    for (const char c : value)
        if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)) return false;
    if (!value.starts_with("bytes ")) return false;
    value.remove_prefix(6);
    if (value.starts_with('+')) value.remove_prefix(1);
    const std::string_view digits = value.substr(0, value.find('-'));
    if (digits.empty()) return false;
    unsigned __int128 n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > UINT64_MAX) return false;
    }
    return n == offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::fields(fuzz::bytes(data, size), 2);
    std::uint64_t offset = 0;
    const auto digits = parts[0];
    if (std::from_chars(digits.data(), digits.data() + digits.size(), offset).ec != std::errc()) offset = digits.size();
    const std::string_view value = parts.size() > 1 ? parts[1] : parts[0];

    FUZZ_REQUIRE(vidovo::xfer::content_range_starts_at(value, offset) == starts_at(value, offset));
    if (offset < UINT64_MAX)
        FUZZ_REQUIRE(!(starts_at(value, offset) && vidovo::xfer::content_range_starts_at(value, offset + 1)));
    // The answer a daemon should give is always taken.
    const std::string good = "bytes " + std::to_string(offset) + "-" + std::to_string(offset) + "/*";
    FUZZ_REQUIRE(vidovo::xfer::content_range_starts_at(good, offset));
    return 0;
}
