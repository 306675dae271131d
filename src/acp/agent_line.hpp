#pragma once
// Reading one line of an agent's output: UTF-8 check, blank lines, and the parse to a value.

#include <optional>
#include <string>
#include <string_view>

#include "acp/rpc.hpp"
#include "json/writer.hpp"

namespace corvane::acp {

// The engine's check, sixteen bytes at a time where the processor allows.
using json::is_valid_utf8;

// Whether the (valid UTF-8) line holds nothing but Unicode white space.
[[nodiscard]] bool is_blank_line(std::string_view line);

// The members of one JSON-RPC message that routing looks at. A repeated member keeps its last value.
struct AgentLine {
    std::optional<std::string> method;  // when "method" is text
    std::optional<Json> id;             // when "id" is there and not null
    std::optional<Json> params;
    std::optional<Json> result;
    std::optional<Json> error;
};

// Reads the line as one JSON object (nesting limit 128, nothing but white space after it), straight
// into the members routing needs; other members are checked and dropped. None when the line does
// not parse or is not an object (such a value has neither method nor id, and is dropped anyway).
[[nodiscard]] std::optional<AgentLine> read_agent_line(std::string_view line);

}  // namespace corvane::acp
