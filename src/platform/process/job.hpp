#pragma once
// What the process layer promises on Linux: every process a job's child starts ends with the job
// (when it is closed or dropped) and with the program, however the program ends (SIGKILL
// included), whatever process group or session it moved to. How:
// - membership: parent links from the child, its process group, and a marker in the environment
//   that every descendant inherits (`job_marker_name`, naming the job); the tree is stopped with
//   SIGSTOP while it is walked, then killed;
// - the guardian (guardian.hpp) is the program's parent and a child subreaper: orphans below the
//   program come back to it rather than to PID 1, it reaps them, and when the program ends it
//   kills every member of the program's jobs still below it;
// - each child also has PR_SET_PDEATHSIG(SIGKILL) from the spawner thread.
// Limits: a descendant that scrubs its environment *and* leaves the group *and* is orphaned is no
// longer recognisable; when the guardian itself is killed together with the program, orphans go
// to PID 1 and only the direct children die (by the parent-death signal). A delegated cgroup v2
// would close both; this layer does not need one. Processes started to outlive the program
// (`spawn_detached`, the system opener's) are in no job and are never killed, only reaped.
//
// A Job is a started child and everything it starts: closing or dropping the Job kills every
// member with SIGKILL, the child and all its descendants, whatever process group or session they
// moved to. Movable, not copyable. A ChildProcess owns its Job; use it directly only for a group
// you made yourself:
//   Job job = Job::adopt(pid);   // pid leads its own group (setpgid(pid, pid))
//   ...
//   job.close();                 // or let it go out of scope
// Members are found by parent links from the leader, by the leader's process group, and by the
// marker every child of `spawn` carries in its environment (`job_marker_name`, naming the job), so
// a descendant that left the tree (a double-forked daemon, orphaned) is found too. The tree is
// stopped while it is walked, so none slips away. Below a guardian, orphans can only have gone to
// it, so a close reads the job's own tree and the guardian's children, not the whole machine. A
// group id is only safe to kill while its leader is not yet reaped (a reaped leader's id can be
// reused), so close the Job before reaping the leader; ChildProcess does this.

#include <sys/types.h>

#include <string>

namespace corvane::platform {

// The environment entry every member of a spawned job inherits; its value names the job.
inline constexpr char const* job_marker_name = "CORVANE_JOB";

// A fresh job name of this program run: "<run>.<serial>", the run part shared by every job the
// run makes (the guardian kills the holders of any of them).
[[nodiscard]] std::string new_job_name();
// This run's part of every job name ("<run>.").
[[nodiscard]] std::string const& job_name_prefix();
// Whether this program was itself started inside some program's job (its environment holds a
// job marker): then it is an agent's descendant and must not start a guardian of its own.
[[nodiscard]] bool started_inside_job();

class Job {
public:
    Job() = default;
    // Takes ownership of the group led by `group` (members by parent links and by the group) and
    // registers it with the guardian; with a job name, also the holders of its marker.
    [[nodiscard]] static Job adopt(pid_t group, std::string name = {});

    Job(Job&& other) noexcept;
    Job& operator=(Job&& other) noexcept;
    Job(Job const&) = delete;
    Job& operator=(Job const&) = delete;
    ~Job();

    // Kills every member and withdraws the group from the guardian; closing again does nothing.
    void close();

    [[nodiscard]] pid_t group() const { return m_group; }
    [[nodiscard]] std::string const& name() const { return m_name; }
    [[nodiscard]] bool is_open() const { return m_group > 0; }

private:
    Job(pid_t group, std::string name) : m_group(group), m_name(std::move(name)) {}
    pid_t m_group = -1;
    std::string m_name;
};

}  // namespace corvane::platform
