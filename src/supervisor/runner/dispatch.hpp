#pragma once
// The runner-message dispatch: what each message in a session's inbox means for the session —
// updates and Claude Code stream messages become transcript, requests become asks, withdrawn asks
// go, a prompt's reply ends its turn, the end of the agent's output ends the process's state — and
// once per batch the session's end-of-batch work: rate limits merged, the remote-control title kept
// in step, queued messages sent as one prompt (or the process let go), the change published.
//
//   std::optional<RunnerFollowUp> follow_up;
//   {
//       auto state = supervisor.lock();
//       follow_up = dispatch_runner_message(supervisor, *state, id, std::move(messages));
//   }
//   if (follow_up) run_runner_follow_up(supervisor, id, std::move(*follow_up));   // inbox_thread.hpp
//
// Runs only with the supervisor's lock held and never waits: what it sends goes on the
// connection's queue, and what must not run under the lock is left in the follow-up.

#include <optional>
#include <string>
#include <vector>

#include "acp/rpc.hpp"
#include "model/page_records.hpp"
#include "model/readiness.hpp"
#include "supervisor/inbox.hpp"

namespace corvane {

class Supervisor;
struct SupervisorState;

// Handles the messages in order, then the batch's end. None when the session is not (or no longer)
// in the table: its messages are dropped.
[[nodiscard]] std::optional<RunnerFollowUp> dispatch_runner_message(Supervisor& supervisor, SupervisorState& state,
                                                                    std::string const& session_id,
                                                                    std::vector<InboxMessage> messages);

// What an agent's sign-in report says.
enum class AuthReport : std::uint8_t { None, SignedIn, SignedOut };
// The params of "_auth/status_update": "authStatus" with a text "label"; its "kind" "none" is
// signed out, "external", "account", "api_key" and "gateway" signed in, anything else unknown.
[[nodiscard]] AuthReport auth_status_kind(acp::Json const& params);

// Builds the agent's signed-out status and stores it in the agent table; gives a copy.
AgentStatus reset_agent_entry(SupervisorState& state, AgentId agent);
[[nodiscard]] RateLimits copy_limits(SupervisorState const& state);

}  // namespace corvane
