#include "base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.hpp"

namespace vidovo {

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string unicode_lower(std::string_view text) {
    // ICU's full lower-casing, independent of the process locale ("İ" keeps its dot above).
    // Invalid UTF-8 comes out as U+FFFD.
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string upper_first(std::string_view text) {
    if (text.empty()) return {};
    const Utf8Step first = decode_utf8_at(text, 0);
    auto unicode = icu::UnicodeString(static_cast<UChar32>(first.cp));
    std::string out;
    unicode.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    out.append(text.substr(first.len));
    return out;
}

bool hides_text(char32_t cp) {
    // Drawn as an empty cell although they are neither white space nor default-ignorable in every
    // version of the data: the braille blank and the Hangul fillers.
    switch (cp) {
        case 0x115F:
        case 0x1160:
        case 0x2800:
        case 0x3164:
        case 0xFFA0:
            return true;
        default:
            break;
    }
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            break;
    }
    // Variation selectors included: a text with one is signed with bytes that its dialog shows
    // only as a different drawing of the character before, or not at all.
    return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

}  // namespace vidovo
