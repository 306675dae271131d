#pragma once
// The agent rechecks and the other background work that readiness hands to threads: the agent
// recheck (one per agent at a time, its check-under-way mark removed however it ends), the sign-in waiter
// of an agent's browser sign-in to the service's MCP server, and the hooks that hand the runner
// messages' follow-up work (sign-in recheck, pull-request refresh) to threads.
//
//   install_session_life_hooks(*supervisor);          // once, before any session runs
//   auto events = TRY(open_corvane_sign_in(*supervisor, AgentId::Kiro, request));
//   while (auto event = events.recv()) ...lines, then one outcome...
//
// Every thread here belongs to the supervisor's thread set and ends when it goes.

#include <chrono>
#include <expected>
#include <string>
#include <variant>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "platform/process/spawn.hpp"
#include "supervisor/readiness/service_sign_in.hpp"
#include "supervisor/readiness/sign_in.hpp"
#include "supervisor/supervisor.hpp"
#include "util/channel.hpp"

namespace corvane {

// Fills the dispatch hooks for the sign-in recheck and the pull-request refresh.
void install_session_life_hooks(Supervisor& supervisor);

// The agent check thread's body: the PATH first when asked, then the check; the agent's
// check-under-way mark is removed at the end, also when the check throws.
void agent_recheck_thread(Supervisor& supervisor, AgentId agent, bool refresh_path_first);

}  // namespace corvane
