// Text that came from elsewhere: cleaning names before they are shown, UTF-8 checks and repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vidovo {

// Removes what shows as nothing or reorders the text (hides_text: soft hyphen, zero-width and
// bidirectional marks, embeddings, overrides and isolates, variation selectors, tags, blank-drawn
// symbols and the rest of that rule), turns every run of white space and control characters into
// one space between kept characters (none at either end), and caps the result at `max_chars`
// code points, ending a cut text with "…". Invalid UTF-8 counts as U+FFFD. May answer "". Any thread.
std::string sanitize_display_name(std::string_view text, std::size_t max_chars);

// Text as valid UTF-8: every sequence that is not UTF-8 becomes one U+FFFD (see decode_utf8_at).
std::string lossy_utf8(std::string_view bytes);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// True when `text` holds a control character (is_control: below U+0020, U+007F, U+0080 to U+009F),
// the one rule for names, labels, paths and lines that came from elsewhere. The C1 controls count
// in their UTF-8 form; a byte 0x80 to 0x9F that is not part of UTF-8 (a file name in an older
// single-byte encoding) is no control character, so such names still pass.
bool has_control(std::string_view text);

// `text` as valid UTF-8 (lossy_utf8) without control characters, cut to its first `limit`
// remaining characters (code points). Any thread.
std::string strip_control_chars(std::string_view text, std::size_t limit);

// `text` without Unicode white space (is_unicode_space) at either end; bytes that are not UTF-8
// count as text.
std::string_view trim_space(std::string_view text);

// An ASCII letter or digit.
constexpr bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII case folding, whatever the process locale says: protocol names, header fields, directive
// names and hexadecimal digests. Bytes past ASCII are left as they are.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// True when `a` and `b` are the same text but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `size` bytes as lower-case hexadecimal, two digits per byte.
std::string lower_hex(const void* bytes, std::size_t size);

// The first `count` characters (code points) of UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace vidovo
