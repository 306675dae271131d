#pragma once
// The service's own MCP server as agents see it: its entry name, whether an agent's existing entry
// already points at it, and the entry handed to an agent session.
//   own_server_entry_name("http://localhost:5173") == "corvane-dev"
//   auto [entry, reused] = own_mcp_server_entry(address, agent_entries, std::nullopt, taken_names);
//   std::string name = own_mcp_server_names(address, "ann@example.com", std::nullopt, agent_entries, taken_names);

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/enums.hpp"

namespace corvane {

// An MCP server as an agent's own configuration lists it: its name and its configuration object.
using McpEntry = std::pair<std::string, nlohmann::json>;

// "corvane-dev" for a service on this machine (host localhost, 127.0.0.1 or [::1]), else "corvane".
[[nodiscard]] std::string own_server_entry_name(std::string_view address);

// Whether the entry's "url", without trailing "/", is exactly `url` and its "type" is missing,
// not text, or "http".
[[nodiscard]] bool mcp_entry_points_at(nlohmann::json const& entry, std::string_view url);

// The address of the service's MCP server: the service's address without trailing "/", then "/mcp".
[[nodiscard]] std::string own_mcp_url(std::string_view address);

struct OwnMcpEntry {
    nlohmann::json entry;  // {"type": "http", "name", "url", "headers": [{"name", "value"}]}
    bool reused = false;   // an existing entry of the agent's was taken over (its name and headers)
};

[[nodiscard]] OwnMcpEntry own_mcp_server_entry(std::string_view address, std::vector<McpEntry> const& existing,
                                               std::optional<std::string_view> name_to_use,
                                               std::vector<std::string> const& taken);

// The entry name for one account: the base name and a slug of the account's local part and
// organisation, cut so that the longest tool name stays within 64 characters, numbered when taken.
[[nodiscard]] std::string own_mcp_server_names(std::string_view address, std::string_view account,
                                               std::optional<std::string_view> organisation,
                                               std::vector<McpEntry> const& existing, std::vector<std::string> const& taken);

// How agents name a tool of an MCP server: "mcp__{server}__{tool}".
struct McpToolCallName {
    std::string name;                 // "mcp__{server}__{tool}"
    nlohmann::json const* arguments;  // the call's "arguments" object, inside the given value
};

// A call written as {"server", "tool", "arguments"}: non-empty `server` and `tool` strings and an
// `arguments` object; none otherwise.
[[nodiscard]] std::optional<McpToolCallName> mcp_tool_call_name(nlohmann::json const& value);

// Which card action a call of the service's card tools stands for, under any server name. Both the
// one-card and the several-cards update answer `Updated`; the name's ending tells them apart.
[[nodiscard]] std::optional<CorvaneAct> own_card_tool_kind(std::string_view full_name);

}  // namespace corvane
