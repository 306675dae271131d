#pragma once
// Claude Code's own output stream, forwarded beside the protocol's updates as `_claude/sdkMessage`
// notifications: turn results, background tasks (commands, monitors, subagents, workflows), the
// remote-control bridge, rate limits and the agent loop's state.
//
//   apply_claude_stream_message(live, params["message"], new_conversation);  // under the lock

#include <nlohmann/json.hpp>

#include "transcript/live_session.hpp"

namespace corvane {

// Applies one stream message to the session. `new_conversation` is true when the message is a
// result that starts a conversation the session has not seen before (the dispatch decides it).
void apply_claude_stream_message(LiveSession& live, nlohmann::json const& message, bool new_conversation);

}  // namespace corvane
