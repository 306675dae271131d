#pragma once
// Internal to the process layer: finding a job's members in /proc and ending them.
//
// A member is a process that matches one of the rules, or any descendant of one (by parent
// links). The tree is stopped with SIGSTOP as it is found, and walked again until a walk finds
// no new member, so none can fork away between the walk and the kill; then every member gets
// SIGKILL. Signals go through pidfds opened and checked against the process's start time, so a
// reused process id is never hit.
//
// With a `marker_parent` (the subreaper that every orphan comes back to) and no `within`, a walk
// reads only the members' own tree (their children lists in /proc) and that subreaper's children,
// not every process on the machine: a descendant is either still below a member or was orphaned
// to the subreaper. A list that will not settle, or a subreaper that is gone, falls back to the
// whole table.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::platform::detail {

struct MemberRules {
    std::vector<pid_t> roots;   // members themselves (with their descendants)
    std::vector<pid_t> groups;  // every process of these process groups
    // A job name whose marker's holders are members (`job_marker_name` in their environment);
    // with `job_is_prefix`, any job name that starts with it.
    std::string job;
    bool job_is_prefix = false;
    // Where the marker is looked for: the children of this process only (the subreaper that
    // orphans come back to), or every process when it is 0.
    pid_t marker_parent = 0;
    // Only descendants of this process count (0: any process).
    pid_t within = 0;
};

// Stops, then kills every member; never this process, its parent or PID 1. Gives how many were
// killed.
std::size_t kill_members(MemberRules const& rules);

}  // namespace corvane::platform::detail
