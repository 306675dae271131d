#pragma once
// Letting an idle session's process go: once a session has been at rest for the supervisor's
// `rest_after`, its process is taken out and ended; the next message brings it back. Also the
// session's check-in timer, which looks again when a scheduled check-in stops counting as ahead,
// and the pull-request refresh that a turn's end asks for.
//
//   supervisor.session_changed(state, slot);   // ends with arm_session_timers(supervisor, slot)
//   request_pull_request_refresh(supervisor, id);   // after the lock; at most one run at a time
//
// Both timers are entries of the supervisor's one timer service (no thread each): they stop with
// it, and they take the lock only for their checks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "supervisor/supervisor.hpp"

namespace corvane {

// The last step of a session change, under the lock: arms the at-rest timer while the session is
// at rest (a new entry only when none is armed; an armed one sees the new time), cancels it
// otherwise, and arms the check-in timer for the next check-in that stops counting as ahead.
void arm_session_timers(Supervisor& supervisor, SessionSlot& slot);

// Under the lock, from every change of a session that may run a timer (so the change that ends the
// turn starts it): when a restart of the current process waits for the session to be quiet and it
// now is, starts the thread that lets the process go and starts it again, unless one is started
// and has not run yet. Never waits. Served by the restarts (start/restarts.cpp): declared here,
// where the change calls it, so that the state behind the lock includes nothing above it.
void restart_when_quiet(Supervisor& supervisor, SessionSlot& slot);

// The at-rest timer's step (takes the lock): none when the timer is done — the session is gone,
// the timer stale, or the process let go now — else how much longer to sleep.
[[nodiscard]] std::optional<std::chrono::nanoseconds> release_at_rest(Supervisor& supervisor,
                                                                      std::string const& session_id,
                                                                      std::uint64_t rest_generation);

// Asks for the session's pull requests to be read again: starts a reader thread when none runs,
// else makes the running one read once more when it ends (two asks meanwhile give one more run).
void request_pull_request_refresh(Supervisor& supervisor, std::string const& session_id);

}  // namespace corvane
