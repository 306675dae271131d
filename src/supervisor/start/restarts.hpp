#pragma once
// Starting a session's process again: the page's restart (answered "now", "waits" or "armed"),
// the let-go that makes room for it, the start of the new process on a thread of its own, and
// the one place where the outcome of bringing a process up is applied to the session.
//
//   auto when = TRY(restart_session(*supervisor, "s-1"));   // RestartWhen::Armed: ask the person first
//   install_restart_hooks(*supervisor);                       // once, where the supervisor is made
//
// Nothing here waits while holding the supervisor's lock: processes are stopped and threads
// started after it is released.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/inbox.hpp"

namespace corvane {

class Supervisor;
struct SupervisorState;

// The page's `sessions_restart`.
[[nodiscard]] std::expected<RestartWhen, CommandError> restart_session(Supervisor& supervisor,
                                                                       std::string const& session_id);

// Stops what was let go and, when the record names an agent, starts the process again.
void let_go_and_restart(Supervisor& supervisor, std::string const& session_id, std::optional<BringUpLetGo> let_go);

// Starts the session's process again when a restart is wanted (or remote control needs it) and no
// process runs or is starting. Runs on a thread of its own.
void restart_session_process(Supervisor& supervisor, std::string const& session_id, AgentId agent);

// Why a start that got no thread failed.
inline constexpr std::string_view no_start_thread_text =
    "The session's process did not start: no thread was free for it.";

// Starts the process on a new thread; the caller has already decided it comes back (and marked
// the session `starting`). False when no thread could start: logged, and recorded on the session
// as a failed start. Called without the lock.
bool spawn_session_restart(Supervisor& supervisor, std::string const& session_id, AgentId agent);

// The line on standard error for a start of an existing session's process that failed.
void log_failed_bring_back(std::string const& session_id, std::string const& why);

// Applies a start's outcome under the lock (taken here); a failed start is logged.
void stop_session_process(Supervisor& supervisor, std::string const& session_id, ProcessChange change);

// Under the lock: what the outcome of bringing a process up means for the session.
void apply_process_change(Supervisor& supervisor, SupervisorState& state, std::string const& session_id,
                          ProcessChange change);

// The agent's offered choices are read afresh next time; the windows read the agents again.
void forget_agent_choices(Supervisor& supervisor, AgentId agent);


// Fills the dispatch hooks this part of the supervisor serves.
void install_restart_hooks(Supervisor& supervisor);

}  // namespace corvane
