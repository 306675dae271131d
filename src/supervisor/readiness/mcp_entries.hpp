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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/logins/client_logins.hpp"
#include "model/accounts.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "supervisor/readiness/agent_mcp_servers.hpp"

namespace corvane {

class Supervisor;
struct LiveSession;

// How a start left the session with the service's server: absent, it has the server; a value, it
// runs without it, with the agent's readiness that says why (none: the keychain did not open).
using WithoutCorvane = std::optional<std::optional<AgentStatus>>;

// The name of the service's server entry for the account, kept in the agents record: chosen once
// per account so that it does not clash with the agent's own servers or the program's names.
[[nodiscard]] std::string corvane_entry_name(Supervisor& supervisor, AgentId agent, WindowAccount const& account);
// The entry for the agent as its configuration reads in these folders (first to last), and
// whether that configuration already holds it; also true when a file of the configuration was
// there but could not be read, as then nobody knows it lacks the entry.
[[nodiscard]] std::pair<nlohmann::json, bool> corvane_server_entry(Supervisor& supervisor, AgentId agent,
                                                                   std::vector<std::filesystem::path> const& folders,
                                                                   std::optional<std::string> const& preferred);
// The key of the login for the entry's server: the site, scoped to the entry's name when that is
// one of the names the agents record keeps for the service's server.
[[nodiscard]] LoginKey login_key_for_entry(Supervisor& supervisor, nlohmann::json const& entry);

// An Error entry saying the session runs without the service's server and why, with the
// readiness attached; nothing when it has the server.
void note_session_without_corvane(LiveSession& live, WithoutCorvane const& without);

}  // namespace corvane
