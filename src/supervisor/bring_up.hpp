#pragma once
// Small decisions the supervisor makes when it brings an agent's process up or lets it go: what the
// running agent can do, whether an idle session's process may go now so that it takes a change,
// the "/remote-control" command, and a few paths and durations.
//
//   auto let_go = let_go_if_idle(*slot);          // under the lock
//   ...mark the session changed, release the lock, then stop let_go->taken.connection...
//
// Everything that takes a slot or the state runs with the supervisor's lock held by the caller and
// never waits; `clear_agent_check_mark` takes the lock itself.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acp/connection.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/turn_control.hpp"

namespace corvane {

// Whether the agent stops its work at once on an interrupt: its adapter asked with the version the
// agent table holds and the environment. False when no version is known or it does not read.
[[nodiscard]] bool agent_version_supports(SupervisorState const& state, AgentId agent, Environment const& environment);

// The option that asks a prompt for steering, when the agent's adapter has one and its answer to
// `initialize` says `_meta.steering.supported` is true.
[[nodiscard]] std::optional<std::string> steering_option_name(AgentId agent, acp::Json const& initialize_result);

// "runner-unavailable" "{name} cannot run sessions here: {reason}." with the whole status attached.
[[nodiscard]] CommandError not_ready_error(AgentStatus const& status);

// A process taken out of its slot so that it starts again with a change.
struct BringUpLetGo {
    TakenRunner taken;
    std::optional<AgentId> restart_agent;  // start again at once with this agent; none: at the next message
    bool requests_were_open = false;
};

// Takes the session's process when it may go now: an armed restart of this process once the turn
// is quiet, or a Chrome setting that differs from the one the process runs with while nothing at
// all runs. The caller marks the session changed, releases the lock and stops what was taken.
[[nodiscard]] std::optional<BringUpLetGo> let_go_if_idle(SessionSlot& slot);
// Whether a restart is pending for the session's current process and its turn is quiet: no turn
// in flight or only one that is closing, and nothing the turn started still going.
[[nodiscard]] bool restart_is_due(SessionSlot const& slot);

// Cancels the armed restart when work beside the turn began since it was armed, recording the new
// work in a RestartCancelled entry. True when it cancelled.
bool cancel_restart_for_beside_work(SessionSlot& slot);

// Ends the agent's readiness check: the agent leaves the set of running checks. Takes the lock.
void clear_agent_check_mark(Supervisor& supervisor, AgentId agent);

// "/remote-control" alone or followed by white space, white space around it ignored.
[[nodiscard]] bool is_remote_control_command(std::string_view text);

// data_folder/instructions/{id}; none for an id that is not 1 to 128 ASCII letters, digits, '-' or '_'.
[[nodiscard]] std::optional<std::filesystem::path> instructions_file_path(std::filesystem::path const& data_folder,
                                                                        std::string_view session_id);

// `base` joined with the one repository's name when exactly one plain name is given; else `base`.
[[nodiscard]] std::filesystem::path single_repository_folder(std::filesystem::path const& base,
                                                             std::span<std::string const> repository_names);

// How long an idle session keeps its process.
[[nodiscard]] std::chrono::nanoseconds init_rest_duration();

}  // namespace corvane
