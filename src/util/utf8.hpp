#pragma once
// Walking UTF-8 text by whole characters, and the Unicode White_Space property.
//   for (std::size_t at = 0; at < text.size();) { auto const c = decode_utf8(text, at); ...; at += c.length; }
// Bytes that do not form a valid sequence count as one character each (U+FFFD, length 1), so a walk
// over any bytes always advances.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

struct DecodedChar {
    char32_t code_point;
    std::size_t length;  // bytes taken
    bool valid;
};

[[nodiscard]] DecodedChar decode_utf8(std::string_view text, std::size_t at);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t code_point);

// The text with every invalid sequence replaced by U+FFFD (json::to_valid_utf8).
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// An ASCII letter or digit, a character with the Unicode Alphabetic property, or a Unicode
// numeric character (general categories Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(char32_t c);

// The text in lower case (full Unicode case mapping, as for the root locale).
[[nodiscard]] std::string to_lower_case(std::string_view text);

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// The text without white space (White_Space) at both ends / at the start / at the end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_start(std::string_view text);
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text);

// The number of characters of the text.
[[nodiscard]] std::size_t char_count(std::string_view text);

// The length of the text in UTF-16 code units, as the page's strings count it: a lead byte of a
// 4-byte sequence counts two, any other byte that is not a continuation byte one. Meant for text
// that is already valid UTF-8.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

}  // namespace corvane
