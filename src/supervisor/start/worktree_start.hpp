#pragma once
// A new session's folders, then its agent: each repository brought up to date at once and the
// session's worktree made from where they stand (a side chat's hand-over brings its own starting
// points and no agent), then the agent spawned, its conversation opened and set to the session's
// model and mode. Runs on the start thread; nothing is attached to the slot yet but what opening
// notes there (new_session_thread.cpp attaches the rest).
//
//   auto outcome = start_worktree_session(supervisor, context);
//   if (auto* launched = std::get_if<start_parts::Launched>(&outcome)) { /* attach it */ }

#include <string>
#include <variant>

#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/runner/agent_folders.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/start/bring_up_parts.hpp"
#include "supervisor/start/session_start.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

class Supervisor;

namespace start_parts {


// What a bring-up hands back: a process attached to nothing yet, or why there is none.
struct Launched {
    RunnerSpawn spawn;
    std::string acp_id;
    AgentChoices choices;
    WithoutCorvane without_corvane;
    AgentFolders folders;
    bool chrome_wished = false;
    bool chrome_on = false;
};

// The folders are ready and no agent was started: a side chat's hand-over, whose agent comes up
// with the session's first restart.
struct HandedOver {};
using StartOutcome = std::variant<Failure, HandedOver, Launched>;

// The folders a new session works in, then its agent (none for a side chat's hand-over).
[[nodiscard]] StartOutcome start_worktree_session(Supervisor& supervisor, StartContext const& context);

}  // namespace start_parts
}  // namespace corvane
