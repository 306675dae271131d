#pragma once
// Reading one line of an agent's output: UTF-8 check, blank lines, and the parse to a value.

#include <optional>
#include <string_view>

#include "acp/rpc.hpp"

namespace corvane::acp {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Whether the (valid UTF-8) line holds nothing but Unicode white space.
[[nodiscard]] bool is_blank_line(std::string_view line);

// The line as one JSON value (nesting limit 128, nothing but white space after it), or none when
// it does not parse. A repeated member keeps its last value.
[[nodiscard]] std::optional<Json> parse_agent_line(std::string_view line);

}  // namespace corvane::acp
