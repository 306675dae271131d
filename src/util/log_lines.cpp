/*
 * Writes text as one quoted run on a single line: each decoded character is copied or escaped in
 * turn, and a mark with the full size follows when the character limit stops the loop early.
 */
#include "util/log_lines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/invisible.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value) {
    char digits[8];
    int count = 0;
    // Digits come lowest first, so they are pushed in reverse: 0x1b is stored as b, 1. The body
    // runs before the test so that 0 still gives a digit.
    do {
        digits[count++] = hex_digits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

std::string quote_outside(std::string_view text, std::size_t max_chars) {
    std::string out = "\"";
    out.reserve(std::min(text.size(), max_chars) + 2);
    std::size_t chars = 0;
    std::size_t at = 0;
    // An escape, however long, counts as one character of the limit.
    for (; at < text.size() && chars < max_chars; ++chars) {
        auto const c = decode_utf8(text, at);
        if (!c.valid) {
            out += "\\x{";
            // Without the cast a negative char would widen with its sign, and byte 0xff would
            // print as ffffffff.
            append_hex(out, static_cast<unsigned char>(text[at]));
            out.push_back('}');
        } else if (c.code_point == '"' || c.code_point == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c.code_point));
        } else if (c.code_point == '\n') {
            out += "\\n";
        } else if (c.code_point == '\r') {
            out += "\\r";
        } else if (c.code_point == '\t') {
            out += "\\t";
        } else if (is_invisible(c.code_point, Invisible::any)) {
            out += "\\u{";
            append_hex(out, static_cast<std::uint32_t>(c.code_point));
            out.push_back('}');
        } else {
            out.append(text, at, c.length);
        }
        at += c.length;
    }
    out.push_back('"');
    if (at < text.size()) out += fmt::format("\u2026 ({} bytes)", text.size());
    return out;
}

}  // namespace corvane
