#include "platform/process/members.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/process/job.hpp"
#include "platform/process/unique_fd.hpp"

namespace corvane::platform::detail {

namespace {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';
    long threads = 1;
    unsigned long long start_time = 0;
};

// Reads a small /proc file whole (stat lines are short; environments are capped).
bool read_small_file(char const* path, std::string& out, std::size_t limit) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    char buffer[4096];
    while (out.size() < limit) {
        ssize_t const got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<ProcEntry> read_entry(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    if (!read_small_file(path, text, 4096)) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields resume after the last ')'.
    auto const close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcEntry entry;
    entry.pid = pid;
    char const* at = text.c_str() + close + 1;
    int ppid = 0;
    int pgrp = 0;
    int consumed = 0;
    if (std::sscanf(at, " %c %d %d%n", &entry.state, &ppid, &pgrp, &consumed) != 3) return std::nullopt;
    entry.ppid = ppid;
    entry.pgrp = pgrp;
    // The thread count is field 20 and the start time field 22: after the group (field 5), skip on.
    at += consumed;
    for (int field = 6; field <= 21; ++field) {
        while (*at == ' ') ++at;
        if (field == 20) entry.threads = std::strtol(at, nullptr, 10);
        while (*at != ' ' && *at != '\0') ++at;
    }
    entry.start_time = std::strtoull(at, nullptr, 10);
    return entry;
}

// Adds the process ids listed in a /proc children file.
bool read_child_list(char const* path, std::vector<pid_t>& out) {
    std::string text;
    if (!read_small_file(path, text, 1 << 20)) return false;
    char const* at = text.c_str();
    for (;;) {
        char* end = nullptr;
        long const pid = std::strtol(at, &end, 10);
        if (end == at) break;
        if (pid > 0) out.push_back(static_cast<pid_t>(pid));
        at = end;
    }
    return true;
}

// The children of a process: those of each of its threads, as the parent of record of a child is
// the thread that forked it. False when the process cannot be read (it is gone).
bool read_children(ProcEntry const& entry, std::vector<pid_t>& out) {
    char path[96];
    if (entry.threads <= 1) {
        std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(entry.pid),
                      static_cast<int>(entry.pid));
        return read_child_list(path, out);
    }
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(entry.pid));
    DIR* tasks = ::opendir(path);
    if (tasks == nullptr) return false;
    while (dirent* item = ::readdir(tasks)) {
        char* end = nullptr;
        long const tid = std::strtol(item->d_name, &end, 10);
        if (end == item->d_name || *end != '\0' || tid <= 0) continue;
        std::snprintf(path, sizeof path, "/proc/%d/task/%ld/children", static_cast<int>(entry.pid), tid);
        (void)read_child_list(path, out);  // a thread that ended meanwhile has no children left
    }
    ::closedir(tasks);
    return true;
}

// The children of a process, read until two readings agree: a list read while one of its entries
// is taken away (a child reaped) may skip the entry after it, and such a reading differs from the
// next. A process that is gone has none (its children went to a reaper). Nothing when the list
// keeps changing.
std::optional<std::vector<pid_t>> read_children_settled(ProcEntry const& entry) {
    std::vector<pid_t> last;
    if (!read_children(entry, last)) return last;
    std::ranges::sort(last);
    for (int reading = 0; reading < 16; ++reading) {
        std::vector<pid_t> again;
        if (!read_children(entry, again)) return again;
        std::ranges::sort(again);
        if (again == last) return last;
        last = std::move(again);
    }
    return std::nullopt;
}

std::vector<ProcEntry> read_process_table() {
    std::vector<ProcEntry> table;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return table;
    while (dirent* item = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(item->d_name, &end, 10);
        if (end == item->d_name || *end != '\0' || pid <= 0) continue;
        if (auto entry = read_entry(static_cast<pid_t>(pid))) table.push_back(*entry);
    }
    ::closedir(proc);
    return table;
}

bool is_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The job named in a process's environment ("" for none). Read once per process (by id and start
// time): a process keeps its marker across exec, and only a new process gets a new one, so
// later walks read only the environments of processes they have not seen.
std::string job_of(ProcEntry const& entry) {
    struct Seen {
        unsigned long long start_time;
        std::string job;
    };
    static std::mutex mutex;
    static std::unordered_map<pid_t, Seen> seen;
    {
        std::lock_guard lock(mutex);
        if (auto it = seen.find(entry.pid); it != seen.end() && it->second.start_time == entry.start_time)
            return it->second.job;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(entry.pid));
    std::string environment;
    std::string job;
    if (read_small_file(path, environment, 1 << 20)) {
        // Entries are separated by NUL bytes: look for the marker at the start of an entry.
        std::string const wanted = std::string(1, '\0') + job_marker_name + "=";
        environment.insert(environment.begin(), '\0');
        if (auto at = environment.find(wanted); at != std::string::npos) {
            auto const from = at + wanted.size();
            job = environment.substr(from, environment.find('\0', from) - from);
        }
    } else if (errno != EACCES && errno != EPERM && errno != ESRCH) {
        return {};  // gone, or between states: not worth remembering
    }
    // A refusal, or no memory to read (a kernel thread, a process in its exit): it holds no marker
    // we could see, and would refuse again on every walk.
    std::lock_guard lock(mutex);
    if (seen.size() > 4096) seen.clear();  // processes come and go: forget now and then
    seen[entry.pid] = {entry.start_time, job};
    return job;
}

bool holds_marker(ProcEntry const& entry, MemberRules const& rules) {
    if (rules.job.empty()) return false;
    std::string const job = job_of(entry);
    return rules.job_is_prefix ? job.starts_with(rules.job) : job == rules.job;
}

// The processes that can be members when orphans come back to `rules.marker_parent` (a
// subreaper): the roots, the groups' leaders and the members found so far, each with all its
// descendants, then those of the subreaper's children that belong to the job (by group or marker)
// with theirs. Every other process on the machine is left unread. The subreaper's list is read
// after the tree, so that a member that ends between the two has left its children there. Nothing
// when a list of children will not settle: then the whole table is the answer.
std::optional<std::vector<ProcEntry>> read_job_table(MemberRules const& rules, std::unordered_set<pid_t> const& known) {
    pid_t const self = ::getpid();
    pid_t const parent = ::getppid();
    std::vector<ProcEntry> table;
    std::unordered_set<pid_t> listed;
    auto skipped = [&](pid_t pid) { return pid == self || pid == parent || pid <= 1 || listed.contains(pid); };
    // Lists each process of the queue with all its descendants.
    auto list_trees = [&](std::vector<pid_t> queue) {
        while (!queue.empty()) {
            pid_t const pid = queue.back();
            queue.pop_back();
            if (skipped(pid)) continue;
            listed.insert(pid);
            auto const entry = read_entry(pid);
            if (!entry) continue;  // gone
            table.push_back(*entry);
            // Even a stopped member may lose a child that reaps itself (SIGCHLD ignored) as it is read.
            auto const children = read_children_settled(*entry);
            if (!children) return false;
            queue.insert(queue.end(), children->begin(), children->end());
        }
        return true;
    };
    std::vector<pid_t> starts(rules.roots.begin(), rules.roots.end());
    starts.insert(starts.end(), rules.groups.begin(), rules.groups.end());
    starts.insert(starts.end(), known.begin(), known.end());
    if (!list_trees(std::move(starts))) return std::nullopt;

    auto const reaper = read_entry(rules.marker_parent);
    if (!reaper) return std::nullopt;  // the subreaper is gone: orphans went elsewhere
    auto const orphans = read_children_settled(*reaper);
    if (!orphans) return std::nullopt;
    std::vector<pid_t> joining;
    for (pid_t pid : *orphans) {
        if (skipped(pid)) continue;
        auto const entry = read_entry(pid);
        if (!entry) continue;  // reaped since
        if (std::ranges::find(rules.groups, entry->pgrp) != rules.groups.end() ||
            (!is_ended(entry->state) && holds_marker(*entry, rules)))
            joining.push_back(pid);
    }
    if (!list_trees(std::move(joining))) return std::nullopt;
    return table;
}

// The members among the table's processes.
std::unordered_set<pid_t> find_members(std::vector<ProcEntry> const& table, MemberRules const& rules,
                                       std::unordered_set<pid_t> const& known) {
    std::unordered_multimap<pid_t, pid_t> children;
    for (auto const& entry : table) children.emplace(entry.ppid, entry.pid);

    std::unordered_set<pid_t> allowed;  // empty: every process
    if (rules.within > 0) {
        std::vector<pid_t> queue{rules.within};
        while (!queue.empty()) {
            pid_t const parent = queue.back();
            queue.pop_back();
            auto [from, to] = children.equal_range(parent);
            for (auto it = from; it != to; ++it)
                if (allowed.insert(it->second).second) queue.push_back(it->second);
        }
        if (allowed.empty()) return {};
    }
    auto counts = [&](pid_t pid) { return rules.within <= 0 || allowed.contains(pid); };

    // Never this process or its parent (the guardian, say), nor anything below them by that way.
    pid_t const self = ::getpid();
    pid_t const parent = ::getppid();
    auto excluded = [&](pid_t pid) { return pid == self || pid == parent || pid <= 1; };
    std::vector<pid_t> seeds;
    for (auto const& entry : table) {
        if (!counts(entry.pid) || excluded(entry.pid)) continue;
        bool member = known.contains(entry.pid) ||
                      std::find(rules.roots.begin(), rules.roots.end(), entry.pid) != rules.roots.end() ||
                      std::find(rules.groups.begin(), rules.groups.end(), entry.pgrp) != rules.groups.end();
        if (!member && !is_ended(entry.state) && (rules.marker_parent <= 0 || entry.ppid == rules.marker_parent))
            member = holds_marker(entry, rules);
        if (member) seeds.push_back(entry.pid);
    }
    std::unordered_set<pid_t> members(seeds.begin(), seeds.end());
    while (!seeds.empty()) {
        pid_t const parent = seeds.back();
        seeds.pop_back();
        auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it)
            if (counts(it->second) && !excluded(it->second) && members.insert(it->second).second)
                seeds.push_back(it->second);
    }
    return members;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_signal(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

struct Held {
    UniqueFd pidfd;
    pid_t pid;
};

// How long one round waits for the processes it stopped to show as stopped. A process in an
// uninterruptible wait may take longer; the next walk still sees anything it forked.
constexpr auto stop_settle_limit = std::chrono::milliseconds(200);
// Walks after which the kill goes ahead whatever is still forking.
constexpr int walk_limit = 64;

}  // namespace

std::size_t kill_members(MemberRules const& rules) {
    pid_t const self = ::getpid();
    pid_t const parent = ::getppid();
    std::unordered_set<pid_t> known;
    std::vector<Held> held;
    // With a subreaper that every orphan comes back to, the job's own tree and that subreaper's
    // children are all there is to read; otherwise an orphan may be anywhere.
    // A kernel built without the children lists cannot answer that: then the whole table it is.
    static bool const children_listed = [] {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::gettid()));
        return ::access(path, R_OK) == 0;
    }();
    bool const tree_only = children_listed && rules.marker_parent > 0 && rules.within <= 0;
    for (int walk = 0; walk < walk_limit; ++walk) {
        std::optional<std::vector<ProcEntry>> job_table;
        if (tree_only) job_table = read_job_table(rules, known);
        auto const table = job_table ? std::move(*job_table) : read_process_table();
        std::unordered_map<pid_t, ProcEntry const*> by_pid;
        for (auto const& entry : table) by_pid.emplace(entry.pid, &entry);
        std::vector<pid_t> stopped_now;
        // A member that ended during this walk may have left children where the walk had already
        // looked: one more walk finds them.
        bool ended_meanwhile = false;
        for (pid_t pid : find_members(table, rules, known)) {
            if (known.contains(pid) || pid == self || pid == parent || pid <= 1) continue;
            auto const it = by_pid.find(pid);
            if (it == by_pid.end() || is_ended(it->second->state)) continue;
            UniqueFd pidfd(open_pidfd(pid));
            if (!pidfd) {
                ended_meanwhile = true;
                continue;
            }
            // The id is checked after the pidfd holds the process: same start time, same process.
            auto const now = read_entry(pid);
            if (!now || now->start_time != it->second->start_time) {
                ended_meanwhile = true;
                continue;
            }
            known.insert(pid);
            if (send_signal(pidfd.get(), SIGSTOP)) stopped_now.push_back(pid);
            held.push_back({std::move(pidfd), pid});
        }
        if (stopped_now.empty() && !ended_meanwhile) break;
        // Wait until what was stopped is really stopped: only then can it fork no more.
        auto const until = std::chrono::steady_clock::now() + stop_settle_limit;
        for (pid_t pid : stopped_now) {
            for (;;) {
                auto const entry = read_entry(pid);
                if (!entry || entry->state == 'T' || entry->state == 't' || is_ended(entry->state)) break;
                if (std::chrono::steady_clock::now() >= until) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    std::size_t killed = 0;
    for (auto const& member : held)
        if (send_signal(member.pidfd.get(), SIGKILL)) ++killed;
    return killed;
}

}  // namespace corvane::platform::detail
