/*
 * Decodes, encodes, classifies and measures UTF-8 text. The trimming functions and char_count step
 * through text by the length decode_utf8 returns, which is at least 1, so they finish on any
 * bytes. Trimming copies nothing: the views it returns point into the caller's text and must not
 * outlive it. Lower case and the letter and number classes beyond ASCII come from ICU, while
 * validation and repair are passed on to the json helpers.
 */
#include "util/utf8.hpp"

#include "json/ascii.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvane {

// The position must be below text.size(), as the first byte is read unchecked. The lead byte gives
// the length and the top bits, and each further byte adds six: E2 82 AC starts as 2, becomes 0x82,
// then 0x20AC.
DecodedChar decode_utf8(std::string_view text, std::size_t at) {
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    constexpr DecodedChar invalid{U'\uFFFD', 1, false};
    unsigned char const first = byte(at);
    if (first < 0x80) return {first, 1, true};
    std::size_t length;
    char32_t code;
    char32_t minimum;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2, code = first & 0x1F, minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, code = first & 0x0F, minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, code = first & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    // A sequence cut off by the end of the text takes only its lead byte, so E2 82 at the end is
    // walked as two invalid characters.
    if (at + length > text.size()) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char const next = byte(at + i);
        if ((next & 0xC0) != 0x80) return invalid;
        code = (code << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 80 decodes to 0, but three bytes must hold at
    // least 0x800. F4 90 80 80 passes the lead byte test and fails here, as it gives 0x110000.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return invalid;
    return {code, length, true};
}

// The code point must be at most 0x10FFFF and no surrogate; this is not checked, and decode_utf8
// would reject the bytes written for such a value.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_valid_utf8(std::string_view bytes) { return json::to_valid_utf8(bytes); }

bool is_valid_utf8(std::string_view bytes) { return json::is_valid_utf8(bytes); }

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return json::is_ascii_alnum(static_cast<char>(c));
    auto const code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    // Numbers without the Alphabetic property are caught here, such as U+00BD, the fraction one
    // half.
    auto const type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The byte length can change, so offsets into the input do not fit the result: U+212A takes three
// bytes and becomes a one-byte k. Invalid input comes out as U+FFFD.
std::string to_lower_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toLower().toUTF8String(out);
    return out;
}

// Takes decoded code points, not raw bytes: 0xA0 is a no-break space here, but as a byte it can be
// the tail of a letter.
bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto const c = decode_utf8(text, at);
        if (!is_white_space(c.code_point) || !c.valid) break;
        at += c.length;
    }
    return text.substr(at);
}

std::string_view trim_white_space_end(std::string_view text) {
    // Characters are read from the front, but an ASCII byte is always a character of its own (no
    // sequence, valid or not, takes one in), so everything up to the last ASCII byte that is not
    // white space stays, and only what follows it is read: a long line costs its tail, not its length.
    std::size_t start = text.size();
    while (start > 0) {
        auto const byte = static_cast<unsigned char>(text[start - 1]);
        if (byte < 0x80 && !is_white_space(byte)) break;
        --start;
    }
    // For ab followed by U+2003 and a space, start stops at 2, both characters after it are white
    // space, and end stays 2. Text of white space alone gives an empty view.
    std::size_t end = start;  // the end of the last character that is not white space
    for (std::size_t at = start; at < text.size();) {
        auto const c = decode_utf8(text, at);
        at += c.length;
        if (!c.valid || !is_white_space(c.code_point)) end = at;
    }
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += decode_utf8(text, at).length;
    return count;
}

// Lead bytes from F0 up count two because those characters need a surrogate pair: an a followed by
// U+1F600 gives 3, where char_count gives 2.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80) continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace corvane
