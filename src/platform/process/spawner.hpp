#pragma once
// Internal to the process layer: the one long-lived thread that forks every child.
// PR_SET_PDEATHSIG fires when the *thread* that forked a child ends, so children are never forked
// by the short-lived threads that ask for them.

#include <sys/types.h>

#include <expected>

#include "platform/process/sys_error.hpp"

namespace corvane::platform {

// Everything the forked child needs, prepared before the fork: the child may only make
// async-signal-safe calls, so nothing here is built after it.
struct PreparedSpawn {
    char const* path = nullptr;          // the file to execute
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char const* working_folder = nullptr;  // nullptr: stay where we are
    int std_fds[3] = {-1, -1, -1};       // the child's 0, 1 and 2
    int error_fd = -1;                   // close-on-exec; the child writes its errno here when exec fails
    int close_after_fork[4] = {-1, -1, -1, -1};  // child-side descriptors the parent drops after the fork
    // A detached start: through an intermediate child in a new session, no group of its own, no
    // parent-death signal. Both the intermediate and the program write to `error_fd`, in whichever
    // order they run, as pairs of ints: {detached_started, id or -errno of the fork} and
    // {detached_exec_failed, errno}.
    bool detached = false;
    // The child calls setsid() in place of setpgid(0, 0); its group id is still its own pid. The
    // spawner then leaves the group alone: setsid fails in a process that already leads a group.
    bool new_session = false;
};

inline constexpr int detached_started = 0;
inline constexpr int detached_exec_failed = 1;

// Forks on the spawner thread (starting it on first use). The child leads a new process group;
// the spawner closes `close_after_fork` in the parent. A detached start gives the intermediate
// child's id, already reaped.
[[nodiscard]] std::expected<pid_t, SysError> fork_on_spawner(PreparedSpawn const& prepared);

// Whether the spawner thread has been started (the guardian must be forked before it).
[[nodiscard]] bool spawner_started();

}  // namespace corvane::platform
