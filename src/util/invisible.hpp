#pragma once
// The characters that do not show: what is left out of a person's or an agent's text, and what a
// log line writes as an escape so that outside text hides nothing in it.
//
//   if (!is_invisible(c.code_point)) out.append(...);              // a prompt, a title, a reason
//   if (is_invisible(c.code_point, Invisible::any)) escape(...);  // a log line's quote

namespace corvane {

// Which characters `is_invisible` counts.
enum class Invisible {
    // The invisible format characters: U+061C, U+200B to U+200F, U+202A to U+202E, U+2060,
    // U+2066 to U+2069 and U+FEFF (zero-width spaces and joiners, the byte-order mark, and the
    // bidirectional marks, embeddings, overrides and isolates). Every other character of a
    // person's text is meant to be there: a soft hyphen, a line break or a tab stays.
    format,
    // Those, and every other character a terminal acts on or that changes how the text around it
    // reads without showing: the C0 and C1 controls and DEL, U+00AD, U+180E, the line and
    // paragraph separators, U+2061 to U+2065, U+206A to U+206F and U+FFF9 to U+FFFB.
    any,
};

[[nodiscard]] constexpr bool is_invisible(char32_t c, Invisible which = Invisible::format) {
    bool const format = c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
                        (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    if (format || which == Invisible::format) return format;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x00AD || c == 0x180E || c == 0x2028 || c == 0x2029 ||
           (c >= 0x2061 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace corvane
