#pragma once
// Following the tool calls an agent announces in "session/update" notifications.
//
// note_tool_call_update runs on every agent's reader thread: when a call's "rawInput" is new or has
// gained members, it reads the input again from the line's text as an outline in written order (JSON
// objects lose their member order once parsed) and attaches it to the update as "_corvaneInputOrder".
//
// track_tool_call_update serves side runs and forks that may use only some tools: it keeps each
// call's tool name and latest input, and says when a new call uses a tool outside the allowed set.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "acp/rpc.hpp"

namespace corvane::acp {

// Emptied before an insertion once it holds this many calls: calls that never finish would
// otherwise pile up for the life of the process.
inline constexpr std::size_t tool_call_table_limit = 256;

// Depth budgets of the input outline: an MCP server tool's input is outlined one level deeper.
inline constexpr std::uint8_t input_outline_budget = 3;
inline constexpr std::uint8_t mcp_input_outline_budget = 4;

// Open tool calls of one connection: call id to the member count of its input when last read.
struct ToolCallTable {
    std::unordered_map<std::string, std::size_t> member_counts;
};

void note_tool_call_update(ToolCallTable& table, std::string_view line, Json& params);

// The outline of the JSON value at the start of `text` (after white space), keeping member names down
// to `budget` levels and no scalar value; nothing but white space may follow the value. None when
// the text is not one valid JSON value.
[[nodiscard]] std::optional<Json> outline_json_value(std::string_view text, std::uint8_t budget);

// The tool name of an update, as the agent's adapter reads it, or none.
using ToolNameReader = std::function<std::optional<std::string>(Json const& update)>;

struct ToolCallTracker {
    std::map<std::string, std::string> tool_names;  // call id to tool name
    std::map<std::string, Json> inputs;             // call id to its latest non-empty "rawInput"
};

// True when `update` is a new "tool_call" whose tool is not among `allowed` (or has no known name).
[[nodiscard]] bool track_tool_call_update(ToolCallTracker& tracker, Json const& update,
                                          std::span<std::string const> allowed, ToolNameReader const& tool_name);

}  // namespace corvane::acp
