// Decoding UTF-8 text by code point (the one decoder of the native side), and the
// control-character rule that names and menu texts share.
#pragma once

#include <cstddef>
#include <string_view>

namespace vidovo {

inline constexpr char32_t replacement_character = 0xFFFD;

// One step of decoding: the code point at a position and how many bytes it took.
struct Utf8Step {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// Decodes the code point at byte `i` (< s.size()). A sequence that is not UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, or one cut short)
// comes out as U+FFFD covering its maximal subpart: the longest start of a valid sequence there,
// at least one byte. So each broken sequence is one U+FFFD, as Unicode recommends and as the
// WHATWG and Python decoders do.
constexpr Utf8Step decode_utf8_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {replacement_character, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {replacement_character, k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {replacement_character, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

// Calls `fn(code_point, bytes)` for each code point of `text`; a sequence that is not UTF-8 is
// passed as U+FFFD with the bytes of its maximal subpart (see decode_utf8_at). Returns false when
// any such sequence was met.
template <class Fn>
constexpr bool for_each_code_point(std::string_view text, Fn&& fn) {
    bool valid = true;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8_at(text, i);
        valid = valid && step.valid;
        fn(step.cp, text.substr(i, step.len));
        i += step.len;
    }
    return valid;
}

// Below U+0020, U+007F, or U+0080 to U+009F.
constexpr bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace vidovo
