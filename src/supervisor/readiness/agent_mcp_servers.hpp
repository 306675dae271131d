#pragma once
// An agent's MCP servers as other rooms read them: the list an agent's `_corvane/mcpStatus` answer
// gives, and the names under which the agent's own configuration already lists the service's server.
//
//   auto servers = read_server_entries(result, "corvane");          // own server first
//   auto duplicates = offer_own_mcp_server(*supervisor, agent, {working_folder}, entry);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/enums.hpp"
#include "model/readiness.hpp"

namespace corvane {

class Supervisor;

// The servers of the answer that read as statuses, the own server's (by name) first, the answer's
// order kept otherwise; elements of another shape are skipped.
[[nodiscard]] std::vector<McpServerStatus> read_server_entries(nlohmann::json const& reply,
                                                               std::optional<std::string_view> own_name);

// The names of the agent's configured servers (for these folders) that point at the service's MCP
// address, other than the entry's own name; in byte order, each once.
[[nodiscard]] std::vector<std::string> offer_own_mcp_server(Supervisor& supervisor, AgentId agent,
                                                            std::vector<std::filesystem::path> const& folders,
                                                            nlohmann::json const& entry);

}  // namespace corvane
