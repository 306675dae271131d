#pragma once

// Making bytes valid UTF-8: what the writer does with a string that is not,
// so that it never writes text its reader refuses.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Appends `bytes` with each invalid sequence replaced by U+FFFD. A sequence
// is the longest start of a well-formed character (a lead byte and the
// continuation bytes it allows), or a single byte that starts none: "x\xE2\x82"
// gives "x" and one U+FFFD, "\xED\xA0\x80" (a surrogate) gives three.
void append_valid_utf8(std::string& out, std::string_view bytes);

// The same as a new string.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// The length of the longest start of `text` of at most `limit` bytes that does not end inside a
// character: the whole text when it is no longer, else `limit` stepped back over continuation
// bytes.
[[nodiscard]] std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace corvane::json
