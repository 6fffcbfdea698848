// Walking UTF-8 text by code point, and the control-character rule that names and menu texts share.
#pragma once

#include <string_view>

namespace vidovo {

// Calls `fn(code_point, bytes)` for each code point of `text`; a byte that does not start a valid
// UTF-8 sequence is passed alone as U+FFFD. Returns false when any such byte was met.
template <class Fn>
bool for_each_code_point(std::string_view text, Fn&& fn) {
    bool valid = true;
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        bool ok = len != 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = cp << 6 | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                   (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            ok = false;
        if (!ok) {
            valid = false;
            fn(char32_t{0xFFFD}, text.substr(i, 1));
            ++i;
            continue;
        }
        fn(cp, text.substr(i, len));
        i += len;
    }
    return valid;
}

// Below U+0020, U+007F, or U+0080 to U+009F.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace vidovo
