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
    // The start time is field 22; after the group (field 5) skip fields 6 to 21.
    at += consumed;
    for (int field = 6; field <= 21; ++field) {
        while (*at == ' ') ++at;
        while (*at != ' ' && *at != '\0') ++at;
    }
    entry.start_time = std::strtoull(at, nullptr, 10);
    return entry;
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
    } else if (errno != EACCES && errno != EPERM) {
        return {};  // gone, or between states: not worth remembering
    }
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
    for (int walk = 0; walk < walk_limit; ++walk) {
        auto const table = read_process_table();
        std::unordered_map<pid_t, ProcEntry const*> by_pid;
        for (auto const& entry : table) by_pid.emplace(entry.pid, &entry);
        std::vector<pid_t> stopped_now;
        for (pid_t pid : find_members(table, rules, known)) {
            if (known.contains(pid) || pid == self || pid == parent || pid <= 1) continue;
            auto const it = by_pid.find(pid);
            if (it == by_pid.end() || is_ended(it->second->state)) continue;
            UniqueFd pidfd(open_pidfd(pid));
            if (!pidfd) continue;  // gone already
            // The id is checked after the pidfd holds the process: same start time, same process.
            auto const now = read_entry(pid);
            if (!now || now->start_time != it->second->start_time) continue;
            known.insert(pid);
            if (send_signal(pidfd.get(), SIGSTOP)) stopped_now.push_back(pid);
            held.push_back({std::move(pidfd), pid});
        }
        if (stopped_now.empty()) break;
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
