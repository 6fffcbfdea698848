#include "unicode.hpp"

#include <locale.h>
#include <climits>
#include <cuchar>
#include <cwchar>
#include <wctype.h>

#include "text.hpp"

namespace vidovo {

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t first = text.size(), end = 0, at = 0;
    for_each_code_point(text, [&](char32_t cp, std::string_view bytes) {
        const bool invalid = cp == 0xFFFD && bytes.size() == 1;
        if (invalid || !is_unicode_space(cp)) {
            if (first == text.size()) first = at;
            end = at + bytes.size();
        }
        at += bytes.size();
    });
    return first == text.size() ? std::string_view{} : text.substr(first, end - first);
}

namespace {

// glibc's C.UTF-8 locale carries the Unicode case tables; a locale object of our own keeps the
// result independent of the process locale.
locale_t utf8_ctype() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_ctype();
    if (!locale) {
        for (const char c : text) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    const locale_t previous = uselocale(locale);
    for_each_code_point(text, [&](char32_t cp, std::string_view) {
        // The one unconditional mapping to more than one code point: towlower gives the simple
        // mapping ("i" alone), full lower-casing keeps the dot above.
        if (cp == 0x130) {
            out += "i\u0307";
            return;
        }
        char bytes[MB_LEN_MAX];
        std::mbstate_t state{};
        const std::size_t n = std::c32rtomb(bytes, static_cast<char32_t>(towlower(static_cast<wint_t>(cp))), &state);
        if (n == static_cast<std::size_t>(-1))
            out += "\uFFFD";
        else
            out.append(bytes, n);
    });
    uselocale(previous);
    return out;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for_each_code_point(text, [&](char32_t, std::string_view) { ++n; });
    return n;
}

}  // namespace vidovo
