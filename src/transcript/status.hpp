#pragma once
// What a session is doing, read from its live state: its status, whether it is busy or at rest,
// the turn's begin and the tracking reset, and what an interruption reaches (status.cpp).
//
//   refresh_status(live);
//   if (is_at_rest(live)) ...;
//
// Every operation runs under the supervisor's one lock and never blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/live_session.hpp"

namespace corvane {

void refresh_status(LiveSession& live);
[[nodiscard]] std::optional<InterruptScope> busy_kind(LiveSession const& live);
// A backgrounded command still runs, and it is the main agent's or belongs to a subagent call still known.
[[nodiscard]] bool command_task_runs(LiveSession const& live);
[[nodiscard]] std::vector<std::string> running_background_subagents(std::vector<Subagent> const& subagents);
void refresh_backgroundable(LiveSession& live);
void begin_turn(LiveSession& live);
void reset_turn_tracking(LiveSession& live);
// Ends the stand-down when `wait` is the one the session stands down for.
void end_wait_for(LiveSession& live, std::uint64_t wait);
void clear_unprompted_work(LiveSession& live);
[[nodiscard]] bool is_at_rest(LiveSession const& live);
[[nodiscard]] bool is_at_rest_now(LiveSession const& live);
[[nodiscard]] PendingRequest const* pending_request_exists(LiveSession const& live, std::string_view request_id);
void mark_interrupt_requested(LiveSession& live);
[[nodiscard]] std::vector<std::string> interrupt_targets(LiveSession const& live);
[[nodiscard]] bool is_monitor_call(LiveSession const& live, std::string const& tool_call_id);

}  // namespace corvane
