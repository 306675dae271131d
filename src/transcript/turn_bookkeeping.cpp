/*
 * Counts prompts in flight so that only the last reply or an error closes the turn, and pairs
 * other session clean-ups behind single calls.
 */
#include <utility>

#include "transcript/turns.hpp"

namespace corvane {

bool turn_done(LiveSession& live, StopReason stop_reason, std::optional<std::string> error_text,
               std::optional<AgentStatus> not_ready) {
    // With two turns in flight and no error, the count drops to 1 and the turn stays open.
    if (error_text || live.turns_in_flight <= 1) {
        finish_turn(live, stop_reason, std::move(error_text), std::move(not_ready));
        return true;
    }
    --live.turns_in_flight;
    return false;
}

void clear_compactions(LiveSession& live, bool loaded) {
    cancel_open_compactions(live);
    settle_replay(live, loaded);
}

void apply_runner_state(LiveSession& live) { reset_runner_state(live); }

}  // namespace corvane
