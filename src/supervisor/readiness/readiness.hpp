#pragma once
// Whether each agent, git and gh can run here, as the page's `sessions_runner` shows it, and the
// threads that keep it current: the agent checks, the git and gh probe, the PATH refresh and the
// agent's sign-in recheck.
//
//   RunnerReply reply = runner_state(*supervisor, "main");   // starts the checks that are due
//   auto program = TRY(runner_for_agent(*supervisor, AgentId::Codex));
//
// Everything here runs off the supervisor's lock except the table reads and writes, which take it
// briefly; probes run programs and may block for their time limits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/readiness.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

// A stored status or tool probe that is not ready is looked at again once this much time passed
// (whole seconds above 9).
inline constexpr std::chrono::seconds readiness_recheck_after{10};
// How long `gh auth token` may take.
inline constexpr std::chrono::seconds gh_probe_time_limit{10};

// The whole seconds elapsed from `since` to `now` (none before it: 0).
[[nodiscard]] std::int64_t whole_seconds_since(Clock::Instant since, Clock::Instant now);

// The runner readiness of every agent of the agent list, git, gh, the limits and the agents that
// could be installed; starts the agent checks and the git and gh probe that are due.
[[nodiscard]] RunnerReply runner_status(Supervisor& supervisor);
// The same as a window sees it: in a window signed in with another account, an agent that keeps
// one login for the machine is not offered for installation.
[[nodiscard]] RunnerReply runner_state(Supervisor& supervisor, std::string const& window_label);

// One status per agent of `agents`, in order: the shown status (a "checking" placeholder before
// the first check), with the person's chosen model and mode, the remote-control default where the
// agent has remote control, and the agent's Chrome and MCP switches.
[[nodiscard]] std::vector<AgentStatus> runner_agent_statuses(Supervisor& supervisor, std::span<AgentId const> agents,
                                                             bool remote_default,
                                                             std::map<AgentId, ChosenChoices> const& chosen);

// The agent's shown status, and an agent check thread started when it is stale.
[[nodiscard]] std::optional<AgentStatus> agent_status_or_check(Supervisor& supervisor, AgentId agent);

// "missing" without gh on the PATH; else `gh auth token`: "ready" on exit code 0 or when it could
// not run to its end, "signed-out" for any other exit code.
[[nodiscard]] GitHubToolState probe_gh(Environment const& environment);
[[nodiscard]] GitToolState probe_git(Environment const& environment);
// The thread body of the git and gh probe, given the probe before it.
void probe_tools(Supervisor& supervisor, ToolCheck previous);

// The thread body that asks the agent's own program whether it is still signed in, after the agent
// reported no sign-in at `seen_at`; marks it signed out only on its program's answer.
void recheck_agent_sign_in(Supervisor& supervisor, AgentId agent, Clock::Instant seen_at);

// The agent's generation: it moves when what was known of its readiness went stale, so that a
// check under way when it moved keeps nothing.
[[nodiscard]] std::uint64_t agent_generation(Supervisor& supervisor, AgentId agent);
// Probes the agent's program now; stores the entry unless the agent's generation moved.
[[nodiscard]] RunnerEntry probe_runner(Supervisor& supervisor, AgentId agent);
// The agent's program when it is ready to run sessions; else "runner-unavailable" with its status.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> runner_for_agent(Supervisor& supervisor,
                                                                                  AgentId agent);
// What was known of the agent's readiness goes stale after a sign-in ended or the service's
// server was added: its generation moves (a check under way keeps nothing), its server checks
// go, a ready status is forgotten and one that is not counts as due; then the windows hear a
// "runner" event. Takes the lock itself: never call it holding it.
void refresh_agent_readiness(Supervisor& supervisor, AgentId agent);
// The runner table's entry, probed again when it is not ready and 10 s old.
[[nodiscard]] RunnerEntry fresh_runner_entry(Supervisor& supervisor, AgentId agent);
// Asks the login shell for the PATH again when it is due; a refresh already running is waited for.
void refresh_path(Supervisor& supervisor);
// The body of an agent check thread.
void check_agent(Supervisor& supervisor, AgentId agent);
void publish_events(Supervisor& supervisor, std::vector<SessionEvent> const& events);

// "runner-unavailable" "{name} cannot run sessions here: {reason}." carrying the status.
[[nodiscard]] CommandError runner_unavailable_from_status(AgentStatus const& status);

}  // namespace corvane
