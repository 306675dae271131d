#pragma once

// ASCII case folding and the ASCII letter and digit tests, for names that are ASCII by definition
// (environment variable names, file extensions, ids, fixed words). Bytes outside 'A'-'Z' are left
// as they are, so UTF-8 text passes through unchanged; where Unicode case or letters are meant, use
// `to_lower_case` and `is_alphanumeric` in util/utf8.hpp instead. It lives here, in the lowest room,
// so that every room (model included) can use it.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::json {

// '0'-'9'; unlike <cctype>'s tests, no locale and no undefined behaviour for bytes above 0x7F.
[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// 'a'-'z' or 'A'-'Z'.
[[nodiscard]] constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// An ASCII letter or digit.
[[nodiscard]] constexpr bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// 'a'-'z' for 'A'-'Z'; any other byte as it is.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the texts are the same once ASCII letters are folded.
[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Whether `text` begins with `prefix` once ASCII letters are folded.
[[nodiscard]] constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The text with its ASCII letters folded; same length, so offsets into it are offsets into `text`.
[[nodiscard]] inline std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace corvane::json
