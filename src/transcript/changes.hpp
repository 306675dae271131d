#pragma once
// The changes a session queued for the windows and the store, taken in publication order
// (changes.cpp).
//
//   for (auto& event : drain_session_changes(live)) host.publish_session_event(std::move(event));

#include <vector>

#include "transcript/live_session.hpp"

namespace corvane {

// Every change queued since the last drain, in publication order: entry-level events, then
// "commands", then "session", then the late events. Leaves the record clean.
[[nodiscard]] std::vector<SessionEvent> drain_session_changes(LiveSession& live);

}  // namespace corvane
