#pragma once
// A stored session made live again: its transcript taken in, half-done work repaired, and the
// background work a session forgets when its process goes (rebuild.cpp).
//
//   LiveSession live = rebuild_from_transcript(std::move(session), std::move(entries), {}, clock);

#include <string>
#include <vector>

#include "transcript/live_session.hpp"

namespace corvane {

// The live record of a stored session: half-done work repaired, turn bookkeeping empty.
[[nodiscard]] LiveSession rebuild_from_transcript(Session session, std::vector<TranscriptEntry> entries,
                                                  std::vector<std::string> pull_request_links,
                                                  Clock const& clock = real_clock());
void forget_background_work(LiveSession& live);
void end_running_subagents(LiveSession& live, SubagentState state, bool include_background);

}  // namespace corvane
