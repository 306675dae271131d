#include "platform/process/guardian.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <vector>

#include "platform/process/job.hpp"
#include "platform/process/members.hpp"
#include "platform/process/spawner.hpp"

namespace corvane::platform {

namespace {

// One message per datagram, so concurrent writers never interleave: a tag and a group id.
struct Message {
    char tag;  // 'R' register, 'U' unregister
    std::int32_t group;
};

std::atomic<int> g_socket{-1};
std::atomic<pid_t> g_guardian{0};
std::atomic<bool> g_started{false};

constexpr int forwarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// How long the guardian goes on reaping and killing after the program's end before it exits.
constexpr auto sweep_limit = std::chrono::seconds(2);

// Reaps every ended child; gives the program's wait status when the program was among them.
std::optional<int> reap_ended(pid_t program) {
    std::optional<int> program_status;
    for (;;) {
        int status = 0;
        pid_t const pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return program_status;
        if (pid == program) program_status = status;
    }
}

[[noreturn]] void guardian_main(int socket, pid_t program) {
    // Hold no descriptor of the program's (pipes a caller waits on to close, say), only the socket.
    int const null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    int const keep = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    if (keep >= 0) ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_IGN);
    // Orphans below the program come back here instead of to PID 1.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    for (int sig : forwarded_signals) ::sigaddset(&watched, sig);
    ::sigprocmask(SIG_BLOCK, &watched, nullptr);
    int const signals = ::signalfd(-1, &watched, SFD_CLOEXEC);

    std::vector<pid_t> groups;
    bool socket_open = keep >= 0;
    std::optional<int> status = reap_ended(program);
    while (!status) {
        pollfd waits[2] = {{socket_open ? keep : -1, POLLIN, 0}, {signals, POLLIN, 0}};
        // Without a signal descriptor, look for the program's end now and then.
        int const ready = ::poll(waits, 2, signals < 0 ? 100 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (socket_open && waits[0].revents != 0) {
            Message message{};
            ssize_t const got = ::recv(keep, &message, sizeof message, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                socket_open = false;  // the program's end closed; its exit follows
            } else if (got == static_cast<ssize_t>(sizeof message) && message.group > 1) {
                if (message.tag == 'R') {
                    groups.push_back(message.group);
                } else if (message.tag == 'U') {
                    if (auto it = std::find(groups.begin(), groups.end(), message.group); it != groups.end())
                        groups.erase(it);
                }
            }
        }
        if (signals >= 0 && waits[1].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD)
                ::kill(program, static_cast<int>(info.ssi_signo));
        }
        status = reap_ended(program);
    }

    // The program has ended: its jobs' members below us go; everything else stays.
    detail::MemberRules rules;
    rules.groups = groups;
    rules.job = job_name_prefix();
    rules.job_is_prefix = true;
    rules.within = ::getpid();
    auto const until = std::chrono::steady_clock::now() + sweep_limit;
    while (detail::kill_members(rules) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)reap_ended(program);
    }
    (void)reap_ended(program);
    int const code = !status ? 1 : WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    ::_exit(code);
}

void send_message(char tag, pid_t group) {
    int const socket = g_socket.load();
    if (socket < 0) return;
    Message const message{tag, static_cast<std::int32_t>(group)};
    while (::send(socket, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<pid_t, SysError> start_guardian() {
    if (spawner_started()) return std::unexpected(SysError::from_code("start_guardian (the spawner already runs)", EBUSY));
    if (g_started.exchange(true)) return std::unexpected(SysError::from_code("start_guardian (already started)", EALREADY));
    (void)job_name_prefix();  // made before the fork, so the guardian knows this run's jobs
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
        g_started = false;
        return std::unexpected(SysError::from_errno("socketpair"));
    }
    pid_t const guardian = ::getpid();
    pid_t const program = ::fork();
    if (program < 0) {
        SysError error = SysError::from_errno("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        g_started = false;
        return std::unexpected(std::move(error));
    }
    if (program > 0) {
        ::close(fds[0]);
        guardian_main(fds[1], program);
    }
    // Here runs the program, the guardian's child; it does not outlive its guardian.
    ::close(fds[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guardian) ::_exit(1);
    g_socket = fds[0];
    g_guardian = guardian;
    return guardian;
}

bool guardian_running() { return g_socket.load() >= 0; }

pid_t guardian_pid() { return g_guardian.load(); }

void guardian_register(pid_t group) { send_message('R', group); }

void guardian_unregister(pid_t group) { send_message('U', group); }

}  // namespace corvane::platform
