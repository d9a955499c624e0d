#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nb::str {

// White space as the system's texts define it: the characters with the Unicode White_Space
// property (ASCII space, tab, line feed, vertical tab, form feed, carriage return, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8. Other
// code points that look blank (U+200B zero width space, U+FEFF) are not white space.
std::string_view trimSpace(std::string_view text);
bool isBlank(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool containsAscii(std::string_view haystack, std::string_view needle);  // case-sensitive
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view text, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Cuts `text` to at most `maxBytes` bytes (it may split a UTF-8 sequence, as a byte cut
// does: records that show a cut character as U+FFFD rely on it).
std::string cutBytes(std::string_view text, std::size_t maxBytes);
// Cuts `text` to at most `maxBytes` bytes, never inside a UTF-8 sequence: a character the
// limit would split is left out whole.
std::string cutUtf8(std::string_view text, std::size_t maxBytes);

// The length (1 to 4) of the valid UTF-8 sequence that begins `text`, with its value in
// `codePoint` when given; 0 when `text` is empty or begins with no valid sequence (overlong
// forms, surrogates and values above U+10FFFF are not valid).
std::size_t utf8Sequence(std::string_view text, char32_t* codePoint = nullptr);
// Whether all of `text` is valid UTF-8.
bool validUtf8(std::string_view text);

// A name from outside that goes onto a command line, into a path or into a file: 1 to
// `maxLength` ASCII characters, the first a letter or digit, every further one a letter, a
// digit, ".", "_" or "-". Such a name cannot be read as an option, a path or a quote.
bool isPlainName(std::string_view text, std::size_t maxLength);

// Text from outside made safe to print on a console: every control character (U+0000 to
// U+001F, U+007F, U+0080 to U+009F) and every byte that is not part of a valid UTF-8
// sequence becomes U+FFFD, so the text cannot move the cursor, start an escape sequence or
// begin a line of its own. Everything else stays as it is.
std::string withoutControls(std::string_view text);

// printf-style formatting into a std::string, checked against the C99 rules on every target.
// GCC names them gnu_printf (its "printf" is the C library's own, which on Windows lacks the
// C99 size modifiers such as %zu, while libstdc++ selects MinGW's C99 one); clang knows only
// "printf", which is C99 on the targets it builds here.
#if defined(__clang__)
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#else
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#endif

}  // namespace nb::str
