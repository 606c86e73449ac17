#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Double-quoted text with backslash escapes for quotes, backslashes, control characters and
// invalid UTF-8; printable Unicode stays as it is. Used where a log line quotes a value.
std::string quote_text(std::string_view text);

// Removes white space at both ends: ASCII white space and the Unicode spaces (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), so a full-width space
// from an input method trims like any other.
std::string trim_space(std::string_view text);

// ASCII white space, and the narrower set of line white space (no vertical tab or form feed)
// that some callers trim with.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";
inline constexpr std::string_view kLineSpace = " \t\r\n";

// `text` without the bytes of `blanks` at either end; a view into `text`.
std::string_view trim_ascii(std::string_view text, std::string_view blanks = kAsciiSpace);

// ASCII letters lower-cased; every other byte unchanged, whatever the C locale (so UTF-8 text
// keeps its bytes).
std::string ascii_lower(std::string_view text);

// The length of the valid UTF-8 sequence at `i`, or 0: no overlong forms, no surrogates, nothing
// above U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t i);
bool valid_utf8(std::string_view text);

}  // namespace kelvane
