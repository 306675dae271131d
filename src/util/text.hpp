#pragma once
// Character-level text operations on UTF-8 text (whole characters, never bytes):
//   first_chars("héllo", 2) == "hé";   split_words("  a\tb ") == {"a", "b"};
//   strip_invisible_characters(prompt);  leading_link_chars("owner/name/pull/12#x") == "owner/name/pull/12";
//   leading_digits("42abc") == "42".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// At most the first n characters of the text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);

// The text without zero-width characters, the byte-order mark and the bidirectional controls
// (U+061C, U+200B–U+200F, U+202A–U+202E, U+2060, U+2066–U+2069, U+FEFF).
[[nodiscard]] std::string strip_invisible_characters(std::string_view text);

// Every line break as "\n": "\r\n", a lone "\r", U+0085, U+2028 and U+2029; then the invisible
// characters dropped as `strip_invisible_characters` drops them.
[[nodiscard]] std::string normalize_line_breaks(std::string_view text);

// The text's first line (line breaks normalised), whole up to 60 characters, else its first 59 and
// "…". Nothing is trimmed: a text that begins with a line break gives "".
[[nodiscard]] std::string short_first_line(std::string_view text);

// The pieces between runs of white space (Unicode White_Space), without empty pieces.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// The longest beginning made of ASCII letters, digits, '-', '.', '/' and '_'.
[[nodiscard]] std::string_view leading_link_chars(std::string_view text);

// The longest beginning made of ASCII digits.
[[nodiscard]] std::string_view leading_digits(std::string_view text);

}  // namespace corvane
