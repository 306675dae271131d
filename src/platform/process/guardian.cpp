#include "platform/process/guardian.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/process/spawner.hpp"

namespace corvane::platform {

namespace {

// One message per datagram, so concurrent writers never interleave: a tag and a group id.
struct Message {
    char tag;  // 'R' register, 'U' unregister
    std::int32_t group;
};

std::atomic<int> g_socket{-1};
std::atomic<bool> g_started{false};

[[noreturn]] void guardian_main(int socket) {
    // Terminal signals go to the program's foreground group; the guardian must outlive the program
    // to do its work, so it sits in a group of its own and ignores the polite signals.
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
    // Hold no descriptor of the program's (pipes a caller waits on to close, say), only the socket.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    int const keep = ::fcntl(socket, F_DUPFD_CLOEXEC, 3);
    if (keep < 0) ::_exit(1);
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);

    std::vector<pid_t> groups;
    for (;;) {
        Message message{};
        ssize_t const got = ::recv(keep, &message, sizeof message, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the program's end closed: it has ended
        if (got != static_cast<ssize_t>(sizeof message) || message.group <= 1) continue;
        if (message.tag == 'R') {
            groups.push_back(message.group);
        } else if (message.tag == 'U') {
            if (auto it = std::find(groups.begin(), groups.end(), message.group); it != groups.end())
                groups.erase(it);
        }
    }
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    ::_exit(0);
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
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
        g_started = false;
        return std::unexpected(SysError::from_errno("socketpair"));
    }
    pid_t const pid = ::fork();
    if (pid < 0) {
        SysError error = SysError::from_errno("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        g_started = false;
        return std::unexpected(std::move(error));
    }
    if (pid == 0) {
        ::close(fds[0]);
        guardian_main(fds[1]);
    }
    ::close(fds[1]);
    g_socket = fds[0];
    return pid;
}

bool guardian_running() { return g_socket.load() >= 0; }

void guardian_register(pid_t group) { send_message('R', group); }

void guardian_unregister(pid_t group) { send_message('U', group); }

}  // namespace corvane::platform
