#include "platform/process/guardian.hpp"

#include <dirent.h>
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
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process/job.hpp"
#include "platform/process/members.hpp"
#include "platform/process/spawner.hpp"

namespace corvane::platform {

namespace {

// One message per datagram, so concurrent writers never interleave: a tag and a group id. The
// program also sends its job names' prefix once, as 'J' and the prefix's bytes: a guardian forked
// before the program's own start-up did not make it.
struct Message {
    char tag;  // 'R' register, 'U' unregister
    std::int32_t group;
};
constexpr char job_prefix_tag = 'J';

std::atomic<int> g_socket{-1};
std::atomic<pid_t> g_guardian{0};
std::atomic<bool> g_started{false};

// The polite signals the guardian takes for the program. The program quits on SIGHUP, SIGINT and
// SIGTERM; SIGQUIT (Ctrl-\ in a terminal) asks for the same and is passed on as SIGTERM. The
// program has no use for SIGUSR1 and SIGUSR2, whose default action would end it without its
// shut-down: they are taken and dropped here.
constexpr int watched_polite_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

// The signal the program gets for one the guardian took; 0 for none.
[[nodiscard]] int passed_on(int signal) {
    switch (signal) {
    case SIGHUP:
    case SIGINT:
    case SIGTERM: return signal;
    case SIGQUIT: return SIGTERM;
    default: return 0;
    }
}

// The groups the program registered, kept on its side too: should the guardian die first, the
// program ends them itself.
std::mutex g_groups_mutex;
std::vector<pid_t> g_groups;

// What the guardian watches: the program's end and the signals it passes on.
sigset_t watched_signals() {
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGCHLD);
    for (int sig : watched_polite_signals) ::sigaddset(&watched, sig);
    return watched;
}

// What `fork_guardian_early` left for main in the program, in plain values: they are written while
// the process has one thread, before any initialiser, and only read later.
enum class EarlyRole { None, Program };
EarlyRole g_early_role = EarlyRole::None;
int g_early_socket = -1;
pid_t g_early_guardian = 0;
char const* g_early_failure = nullptr;
int g_early_error = 0;

// The job names' prefix of a guardian forked before the program has made its own: no job name
// starts with it (theirs are hexadecimal), so until the program tells its prefix the guardian
// ends only the groups it is told of.
constexpr char const* early_job_placeholder = "-";

// The main thread's mask before `hold_guardian_signals`.
sigset_t g_mask_before_hold;
std::atomic<bool> g_held{false};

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

// Runs the guardian until the program has ended and its jobs' members are gone, then exits with
// the program's status. `job` is the job names' prefix to end until the program tells its own.
// It may run from the pre-initialisation array, before any shared library's initialiser: it uses
// the C library and containers that only allocate, nothing that a library sets up first (no
// streams, no GLib, no formatting library).
[[noreturn]] void guardian_main(int socket, pid_t program, std::string job) {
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

    // The signals were blocked before the fork (start_guardian), so none sent since is lost. The
    // descriptor does not block: a wake-up whose signal is gone by the read (another thread of
    // this process took it, or it merged with one already read) must not hang the loop, and the
    // program is looked for after every wake-up, whatever woke it.
    sigset_t const watched = watched_signals();
    int const signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

    std::vector<pid_t> groups;
    bool socket_open = keep >= 0;
    std::optional<int> status = reap_ended(program);
    while (!status) {
        pollfd waits[2] = {{socket_open ? keep : -1, POLLIN, 0}, {signals, POLLIN, 0}};
        // Without a signal descriptor, look for the program's end now and then; so too once the
        // program's end of the socket has closed, when its exit is all that is left to see: a
        // SIGCHLD that some other thread of this process took would otherwise leave the wait
        // without end.
        int const ready = ::poll(waits, 2, signals < 0 || !socket_open ? 100 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (socket_open && waits[0].revents != 0) {
            // Every message waiting, so that a burst of registrations costs one wake-up.
            for (;;) {
                char bytes[64];
                ssize_t const got = ::recv(keep, bytes, sizeof bytes, MSG_DONTWAIT);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && errno == EAGAIN) break;
                if (got <= 0) {
                    socket_open = false;  // the program's end closed; its exit follows
                    break;
                }
                if (bytes[0] == job_prefix_tag && got > 1 && got != static_cast<ssize_t>(sizeof(Message))) {
                    job.assign(bytes + 1, static_cast<std::size_t>(got) - 1);
                    continue;
                }
                Message message{};
                if (got != static_cast<ssize_t>(sizeof message)) continue;
                std::memcpy(&message, bytes, sizeof message);
                if (message.group <= 1) continue;
                if (message.tag == 'R') {
                    groups.push_back(message.group);
                } else if (message.tag == 'U') {
                    if (auto it = std::find(groups.begin(), groups.end(), message.group); it != groups.end())
                        groups.erase(it);
                }
            }
        }
        if (signals >= 0) {
            signalfd_siginfo info{};
            for (;;) {
                ssize_t const got = ::read(signals, &info, sizeof info);
                if (got < 0 && errno == EINTR) continue;
                if (got != static_cast<ssize_t>(sizeof info)) break;
                if (int const pass = passed_on(static_cast<int>(info.ssi_signo)); pass != 0) ::kill(program, pass);
            }
        }
        status = reap_ended(program);
    }

    // The program has ended: its jobs' members below us go; everything else stays.
    detail::MemberRules rules;
    rules.groups = groups;
    rules.job = job;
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

// The program's side: when the guardian is gone (killed, say), its end of the socket closes; the
// program then kills every member of its jobs, as the guardian would have, and ends.
void watch_guardian(int socket) {
    for (;;) {
        pollfd wait{socket, POLLIN | POLLRDHUP, 0};
        int const ready = ::poll(&wait, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;  // nothing to watch: the parent-death signal was never taken off
        // The guardian never writes: anything readable is its end.
        char byte = 0;
        ssize_t const got = ::recv(socket, &byte, sizeof byte, MSG_DONTWAIT | MSG_PEEK);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
    }
    detail::MemberRules rules;
    {
        std::lock_guard lock(g_groups_mutex);
        rules.groups = g_groups;
        rules.roots = g_groups;
    }
    rules.job = job_name_prefix();
    rules.job_is_prefix = true;
    // Orphans went to another reaper now that the guardian is gone: look for the marker anywhere.
    rules.marker_parent = 0;
    (void)detail::kill_members(rules);
    ::_exit(128 + SIGKILL);
}

void send_message(char tag, pid_t group) {
    int const socket = g_socket.load();
    if (socket < 0) return;
    Message const message{tag, static_cast<std::int32_t>(group)};
    while (::send(socket, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// How many threads this process runs, from /proc (0 when it cannot be read).
std::size_t thread_count() {
    DIR* const tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    std::size_t count = 0;
    while (dirent const* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

// The program's side once it runs below its guardian: the socket, its job names' prefix told, and
// the watch for the guardian's death.
pid_t run_below_guardian(int socket, pid_t guardian) {
    g_socket = socket;
    g_guardian = guardian;
    std::string const prefix = std::string(1, job_prefix_tag) + job_name_prefix();
    while (::send(socket, prefix.data(), prefix.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // With the watch running, the guardian's death first ends the program's jobs; only without one
    // does the program die at once with it.
    try {
        std::thread(watch_guardian, socket).detach();
        ::prctl(PR_SET_PDEATHSIG, 0);
    } catch (std::system_error const&) {
    }
    return guardian;
}

}  // namespace

void fork_guardian_early() {
    if (g_early_role != EarlyRole::None || g_early_failure != nullptr) return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
        g_early_failure = "socketpair";
        g_early_error = errno;
        return;
    }
    pid_t const guardian = ::getpid();
    pid_t const program = ::fork();
    if (program < 0) {
        g_early_failure = "fork";
        g_early_error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (program > 0) {
        // The launched process becomes the guardian here and never returns: it does not run the
        // libraries' initialisers nor main beside the program (they would double the start's
        // work and start the threads some of them start).
        ::close(fds[0]);
        guardian_main(fds[1], program, early_job_placeholder);
    }
    ::close(fds[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guardian) ::_exit(1);
    g_early_role = EarlyRole::Program;
    g_early_socket = fds[0];
    g_early_guardian = guardian;
}

std::expected<pid_t, SysError> start_guardian() {
    if (g_early_role == EarlyRole::Program) {
        if (g_started.exchange(true))
            return std::unexpected(SysError::from_code("start_guardian (already started)", EALREADY));
        return run_below_guardian(g_early_socket, g_early_guardian);
    }
    if (g_early_failure != nullptr) return std::unexpected(SysError::from_code(g_early_failure, g_early_error));
    if (spawner_started()) return std::unexpected(SysError::from_code("start_guardian (the spawner already runs)", EBUSY));
    if (thread_count() > 1)
        return std::unexpected(SysError::from_code("start_guardian (another thread runs)", EBUSY));
    if (g_started.exchange(true)) return std::unexpected(SysError::from_code("start_guardian (already started)", EALREADY));
    (void)job_name_prefix();  // made before the fork, so the guardian knows this run's jobs
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
        g_started = false;
        return std::unexpected(SysError::from_errno("socketpair"));
    }
    // Blocked before the fork, so that the guardian cannot miss the end of a program that ends at
    // once; the program takes the mask it had back.
    sigset_t const watched = watched_signals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &watched, &before);
    pid_t const guardian = ::getpid();
    pid_t const program = ::fork();
    if (program < 0) {
        SysError error = SysError::from_errno("fork");
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        g_started = false;
        return std::unexpected(std::move(error));
    }
    if (program > 0) {
        ::close(fds[0]);
        // Made before the fork, so it is the program's prefix too.
        guardian_main(fds[1], program, job_name_prefix());
    }
    // Here runs the program, the guardian's child; it does not outlive its guardian.
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::close(fds[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guardian) ::_exit(1);
    return run_below_guardian(fds[0], guardian);
}

void hold_guardian_signals() {
    sigset_t const watched = watched_signals();
    sigset_t before;
    if (::sigprocmask(SIG_BLOCK, &watched, &before) == 0 && !g_held.load()) {
        g_mask_before_hold = before;
        g_held = true;
    }
}

void release_guardian_signals() {
    if (g_held.exchange(false)) ::sigprocmask(SIG_SETMASK, &g_mask_before_hold, nullptr);
}

bool guardian_running() { return g_socket.load() >= 0; }

pid_t guardian_pid() { return g_guardian.load(); }

void guardian_register(pid_t group) {
    if (g_socket.load() < 0) return;
    {
        std::lock_guard lock(g_groups_mutex);
        g_groups.push_back(group);
    }
    send_message('R', group);
}

void guardian_unregister(pid_t group) {
    if (g_socket.load() < 0) return;
    {
        std::lock_guard lock(g_groups_mutex);
        if (auto it = std::find(g_groups.begin(), g_groups.end(), group); it != g_groups.end()) g_groups.erase(it);
    }
    send_message('U', group);
}

}  // namespace corvane::platform
