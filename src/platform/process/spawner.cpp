#include "platform/process/spawner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>


namespace corvane::platform {

namespace {

std::atomic<bool> g_spawner_started{false};

[[noreturn]] void fail_in_child(int error_fd, bool detached) {
    int const error = errno;
    // A short write to a pipe is atomic; the parent reads the whole report or nothing. A detached
    // program shares its pipe with the intermediate child that reports its id, in either order,
    // so its reports say which they are.
    if (detached) {
        int const report[2] = {detached_exec_failed, error};
        [[maybe_unused]] ssize_t written = ::write(error_fd, report, sizeof report);
    } else {
        [[maybe_unused]] ssize_t written = ::write(error_fd, &error, sizeof error);
    }
    ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(PreparedSpawn const& p);

[[noreturn]] void child_after_fork(PreparedSpawn const& p, pid_t parent) {
    if ((p.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail_in_child(p.error_fd, p.detached);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_in_child(p.error_fd, p.detached);
    // The parent may have died before the signal was armed; then it will never come.
    if (::getppid() != parent) ::_exit(127);
    exec_child(p);
}

// A detached start: this intermediate child leads a new session, forks the program and exits, so
// the program is nobody's child here (a subreaper or PID 1 adopts it) and nothing ties it to us.
// The program's id goes first on the error pipe (a negative errno when the fork failed).
[[noreturn]] void detached_after_fork(PreparedSpawn const& p) {
    int reported = 0;
    if (::setsid() < 0) {
        reported = -errno;
    } else {
        pid_t const pid = ::fork();
        if (pid == 0) exec_child(p);
        reported = pid < 0 ? -errno : pid;
    }
    int const report[2] = {detached_started, reported};
    [[maybe_unused]] ssize_t written = ::write(p.error_fd, report, sizeof report);
    ::_exit(0);
}

[[noreturn]] void exec_child(PreparedSpawn const& p) {
    // An ignored signal stays ignored across exec; the program ignores SIGPIPE (at least), and its
    // children must not. Handlers are reset by exec itself, so only ignored ones need work.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            ::sigemptyset(&default_action.sa_mask);
            ::sigaction(sig, &default_action, nullptr);
        }
    }
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    // Move the sources out of 0..2 first, so one dup2 never overwrites another's source.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::fcntl(p.std_fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) fail_in_child(p.error_fd, p.detached);
    }
    for (int i = 0; i < 3; ++i) {
        if (::dup2(moved[i], i) < 0) fail_in_child(p.error_fd, p.detached);  // dup2 clears close-on-exec on i
    }
    // Whatever other descriptors the program holds without close-on-exec, the child must not keep.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    if (p.working_folder != nullptr && ::chdir(p.working_folder) < 0) fail_in_child(p.error_fd, p.detached);
    ::execve(p.path, p.argv, p.envp);
    fail_in_child(p.error_fd, p.detached);
}

struct SpawnTask {
    PreparedSpawn const* prepared;
    std::promise<std::expected<pid_t, SysError>> result;
};

class Spawner {
public:
    Spawner() {
        // Never joined: the thread lives as long as the program (see spawner()).
        std::thread([this] { run(); }).detach();
    }

    std::expected<pid_t, SysError> fork_child(PreparedSpawn const& prepared) {
        SpawnTask task{&prepared, {}};
        auto future = task.result.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(&task);
        }
        m_ready.notify_one();
        return future.get();
    }

private:
    [[noreturn]] void run() {
        // Signals meant for the program go to its other threads, never to this one.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pid_t const self = ::getpid();
        for (;;) {
            SpawnTask* task = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [&] { return !m_queue.empty(); });
                task = m_queue.front();
                m_queue.pop_front();
            }
            PreparedSpawn const& p = *task->prepared;
            pid_t const pid = ::fork();
            if (pid == 0) {
                if (p.detached) detached_after_fork(p);
                child_after_fork(p, self);
            }
            if (pid < 0) {
                task->result.set_value(std::unexpected(SysError::from_errno("fork")));
                continue;
            }
            if (p.detached) {
                // The intermediate child exits at once; reap it here, where it was forked.
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            } else if (!p.new_session) {
                // Also set here, so the group exists before anyone can signal it, whichever runs first.
                ::setpgid(pid, pid);
            }
            for (int fd : p.close_after_fork) {
                if (fd >= 0) ::close(fd);
            }
            task->result.set_value(pid);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<SpawnTask*> m_queue;
};

Spawner& spawner() {
    // Never destroyed: the thread lives as long as the program, and its end is what kills the
    // children through PR_SET_PDEATHSIG.
    static Spawner* instance = [] {
        g_spawner_started = true;
        return new Spawner();
    }();
    return *instance;
}

}  // namespace

std::expected<pid_t, SysError> fork_on_spawner(PreparedSpawn const& prepared) {
    return spawner().fork_child(prepared);
}

bool spawner_started() { return g_spawner_started.load(); }

}  // namespace corvane::platform
