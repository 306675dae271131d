/*
 * Hands over what a session has queued and resets each queue and flag as it reads it, so the same
 * change is not drained twice.
 */
#include "transcript/changes.hpp"

#include <iterator>
#include <utility>

#include "transcript/live_session.hpp"
#include "transcript/status.hpp"

namespace corvane {

std::vector<SessionEvent> drain_session_changes(LiveSession& live) {
    std::vector<SessionEvent> drained = std::exchange(live.events, {});
    if (std::exchange(live.commands_changed, false))
        drained.emplace_back(SessionEvent::Commands{live.session.id, live.agent_commands});
    // Must come before the dirty flag is read, so that a changed interrupt goes out with this
    // drain's session event.
    if (auto const interrupt = busy_kind(live); interrupt != live.session.interrupt) {
        live.session.interrupt = interrupt;
        live.dirty = true;
    }
    if (std::exchange(live.dirty, false)) drained.emplace_back(SessionEvent::SessionChanged{live.session});
    drained.insert(drained.end(), std::make_move_iterator(live.late_events.begin()),
                   std::make_move_iterator(live.late_events.end()));
    live.late_events.clear();
    return drained;
}

}  // namespace corvane
