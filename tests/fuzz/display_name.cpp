// Names from other devices, cleaned before a dialog or a notification shows them. The first byte
// is the cap in characters, the rest the name. A cleaned name is a fixed point of the cleaning, is
// valid UTF-8 within the cap, and holds nothing invisible, no control and no run of blanks.
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cap = data[0];
    const auto name = fuzz::bytes(data + 1, size - 1);

    const std::string cleaned = vidovo::sanitize_display_name(name, cap);
    if (cap == 0) {
        FUZZ_REQUIRE(cleaned.empty());
        return 0;
    }
    FUZZ_REQUIRE(vidovo::is_valid_utf8(cleaned));
    FUZZ_REQUIRE(vidovo::code_point_count(cleaned) <= cap);
    FUZZ_REQUIRE(vidovo::sanitize_display_name(cleaned, cap) == cleaned);
    FUZZ_REQUIRE(!cleaned.starts_with(' ') && !cleaned.ends_with(' '));
    FUZZ_REQUIRE(cleaned.find("  ") == std::string::npos);
    vidovo::for_each_code_point(cleaned, [](char32_t c, std::string_view) {
        FUZZ_REQUIRE(c == U' ' || (!vidovo::is_control(c) && !vidovo::is_unicode_space(c)));
        FUZZ_REQUIRE(c != 0x200B && c != 0x200E && c != 0x200F && !(c >= 0x202A && c <= 0x202E) &&
                     !(c >= 0x2066 && c <= 0x2069) && c != 0x00AD && c != 0xFEFF);
    });
    // A name is cut only when it does not fit, and then it is the start of the whole cleaned
    // name, with an ellipsis.
    const std::string whole = vidovo::sanitize_display_name(name, std::size_t{1} << 20);
    if (cleaned != whole) {
        FUZZ_REQUIRE(cleaned.ends_with("\u2026"));
        FUZZ_REQUIRE(whole.starts_with(std::string_view(cleaned).substr(0, cleaned.size() - 3)));
    }
    return 0;
}
