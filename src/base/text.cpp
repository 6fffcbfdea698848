#include "base/text.hpp"

#include <array>
#include <system_error>
#include <vector>

namespace vidovo {

namespace {

constexpr char32_t replacement_char = 0xFFFD;

struct Decoded {
    char32_t cp;
    std::size_t len;  // bytes consumed; for an invalid sequence its longest valid-looking prefix
    bool valid;
};

// Decodes the code point at `i`. An invalid sequence consumes its maximal valid prefix (at least one
// byte), so each broken sequence becomes exactly one U+FFFD, as common decoders do.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {replacement_char, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {replacement_char, k, false};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return {replacement_char, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

std::vector<char32_t> decode_lossy(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_at(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Characters that are invisible or reorder the text around them: a name could use them to pass for
// another one in a dialog, so they go without a trace.
bool is_removed(char32_t c) {
    return c == 0x00AD || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Unicode's White_Space characters.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_display_name(std::string_view text, std::size_t max_chars) {
    if (max_chars == 0) return {};
    std::vector<char32_t> kept;
    bool pending_space = false;
    for (const char32_t c : decode_lossy(text)) {
        if (is_removed(c)) continue;
        if (is_white_space(c) || is_control(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space && !kept.empty()) kept.push_back(U' ');
        kept.push_back(c);
        pending_space = false;
    }
    if (kept.size() > max_chars) {
        kept.resize(max_chars - 1);
        while (!kept.empty() && kept.back() == U' ') kept.pop_back();
        kept.push_back(0x2026);
    }
    std::string out;
    out.reserve(kept.size());
    for (const char32_t c : kept) append_utf8(out, c);
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_at(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.len));
        else
            append_utf8(out, replacement_char);
        i += d.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string_view trim_space(std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (!(d.valid && is_white_space(d.cp))) {
            begin = std::min(begin, i);
            end = i + d.len;
        }
        i += d.len;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

}  // namespace vidovo
