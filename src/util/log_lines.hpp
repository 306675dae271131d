#pragma once
// Diagnostic lines on standard error, written so that nothing from outside can forge, flood or
// stall them:
//
//   log_line(fmt::format("corvane sessions: {} could not start: {}", id, quote_outside(agent_error)));
//
// `quote_outside` is the one way outside text (an agent's ids and messages, a page's names, a program's
// output, a person's paths) enters a line: in double quotes, with every control character,
// non-printable character and line break written out, and cut to a length with a mark after the
// closing quote. The writer itself (`log_line`, `LogHold`, `CountedLine`) is the platform's
// (platform/log/log_lines.hpp, where it is described), so that the platform's own lines go through
// the same one; the rooms above include both through this header.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/log/log_lines.hpp"

namespace corvane {

// Characters of outside text a line keeps before the cut.
inline constexpr std::size_t quote_outside_max_chars = 200;

// `text` in double quotes: '"' and '\' behind a backslash; "\n", "\r", "\t"; "\u{hex}" for the other
// C0 controls, DEL, the C1 controls (U+0080–U+009F), the line and paragraph separators, and the
// invisible and bidirectional formatting characters; "\x{hex}" for a byte that is not UTF-8. Past
// `max_chars` characters the quote closes and "…" follows with the whole text's size in bytes:
// "abc"… (2048 bytes).
[[nodiscard]] std::string quote_outside(std::string_view text, std::size_t max_chars = quote_outside_max_chars);

}  // namespace corvane
