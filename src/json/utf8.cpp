#include "json/utf8.hpp"

#include <cstddef>

namespace corvane::json {

namespace {

// How many bytes a well-formed character starting with `lead` has (0: no
// character starts with it), and the range its second byte must be in.
struct Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF)
        return {2};
    if (c == 0xE0)
        return {3, 0xA0, 0xBF};  // no overlong forms
    if (c == 0xED)
        return {3, 0x80, 0x9F};  // no surrogates
    if (c >= 0xE1 && c <= 0xEF)
        return {3};
    if (c == 0xF0)
        return {4, 0x90, 0xBF};  // no overlong forms
    if (c == 0xF4)
        return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    if (c >= 0xF1 && c <= 0xF3)
        return {4};
    return {};
}

}  // namespace

void append_valid_utf8(std::string& out, std::string_view bytes) {
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t const n = bytes.size();
    std::size_t run = 0;  // start of the bytes not yet appended
    std::size_t i = 0;
    while (i < n) {
        unsigned char const c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        Lead const lead = lead_of(c);
        std::size_t taken = 1;  // the lead byte and the continuation bytes that fit it
        if (lead.length != 0) {
            while (taken < lead.length && i + taken < n) {
                unsigned char const next = byte(i + taken);
                bool const fits = taken == 1 ? next >= lead.low && next <= lead.high : (next & 0xC0) == 0x80;
                if (!fits)
                    break;
                ++taken;
            }
            if (taken == lead.length) {
                i += taken;
                continue;
            }
        }
        out.append(bytes.substr(run, i - run));
        out.append(replacement_character);
        i += taken;
        run = i;
    }
    out.append(bytes.substr(run));
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    return limit;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_valid_utf8(out, bytes);
    return out;
}

}  // namespace corvane::json
