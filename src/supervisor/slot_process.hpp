#pragma once
// Taking a session's agent process out of its slot, so that the slot reads as having none.
//
//   auto taken = detach_session_process(*slot);   // under the lock
//   ...release the lock, then stop taken.connection...
//
// Everything here runs with the supervisor's lock held; stopping the process is the caller's,
// after the lock is released.

#include <memory>

#include "acp/connection.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

struct TakenRunner {
    std::shared_ptr<acp::AcpConnection> connection;
    // The runner taken before it, no longer kept: let it go after the lock too.
    std::shared_ptr<acp::AcpConnection> earlier;
};

// Takes the agent's connection out of the slot and brings the live session up to date with the
// process gone. Stopping the process is the caller's, after the lock is released.
[[nodiscard]] TakenRunner take_runner_connection(SessionSlot& slot);

struct DetachedProcess {
    TakenRunner taken;
    bool asks_on_screen = false;
};
// Takes the process away so that a new one starts for the next message; an open turn ends as if
// the agent had finished it.
[[nodiscard]] DetachedProcess detach_session_process(SessionSlot& slot);

}  // namespace corvane
