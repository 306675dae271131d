#pragma once
// The service's MCP server around a session's start: the names under which the agent's own
// configuration already lists the server (switched off for the session, so that the agent does
// not run it twice), and the transcript's word when the session runs without it.
//
//   auto duplicates = offer_own_mcp_server(*supervisor, agent, {working_folder}, entry);
//   note_session_without_corvane(slot.live, without);   // nothing when the session has the server

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "supervisor/readiness/agent_mcp_servers.hpp"

namespace corvane {

class Supervisor;
struct LiveSession;

// How a start left the session with the service's server: absent, it has the server; a value, it
// runs without it, with the agent's readiness that says why (none: the keychain did not open).
using WithoutCorvane = std::optional<std::optional<AgentStatus>>;

// An Error entry saying the session runs without the service's server and why, with the
// readiness attached; nothing when it has the server.
void note_session_without_corvane(LiveSession& live, WithoutCorvane const& without);

}  // namespace corvane
