#pragma once
// Test helpers that look at processes through /proc. In this sandbox PID 1 does not reap orphans,
// so a zombie whose parent is PID 1 counts as gone.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// The text of /proc/PID/NAME, empty when the process is gone. Read with read(2): a process that
// ends while its file is read fails the read with ESRCH, which a standard stream turns into a
// thrown exception.
inline std::string proc_file_text(std::string const& pid, char const* name) {
    std::string text;
    int const fd = ::open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[1024];
    for (;;) {
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            text.clear();
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

inline std::string proc_stat_text(pid_t pid) { return proc_file_text(std::to_string(pid), "stat"); }

inline std::optional<ProcStat> read_proc_stat(pid_t pid) {
    std::string const text = proc_stat_text(pid);
    std::string const line = text.substr(0, text.find('\n'));
    if (line.empty()) return std::nullopt;
    // The command name may hold spaces and parentheses: the fields resume after the last ')'.
    auto const close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    ProcStat stat;
    stat.pid = pid;
    rest >> stat.state >> stat.ppid >> stat.pgrp;
    return stat;
}

// Whether the process runs: it exists and is neither a zombie nor dead.
inline bool is_live(pid_t pid) {
    auto const stat = read_proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// How long wait_until_gone waits at most: a process that was never killed becomes a failure
// instead of a hung test. It is not a measure of speed.
inline constexpr int hang_guard_ms = 60'000;

// Blocks until the process has ended (zombie or gone).
inline bool wait_until_gone(pid_t pid) {
    // glibc 2.36 declares pidfd_open without C linkage; go through syscall.
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // already reaped
    pollfd entry{fd, POLLIN, 0};
    int const ready = ::poll(&entry, 1, hang_guard_ms);
    ::close(fd);
    return ready == 1;
}

// The processes of a group that still run or wait to be reaped by someone other than PID 1.
// Zombies that are this process's own children are reaped on the way.
inline std::vector<pid_t> leftover_members(pid_t group) {
    std::vector<pid_t> left;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return left;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        auto const stat = read_proc_stat(static_cast<pid_t>(pid));
        if (!stat || stat->pgrp != group) continue;
        if (stat->state == 'Z' || stat->state == 'X') {
            if (stat->ppid == 1) continue;
            if (stat->ppid == ::getpid() && ::waitpid(stat->pid, nullptr, WNOHANG) == stat->pid) continue;
        }
        left.push_back(stat->pid);
    }
    ::closedir(proc);
    return left;
}

// Waits (with the hang guard) until every one of `pids` has ended; gives those still running.
inline std::vector<pid_t> still_running(std::vector<pid_t> const& pids) {
    std::vector<pid_t> left;
    for (pid_t pid : pids)
        if (!wait_until_gone(pid)) left.push_back(pid);
    return left;
}

// Waits (with the hang guard) until the process is neither running nor a zombie waiting for a
// parent other than PID 1: reaped, or never to be reaped in this sandbox.
inline bool wait_until_reaped(pid_t pid) {
    for (int waited = 0; waited < hang_guard_ms; ++waited) {
        auto const stat = read_proc_stat(pid);
        if (!stat || ((stat->state == 'Z' || stat->state == 'X') && stat->ppid == 1)) return true;
        // A test that made itself a subreaper reaps what comes back to it.
        if (stat->ppid == ::getpid() && ::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        ::usleep(1000);
    }
    return false;
}


}  // namespace corvane::testing
