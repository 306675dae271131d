#pragma once
// Terminal escape sequences removed from a program's output before it is read or shown:
//   std::string plain = strip_ansi_escapes("\x1b[32mready\x1b[0m");  // "ready"
// Operating system commands (ESC ]) end at BEL, ESC \ or a line feed (which is kept); control
// sequences (ESC [) at their final byte; other escapes after their intermediate bytes. A text that
// ends inside a sequence ends there. Everything else, line breaks and tabs included, is kept.

#include <string>
#include <string_view>

namespace corvane {

[[nodiscard]] std::string strip_ansi_escapes(std::string_view text);

}  // namespace corvane
