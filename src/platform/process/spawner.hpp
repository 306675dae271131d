#pragma once
// Internal to the process layer: the few long-lived threads that start every child.
// PR_SET_PDEATHSIG fires when the *thread* that started a child ends, so children are never
// started by the short-lived threads that ask for them.
//
// A child is started without a copy of the program's address space: clone(CLONE_VM | CLONE_VFORK)
// on a small stack of the spawner thread's own. The child runs in the program's memory until its exec,
// while the spawner thread waits; no page table is copied, and the program's other threads never
// wait on a fork holding its memory map. What the child reports (an errno, a program's id) it
// writes into that shared memory, read once the spawner resumes.

#include <sys/types.h>

#include <expected>

#include "platform/process/sys_error.hpp"

namespace corvane::platform {

// Everything the child needs, prepared before it starts: it runs on borrowed memory while the
// program's other threads go on, so it makes async-signal-safe calls only and builds nothing.
struct PreparedSpawn {
    char const* path = nullptr;          // the file to execute
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    char const* working_folder = nullptr;  // nullptr: stay where we are
    int std_fds[3] = {-1, -1, -1};       // the child's 0, 1 and 2
    // A detached start: through an intermediate child in a new session, no group of its own, no
    // parent-death signal; the program is nobody's child here.
    bool detached = false;
    // The child calls setsid() in place of setpgid(0, 0); its group id is still its own pid.
    bool new_session = false;
};

// A started child. `failed_errno` is not 0 when the child failed before its program ran (the
// working folder, the exec): that child has already been reaped and `pid` names nothing.
struct StartedChild {
    pid_t pid = -1;
    int failed_errno = 0;
};

// Starts the child on a spawner thread (starting one when every thread is busy). The child leads a
// new process group (or session) of its own before this returns. A detached start gives the
// program's id; the intermediate child is already reaped. Fails only when no child could be made.
[[nodiscard]] std::expected<StartedChild, SysError> start_on_spawner(PreparedSpawn const& prepared);

// Whether the spawner has been started (the guardian must be forked before it).
[[nodiscard]] bool spawner_started();

}  // namespace corvane::platform
