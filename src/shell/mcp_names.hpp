#pragma once
// How agents name the service's MCP tools: "mcp__{server}__{tool}". The entry name and the
// entry test live in util/mcp_names.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "model/enums.hpp"

namespace corvane {

struct McpToolCallName {
    std::string name;             // "mcp__{server}__{tool}"
    nlohmann::json const* arguments;  // the call's "arguments" object, inside the given value
};

// A call written as {"server", "tool", "arguments"}: non-empty `server` and `tool` strings and an
// `arguments` object; none otherwise.
[[nodiscard]] std::optional<McpToolCallName> mcp_tool_call_name(nlohmann::json const& value);

// Which card action a call of the service's card tools stands for, under any server name.
[[nodiscard]] std::optional<CorvaneAct> own_card_tool_kind(std::string_view full_name);

}  // namespace corvane
