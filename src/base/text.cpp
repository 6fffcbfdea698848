/*
 * Cleans, checks and cuts text, mostly by walking it in steps of decode_utf8_at, whose length
 * moves the index and whose validity flag tells real characters from broken bytes. Functions that
 * rebuild text encode code points through append_utf8, while those that return a view only choose
 * byte offsets, so the view lives no longer than the caller's buffer. Nothing is kept between
 * calls.
 */
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vidovo {

namespace {

std::vector<char32_t> decode_lossy(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_utf8_at(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

// The size of the code point picks one to four bytes, each after the first carrying six bits:
// U+2026 becomes E2 80 A6.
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

}  // namespace

std::string sanitize_display_name(std::string_view text, std::size_t max_chars) {
    // With zero, max_chars - 1 in the cut below would wrap around to a huge size.
    if (max_chars == 0) return {};
    std::vector<char32_t> kept;
    bool pending_space = false;
    for (const char32_t c : decode_lossy(text)) {
        if (is_unicode_space(c) || is_control(c)) {
            pending_space = true;
            continue;
        }
        // What shows as nothing or moves the text around it (the rule that refuses such texts for
        // signing): a name could use it to pass for another one in a dialog, so it goes without a trace.
        // U+2065 (unassigned) is left in names, as it always was.
        if (hides_text(c) && c != 0x2065) continue;
        // A space is owed until the next kept character, so runs collapse and both ends stay bare:
        // " a \t b " gives "a b".
        if (pending_space && !kept.empty()) kept.push_back(U' ');
        kept.push_back(c);
        pending_space = false;
    }
    if (kept.size() > max_chars) {
        // One place goes to the ellipsis: "abc defg" capped at 5 is cut to "abc ", loses the space
        // and ends as "abc…".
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
        const auto d = decode_utf8_at(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.len));
        else
            append_utf8(out, replacement_character);
        i += d.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8_at(text, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The char argument picks the one-character overload, so this does not call itself.
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as much of `b` as `a` is long.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool has_control(std::string_view text) {
    bool found = false;
    for_each_code_point(text, [&](char32_t cp, std::string_view) { found = found || is_control(cp); });
    return found;
}

std::string strip_control_chars(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    // Only kept characters count towards the limit: "\ta\nbc" with limit 2 gives "ab".
    for (std::size_t i = 0; i < text.size() && kept < limit;) {
        const auto d = decode_utf8_at(text, i);
        i += d.len;
        if (is_control(d.cp)) continue;
        append_utf8(out, d.cp);
        ++kept;
    }
    return out;
}

std::string_view trim_space(std::string_view text) {
    // Starting crossed over, these stay so when the text is empty or all space, which gives the
    // empty view. Otherwise the first other character fixes `begin` and each later one moves
    // `end`: "  a b " gives 2 and 5.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8_at(text, i);
        if (!(d.valid && is_unicode_space(d.cp))) {
            begin = std::min(begin, i);
            end = i + d.len;
        }
        i += d.len;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out, in range because the text is longer than the limit.
    std::size_t cut = max_bytes;
    // Back up over continuation bytes to the start of the character that straddles the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Counts a byte and the continuation bytes after it as one character, without checking
    // validity.
    for (std::size_t n = 0; i < text.size() && n < count; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

std::string lower_hex(const void* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    // Unsigned, so that bytes from 0x80 up do not give a negative index into `digits`.
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[in[i] >> 4];
        out += digits[in[i] & 15];
    }
    return out;
}

}  // namespace vidovo
