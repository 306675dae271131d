#pragma once
// The async runtime that runs the page's commands: a pool for blocking work
// and one-shot timers.
//
// The blocking pool grows on demand (up to a ceiling) instead of having a
// fixed size: a command may wait two minutes for an agent, and a fixed pool
// of a few threads would let a handful of such waits stall every other
// command. Threads, once started, stay for the runtime's life.
//
// The runtime's end waits for the jobs still running at most `blocking_end_limit`: their work is
// stopped by its owners first (a quit stops the supervisor, which kills the programs they run), so
// a job still running past that is one that will not end soon, and the program must not stay
// behind for it. Such jobs are left running, one line names them, and their threads keep only
// the pool's shared state alive.
//
// Timers run on one Asio io_context thread; their callbacks must be short
// (hand longer work to `spawn_blocking`).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

namespace corvane {

class Runtime {
public:
    using Job = std::move_only_function<void()>;

    // The most threads the blocking pool starts; later jobs queue until a
    // thread is free.
    static constexpr std::size_t default_max_blocking_threads = 512;
    // How long the runtime's end waits for the jobs still running.
    static constexpr std::chrono::milliseconds blocking_end_limit{1500};

    Runtime();
    explicit Runtime(std::size_t max_blocking_threads,
                     std::chrono::milliseconds end_limit = blocking_end_limit);
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs `job` on a thread of the blocking pool and returns at once. A job
    // that throws is caught, so the thread survives; callers that must
    // answer someone catch inside their job. Jobs still queued when the
    // runtime ends are destroyed without running. `what` names the job in the line written when
    // the runtime's end leaves it running.
    void spawn_blocking(Job job, std::string_view what = "blocking job");

    // A one-shot timer. Dropping the handle does not cancel it; `cancel`
    // does, unless the callback already started.
    class Timer {
    public:
        Timer() = default;
        void cancel();

    private:
        friend class Runtime;
        struct State;
        explicit Timer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    // Calls `callback` on the timer thread once `delay` has passed.
    Timer after(std::chrono::steady_clock::duration delay, Job callback);

    // How many pool threads exist now, and how many jobs wait for one (for tests).
    [[nodiscard]] std::size_t blocking_threads() const;
    [[nodiscard]] std::size_t queued_jobs() const;

private:
    struct Pool;
    static void worker_loop(std::shared_ptr<Pool> const& pool);

    std::size_t const m_max_blocking_threads;
    std::chrono::milliseconds const m_end_limit;
    // Shared with the pool's threads, so one left running past the end never reads freed memory.
    std::shared_ptr<Pool> m_pool;
    std::vector<std::thread> m_workers;  // touched only under the pool's mutex

    std::unique_ptr<asio::io_context> m_io;
    std::thread m_timer_thread;
};

}  // namespace corvane
