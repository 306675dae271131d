/*
 * Encodes and decodes percent escapes, with needs_encoding deciding which bytes each part of a URL
 * must escape. Decoding is lenient and copies malformed escapes through, while is_well_escaped
 * lets a caller detect them.
 */
#include "url/percent.hpp"

#include "json/hex.hpp"

namespace corvane {

namespace {

using json::hex_value;

// Both digits must lie inside the text: "%41" qualifies at index 0, "%4" does not.
bool starts_escape(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
}

}  // namespace

bool needs_encoding(unsigned char c, EncodeSet set) {
    // Covers control bytes, DEL and everything beyond ASCII for every set, which is why C0Control
    // adds nothing below. '%' is in no set, so encoding text a second time with the same set
    // changes nothing.
    if (c < 0x20 || c > 0x7e) return true;
    auto in_query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
    auto in_path = [&] { return in_query() || c == '?' || c == '`' || c == '{' || c == '}'; };
    switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return in_query();
    case EncodeSet::SpecialQuery: return in_query() || c == '\'';
    case EncodeSet::Path: return in_path();
    case EncodeSet::Userinfo:
        return in_path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
               c == '|';
    }
    return true;
}

// Appends to `out` without clearing it. Works byte by byte, so a two-byte UTF-8 character becomes
// two escapes.
void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    for (char const ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += ch;
        }
    }
}

// Makes a single pass and never decodes its own output: "%2541" gives "%41".
std::string percent_decode(std::string_view text, PlusAs plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '%' && starts_escape(text, i)) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus == PlusAs::Space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool is_well_escaped(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && !starts_escape(text, i)) return false;
    return true;
}

}  // namespace corvane
