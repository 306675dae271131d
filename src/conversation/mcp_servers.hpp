#pragma once
// A session's MCP servers as its agent reports them, and switching one off or on or connecting it
// again; each answers the list the agent reports afterwards.
//
//   auto servers = TRY(mcp_servers(supervisor, "s-1"));   // the program's own server first
//   auto after = TRY(mcp_toggle(supervisor, "s-1", "github", false));
//
// The supervisor's lock is held only while the session's connection is looked up.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/readiness.hpp"

namespace corvane {

class Supervisor;

struct McpTarget {
    std::string acp_id;
    std::shared_ptr<acp::AcpConnection> connection;
    std::optional<std::string> own_entry;  // the name the program's own server was given
};

[[nodiscard]] std::expected<McpTarget, CommandError> mcp_target(Supervisor& supervisor, std::string const& session_id);
[[nodiscard]] std::expected<std::vector<McpServerStatus>, CommandError> mcp_servers(Supervisor& supervisor,
                                                                                    std::string const& session_id);
[[nodiscard]] std::expected<std::vector<McpServerStatus>, CommandError> mcp_toggle(Supervisor& supervisor,
                                                                                   std::string const& session_id,
                                                                                   std::string const& name,
                                                                                   bool enabled);
[[nodiscard]] std::expected<std::vector<McpServerStatus>, CommandError> mcp_reconnect(Supervisor& supervisor,
                                                                                      std::string const& session_id,
                                                                                      std::string const& name);

}  // namespace corvane
