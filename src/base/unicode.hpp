// Unicode white space and lower case for texts that users type and tools print: the rules of
// addresses, codes, computer names and the sign-in's failure messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vidovo {

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// The full lower case of `text`; invalid UTF-8 comes out as U+FFFD. Any thread.
std::string unicode_lower(std::string_view text);

// `text` with its first character in its full upper case (which may be several characters: "ß"
// becomes "SS"); the rest unchanged. Invalid UTF-8 in the first character comes out as U+FFFD.
std::string upper_first(std::string_view text);

// The one rule for a character that shows as nothing or moves the text around it, so that a
// dialog could not show a text as it is: controls, the format category (bidirectional marks,
// embeddings and isolates, zero-width characters, the soft hyphen, tags), every other
// default-ignorable character (variation selectors, Hangul fillers, the combining grapheme joiner),
// the line and paragraph separators, and symbols drawn blank (the braille blank U+2800). White space
// is not counted: it shows as space. sanitize_display_name removes what this rule names (after
// turning controls and white space into spaces), so a shown name and a refused one use one set.
bool hides_text(char32_t cp);

// The number of code points of `text` (a sequence that is not UTF-8 counts as one, as it becomes
// one U+FFFD).
std::size_t code_point_count(std::string_view text);

}  // namespace vidovo
