// Character code helpers: the double-byte rule of Shift-JIS (CP932) text, UTF-8 validity, and the
// conversion of file text for display.
//
// Text inside the system is bytes. A file that is valid UTF-8 keeps its multibyte sequences whole;
// any other text follows the Shift-JIS rule: a byte 0x80-0x9F or 0xE0-0xEF followed by a byte of 0x40
// or above forms one two-byte character, which is never a separator, quote, blank or backslash.
// All functions are pure and thread-safe; the iconv descriptor of a conversion is opened per call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class TextCode {
    Auto,  // decide from the text itself: valid UTF-8 or else Shift-JIS
    Sjis,
    Utf8,
};

// Shift-JIS lead byte (0x80-0x9F, 0xE0-0xEF).
inline bool CodeIsLead(unsigned char c) {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF);
}

// True when the whole text is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool CodeIsUtf8(std::string_view text);

// Resolves Auto against the text.
TextCode CodeResolve(TextCode code, std::string_view text);

// Length in bytes of the character that starts at `pos` (1 at the end or for a lone byte; 2 for a
// Shift-JIS double-byte character; 2-4 for a whole UTF-8 sequence). `code` must not be Auto.
std::size_t CodeCharLen(std::string_view text, std::size_t pos, TextCode code);

// Converts text for display: valid UTF-8 is returned as it is; other text is converted from CP932 to
// UTF-8, bytes that cannot be converted becoming '?'. Returns the converted text.
std::string CodeToDisplay(std::string_view text);

// Converts a display line for a terminal whose character set is `codeset` (nl_langinfo(CODESET)):
// valid UTF-8 is taken as it is, other text as CP932 (Shift-JIS, and JIS-8 katakana as single bytes)
// with a backslash and three octal digits for each byte that is no character of it; then the UTF-8
// text is converted to `codeset` (UTF-8 for an empty codeset or the C locale's ASCII).
std::string CodeToTerminal(std::string_view text, std::string_view codeset);

// Converts UTF-8 text to CP932 (characters without a CP932 form become '?').
std::string CodeUtf8ToSjis(std::string_view text);

// Converts UTF-8 text to JIS-8 (JIS X 0201, the text of a SECS-II J item): ASCII stays, half-width
// katakana U+FF61-U+FF9F become the single bytes 0xA1-0xDF, U+00A5 (yen) becomes 0x5C and U+203E
// (overline) 0x7E. Returns the byte offset of the first character without a JIS-8 form (or of the
// first byte that is not UTF-8), or npos when the whole text converted into `out`.
std::size_t CodeUtf8ToJis8(std::string_view text, std::string& out);
