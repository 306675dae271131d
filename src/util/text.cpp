/*
 * Cuts, cleans and splits UTF-8 text. The functions that work on characters step through the text
 * by the length `decode_utf8` reports, so a cut falls between characters, and bytes that do not
 * decode are kept as they are. `short_first_line` builds on `normalize_line_breaks`, which ends
 * with `strip_invisible_characters`. Functions that return views point into the caller's text,
 * which must outlive them.
 */
#include "util/text.hpp"

#include <algorithm>

#include "json/ascii.hpp"
#include "util/pull_request_links.hpp"
#include "util/utf8.hpp"

namespace corvane {

std::string first_chars(std::string_view text, std::size_t n) {
    std::string out;
    // A character takes at most 4 bytes, so a quarter of the size, rounded up, is the fewest
    // characters the text can hold: 10 bytes reserve at most 3. A huge `n` reserves no more than
    // that.
    out.reserve(std::min(n, (text.size() + 3) / 4));
    std::size_t at = 0;
    for (std::size_t count = 0; count < n && at < text.size(); ++count) at += decode_utf8(text, at).length;
    out.append(text.substr(0, at));
    return out;
}

std::string escape_controls(std::string_view text, std::string_view also) {
    std::string out;
    out.reserve(text.size());
    static constexpr char digits[] = "0123456789abcdef";
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // Checked first, so a character listed in `also` gets a plain backslash even if it is a
        // control. A backslash in the text is doubled only when listed.
        if (also.find(c) != std::string_view::npos) {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u{";
            if (byte >= 0x10) out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xf]);
            out.push_back('}');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

bool is_invisible(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string strip_invisible_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto const c = decode_utf8(text, at);
        if (!(c.valid && is_invisible(c.code_point))) out.append(text.substr(at, c.length));
        at += c.length;
    }
    return out;
}

std::string normalize_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\r') {
            out.push_back('\n');
            at += (at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
            continue;
        }
        auto const c = decode_utf8(text, at);
        if (c.valid && (c.code_point == 0x85 || c.code_point == 0x2028 || c.code_point == 0x2029))
            out.push_back('\n');
        else
            out.append(text.substr(at, c.length));
        at += c.length;
    }
    // Stripping comes last, so an invisible character between "\r" and "\n" keeps them two breaks.
    return strip_invisible_characters(out);
}

std::string short_first_line(std::string_view text) {
    constexpr std::size_t limit = 60;
    std::string line = normalize_line_breaks(text);
    if (auto const end = line.find('\n'); end != std::string::npos) line.resize(end);
    if (char_count(line) <= limit) return line;
    // 59 characters and the ellipsis make 60, so a line of 61 characters loses two.
    return first_chars(line, limit - 1) + "\u2026";
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        auto const c = decode_utf8(text, at);
        bool const space = c.valid && is_white_space(c.code_point);
        if (space && in_word) {
            words.push_back(text.substr(start, at - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = at;
            in_word = true;
        }
        at += c.length;
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (in_word) words.push_back(text.substr(start));
    return words;
}

std::string_view leading_link_chars(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && is_link_run_char(text[at])) ++at;
    return text.substr(0, at);
}

std::string_view leading_digits(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && json::is_ascii_digit(text[at])) ++at;
    return text.substr(0, at);
}

}  // namespace corvane
