#pragma once
// A Job is a child's process group that dies with it: closing or dropping the Job sends SIGKILL to
// the whole group (the child and everything it started that stayed in the group). Movable, not
// copyable. A ChildProcess owns its Job; use it directly only for a group you made yourself:
//   Job job = Job::adopt(pid);   // pid leads its own group (setpgid(pid, pid))
//   ...
//   job.close();                 // or let it go out of scope
// A group id is only safe to kill while its leader is not yet reaped (a reaped leader's id can be
// reused), so close the Job before reaping the leader; ChildProcess does this.

#include <sys/types.h>

namespace corvane::platform {

class Job {
public:
    Job() = default;
    // Takes ownership of the group led by `group` and registers it with the guardian.
    [[nodiscard]] static Job adopt(pid_t group);

    Job(Job&& other) noexcept;
    Job& operator=(Job&& other) noexcept;
    Job(Job const&) = delete;
    Job& operator=(Job const&) = delete;
    ~Job();

    // Kills the whole group and withdraws it from the guardian; closing again does nothing.
    void close();

    [[nodiscard]] pid_t group() const { return m_group; }
    [[nodiscard]] bool is_open() const { return m_group > 0; }

private:
    explicit Job(pid_t group) : m_group(group) {}
    pid_t m_group = -1;
};

}  // namespace corvane::platform
