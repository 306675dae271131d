#include "platform/process/spawner.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// The child runs on a stack the sanitizers do not know, and never returns from its frames (it
// execs or exits): instrumented code there would leave poisoned stack behind for the next child
// and call the sanitizers' runtime on borrowed memory. Its code stays uninstrumented.
#define CORVANE_CHILD_CODE __attribute__((noinline, no_sanitize_address, no_sanitize_undefined))

namespace corvane::platform {

namespace {

std::atomic<bool> g_spawner_started{false};

// What a child tells the spawner, written into the memory they share before the child execs or
// exits; the spawner reads it once clone() returns (CLONE_VFORK: not before).
struct ChildReport {
    int failed_errno = 0;   // the child failed before its program ran
    pid_t program = 0;      // detached: the program's id, or -errno when it could not be started
    int program_errno = 0;  // detached: the program failed before it ran
};

struct ChildArgs {
    PreparedSpawn const* prepared = nullptr;
    pid_t parent = 0;
    ChildReport* report = nullptr;
    void* program_stack = nullptr;  // detached: the top of the stack the program starts on
};

// A small stack for children, made once and reused: only one child runs on it at a time (the
// spawner waits for each), with a page below it that faults instead of overrunning.
class ChildStack {
public:
    static constexpr std::size_t size = 64 * 1024;

    ChildStack() {
        std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* const mapped = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) return;
        (void)::mprotect(mapped, page, PROT_NONE);
        m_top = static_cast<std::byte*>(mapped) + page + size;
    }
    ChildStack(ChildStack const&) = delete;
    ChildStack& operator=(ChildStack const&) = delete;

    // The stack grows down: its start is the end of the mapping.
    [[nodiscard]] void* top() const { return m_top; }

private:
    std::byte* m_top = nullptr;
};

#if defined(__SANITIZE_THREAD__)
// Starts `child` and returns once it has exec'd or exited, what it reported in `*args.report`.
// ThreadSanitizer's state is corrupted by a child running in the program's memory: fork instead.
CORVANE_CHILD_CODE pid_t start_child(int (*child)(void*), void* /*stack*/, ChildArgs& args) {
    // The child reports into a shared page; its end of the pipe closes at its exec or exit.
    void* const page = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return -1;
    int done[2];
    if (::pipe2(done, O_CLOEXEC) < 0) {
        int const error = errno;
        ::munmap(page, sizeof(ChildReport));
        errno = error;
        return -1;
    }
    ChildReport* const own = args.report;
    args.report = new (page) ChildReport{};
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(done[0]);
        ::_exit(child(&args));  // the child execs or exits: never returns
    }
    int const error = errno;
    ::close(done[1]);
    char byte;
    while (pid > 0 && ::read(done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(done[0]);
    *own = *args.report;
    args.report = own;
    ::munmap(page, sizeof(ChildReport));
    errno = error;
    return pid;
}
#else
// Starts `child` on `stack` in the program's memory; returns once it has exec'd or exited.
CORVANE_CHILD_CODE pid_t start_child(int (*child)(void*), void* stack, ChildArgs& args) {
    return ::clone(child, stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
}
#endif

CORVANE_CHILD_CODE [[noreturn]] void fail_in_child(ChildReport* report) {
    report->failed_errno = errno;
    ::_exit(127);
}

// Runs in the child, in the program's memory: async-signal-safe calls only, nothing allocated.
CORVANE_CHILD_CODE [[noreturn]] void exec_program(PreparedSpawn const& p, ChildReport* report) {
    // Every disposition back to the default: an ignored signal stays ignored across exec (the
    // program ignores SIGPIPE, and its children must not), and a handler of the program must never
    // run here, on memory the program is using. The spawner blocks every signal, so none has
    // arrived since the clone; the mask is emptied last, just before the exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &default_action, nullptr);  // refused for the C library's own: harmless
    }

    // Move the sources out of 0..2 first, so one dup2 never overwrites another's source.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = ::fcntl(p.std_fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved[i] < 0) fail_in_child(report);
    }
    for (int i = 0; i < 3; ++i) {
        if (::dup2(moved[i], i) < 0) fail_in_child(report);  // dup2 clears close-on-exec on i
    }
    // Whatever other descriptors the program holds without close-on-exec, the child must not keep.
    // The child has its own copy of the descriptor table (no CLONE_FILES).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    if (p.working_folder != nullptr && ::chdir(p.working_folder) < 0) fail_in_child(report);
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(p.path, p.argv, p.envp);
    fail_in_child(report);
}

// A child of the spawner thread: its own group (or session) and the parent-death signal.
CORVANE_CHILD_CODE int child_main(void* raw) {
    auto const& args = *static_cast<ChildArgs*>(raw);
    PreparedSpawn const& p = *args.prepared;
    if ((p.new_session ? ::setsid() : ::setpgid(0, 0)) < 0) fail_in_child(args.report);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) fail_in_child(args.report);
    // The program may have died before the signal was armed; then it will never come.
    if (::getppid() != args.parent) ::_exit(127);
    exec_program(p, args.report);
}

CORVANE_CHILD_CODE int detached_program_main(void* raw) {
    auto const& args = *static_cast<ChildArgs*>(raw);
    exec_program(*args.prepared, args.report);
}

// A detached start: this intermediate child leads a new session, starts the program (again
// without copying anything) and exits, so the program is nobody's child here (a subreaper or
// PID 1 adopts it) and nothing ties it to us.
CORVANE_CHILD_CODE int detached_main(void* raw) {
    auto& args = *static_cast<ChildArgs*>(raw);
    if (::setsid() < 0) {
        args.report->program = -errno;
        ::_exit(0);
    }
    // The program reports into its own record on this stack; copied out once it has exec'd or
    // failed (this child waits for it).
    struct ProgramArgs {
        ChildArgs args;
        ChildReport report;
    } program{args, {}};
    program.args.report = &program.report;
    pid_t const pid = start_child(detached_program_main, args.program_stack, program.args);
    args.report->program = pid < 0 ? -errno : pid;
    args.report->program_errno = program.report.failed_errno;
    ::_exit(0);
}

struct SpawnTask {
    PreparedSpawn const* prepared;
    std::promise<std::expected<StartedChild, SysError>> result;
};

class Spawner {
public:
    // A child holds its thread until it has exec'd (CLONE_VFORK), which takes milliseconds once
    // the machine is busy: a thread is added whenever a start finds every thread taken, up to this
    // many, so that calls running tools at once never queue behind each other's starts (with a
    // fixed eight, 200 page calls running git took 1.7 times as long as the same commands run
    // directly on a busy machine). Threads are never ended: a child's parent-death signal is tied
    // to the thread that started it.
    static constexpr std::size_t most_threads = 64;

    std::expected<StartedChild, SysError> start(PreparedSpawn const& prepared) {
        SpawnTask task{&prepared, {}};
        auto future = task.result.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(&task);
            if (m_queue.size() > m_waiting && m_threads < most_threads) {
                try {
                    // Never joined: the threads live as long as the program (see spawner()).
                    std::thread([this] { run(); }).detach();
                    ++m_threads;
                } catch (std::system_error const& e) {
                    if (m_threads == 0) {
                        // Nobody would ever take the task.
                        m_queue.pop_back();
                        return std::unexpected(SysError::from_code("start of a spawner thread", e.code().value()));
                    }
                }
            }
        }
        m_ready.notify_one();
        return future.get();
    }

private:
    [[noreturn]] void run() {
        // Signals meant for the program go to its other threads, never to this one, nor to a
        // child before it has reset its dispositions.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        ChildStack const child_stack;
        ChildStack const program_stack;  // a detached start's program, beside its intermediate
        pid_t const self = ::getpid();
        for (;;) {
            SpawnTask* task = nullptr;
            {
                std::unique_lock lock(m_mutex);
                ++m_waiting;
                m_ready.wait(lock, [&] { return !m_queue.empty(); });
                --m_waiting;
                task = m_queue.front();
                m_queue.pop_front();
            }
            if (child_stack.top() == nullptr || program_stack.top() == nullptr) {
                task->result.set_value(std::unexpected(SysError::from_code("mmap of the child stack", ENOMEM)));
                continue;
            }
            task->result.set_value(start_one(*task->prepared, self, child_stack.top(), program_stack.top()));
        }
    }

    static std::expected<StartedChild, SysError> start_one(PreparedSpawn const& p, pid_t self, void* stack,
                                                           void* program_stack) {
        ChildReport report;
        ChildArgs args{&p, self, &report, program_stack};
        pid_t const pid = start_child(p.detached ? detached_main : child_main, stack, args);
        if (pid < 0) return std::unexpected(SysError::from_errno("clone"));
        if (p.detached) {
            // The intermediate child has exited by now; reap it here, where it was started.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (report.program <= 0) return std::unexpected(SysError::from_code("clone", -report.program));
            return StartedChild{report.program, report.program_errno};
        }
        if (report.failed_errno != 0) {
            // Ended before its program ran; nothing of it is left to kill.
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            return StartedChild{pid, report.failed_errno};
        }
        return StartedChild{pid, 0};
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<SpawnTask*> m_queue;  // starts no thread has taken yet
    std::size_t m_threads = 0;
    std::size_t m_waiting = 0;  // threads waiting for a start
};

Spawner& spawner() {
    // Never destroyed: its threads live as long as the program, and their end is what kills the
    // children through PR_SET_PDEATHSIG.
    static Spawner* instance = [] {
        g_spawner_started = true;
        return new Spawner();
    }();
    return *instance;
}

}  // namespace

std::expected<StartedChild, SysError> start_on_spawner(PreparedSpawn const& prepared) {
    return spawner().start(prepared);
}

bool spawner_started() { return g_spawner_started.load(); }

}  // namespace corvane::platform
