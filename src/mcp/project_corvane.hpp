#pragma once
// Whether a project's configuration, as its agent reads it there, holds the service's MCP server,
// and whether the agent is signed in to it; the page then offers to add the server or to sign in.
//
//   auto reason = project_corvane_status(*supervisor, "p1", AgentId::ClaudeCode, "main");
//   // none: nothing to do (or not known yet: a check started and a "runner" event follows)
//
// The project's folders are copied under the supervisor's lock; the configuration is read after.

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "supervisor/readiness/window_readiness.hpp"

namespace corvane {

class Supervisor;

// "corvane-missing" when the project's configuration lacks the server, "corvane-signed-out" when
// the last check found the agent signed out; none otherwise, and for every agent that signs in to
// the server otherwise than through its own configuration. Starts a check when the stored one is
// missing or stale.
[[nodiscard]] std::optional<NotReady> project_corvane_status(Supervisor& supervisor, std::string const& project_id,
                                                             AgentId agent, std::string const& window_label);

}  // namespace corvane
