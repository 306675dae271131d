#pragma once
// What the supervisor sends an agent to stop work, and the small operations on a session slot
// around the agent's conversation and process: cancelling the turn and its asks, withdrawing an
// ask the agent gave up, stopping tasks and following the conversation id the agent reports. Taking
// the process away is slot_process.hpp's.
//
//   cancel_turn(*slot);             // under the lock: only enqueues on the connection
//
// Everything here runs with the supervisor's lock held. Writes to the agent only go on its
// connection's queue, so nothing waits for the agent.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "acp/connection.hpp"
#include "model/asks.hpp"
#include "supervisor/slot_process.hpp"
#include "supervisor/supervisor.hpp"
#include "util/clock.hpp"
#include "util/thread_set.hpp"
#include "util/timer_service.hpp"

namespace corvane {

// --- Cancels and withdrawn asks -------------------------------------------------------------------

// The answer that tells the agent an ask was cancelled.
[[nodiscard]] acp::Json cancel_answer(PendingRequest const& request);

// Cancels the running turn: "session/cancel", then the cancel answer of every open ask, in the
// order the asks came.
void cancel_turn(SessionSlot& slot);

// Withdraws the ask whose agent request has this JSON-RPC id, answering the agent with its cancel
// answer when a connection is given. Gives the ask's id.
std::optional<std::string> withdraw_runner_ask(LiveSession& live, std::map<std::string, acp::Json>& ask_ids,
                                               acp::AcpConnection* connection, acp::Json const& request_id);

struct WithdrawnAsk {
    bool withdrawn = false;
    bool on_screen = false;
};
WithdrawnAsk withdraw_ask_by_request_id(SessionSlot& slot, acp::Json const& request_id);

// The JSON-RPC id of the first permission request asked for this tool call, when the agent reports
// that it resolved the call's interaction itself.
[[nodiscard]] std::optional<acp::Json> ask_for_tool_call(SessionSlot const& slot, std::string_view tool_call_id);
// The JSON-RPC id of the ask that the session update says the agent withdrew itself (only some
// agents report this, each in its own form; the adapter of the session's agent reads it).
[[nodiscard]] std::optional<acp::Json> find_resolved_ask(SessionSlot const& slot, acp::Json const& update);

// Sends "_corvane/stopTask" for every task the transcript asked to stop, without waiting for the
// replies.
void send_stop_requests(SessionSlot& slot);

// --- Conversation ids --------------------------------------------------------------------------------

// A Claude Code "result" message that ran turns: its "num_turns" is missing, not a count, or not 0.
[[nodiscard]] bool is_result_with_turns(acp::Json const& message);
// The well-formed conversation id of a "result" message.
[[nodiscard]] std::optional<std::string> result_session_id(acp::Json const& message);
// The id when it differs from the slot's current conversation.
[[nodiscard]] std::optional<std::string> changed_agent_session_id(std::optional<std::string> const& id,
                                                                  SessionSlot const& slot);
void adopt_agent_session_id(SessionSlot& slot, std::string const& id);

// --- The wait on an interruption ----------------------------------------------------------------------

// After the slot's stand-down time, puts a `StandDownElapsed` for `token` into the session's inbox,
// tagged with the process generation of now (the dispatch drops it when that has moved on).
// Nothing is armed once the agent's output has ended (no inbox). False when the timers have stopped.
bool start_wait_timer(TimerService& timers, SessionSlot const& slot, std::uint64_t token);
}  // namespace corvane
