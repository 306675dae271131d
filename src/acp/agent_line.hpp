#pragma once
// Reading one line of an agent's output: UTF-8 check, blank lines, and the parse to a value.

#include <optional>
#include <string>
#include <string_view>

#include "acp/rpc.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"

namespace corvane::acp {

// Agents written in JavaScript cut strings by UTF-16 units, so a lone surrogate escape in an agent
// line is read as U+FFFD instead of losing the whole line.
inline constexpr json::LoneSurrogate agent_lone_surrogate = json::LoneSurrogate::Replace;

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

// What routing needs from a line, found without building any value: whether "method" is text (and
// whether it is "session/update"), and whether there is an "id" that is not null. A repeated
// member keeps its last value, as when the line is read.
struct LineLook {
    enum class Kind { Reply, Notification, Request };
    Kind kind;
    bool session_update = false;
};

// Checks the line as one JSON object with every value well formed (numbers are not evaluated), and
// looks at its routed members. None when it is not an object, or has neither method nor id.
// `reader` is the caller's, reset to the line: one reader kept across lines makes no allocation;
// made with `agent_lone_surrogate`, it looks as `read_agent_line` reads.
[[nodiscard]] std::optional<LineLook> look_at_agent_line(json::TextReader& reader, std::string_view line);

// Reads the line as one JSON object (nesting limit 128, nothing but white space after it), straight
// into the members routing needs; other members are checked and dropped. None when the line does
// not parse or is not an object (such a value has neither method nor id, and is dropped anyway).
[[nodiscard]] std::optional<AgentLine> read_agent_line(std::string_view line);
// The same with the caller's reader (made with `agent_lone_surrogate`), reset to the line: one
// reader kept across the lines of a batch.
[[nodiscard]] std::optional<AgentLine> read_agent_line(json::TextReader& reader, std::string_view line);

}  // namespace corvane::acp
