#pragma once
// Reading what an agent says about its MCP servers: the list its `_corvane/mcpStatus` answer gives,
// the service's own server's state in it, and a server's "Signed in as …" self-description.
//
//   auto servers = read_server_entries(result, "corvane");          // own server first
//   auto state = read_mcp_status_reply(result, entry);              // none: still pending, ask again
//   auto who = read_signed_in_as("Signed in as Ann (u1) in acme.");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/corvane_check.hpp"
#include "model/readiness.hpp"
#include "supervisor/readiness/agent_mcp_servers.hpp"

namespace corvane {

// The state of the entry's server in the answer: none while it is still pending; `NoAnswer` when
// the answer does not list it. A server that needs a sign-in reads "corvane-signed-out".
[[nodiscard]] std::optional<CorvaneCheck> read_mcp_status_reply(nlohmann::json const& reply,
                                                                nlohmann::json const& entry);

// "Signed in as ACCOUNT in ORGANISATION." or "Signed in as PERSON (ACCOUNT) in ORGANISATION.";
// account and organisation hold no white space.
[[nodiscard]] std::optional<CorvaneCheck::SignedIn> read_signed_in_as(std::string_view text);

}  // namespace corvane
