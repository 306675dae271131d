#pragma once
// Letting an idle session's process go so that the next one starts with a change, and keeping it
// when work beside the turn began since the restart was armed.
//
//   auto let_go = let_go_if_idle(*slot);          // under the lock
//   ...mark the session changed, release the lock, then stop let_go->taken.connection...
//
// Both run with the supervisor's lock held by the caller and never wait.

#include <optional>

#include "model/enums.hpp"
#include "supervisor/slot_process.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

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

}  // namespace corvane
