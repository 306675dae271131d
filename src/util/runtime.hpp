#pragma once
// The async runtime that runs the page's commands: a pool for blocking work
// and one-shot timers.
//
// The blocking pool grows on demand (up to a ceiling) instead of having a
// fixed size: a command may wait two minutes for an agent, and a fixed pool
// of a few threads would let a handful of such waits stall every other
// command. Threads, once started, stay for the runtime's life.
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

    Runtime();
    explicit Runtime(std::size_t max_blocking_threads);
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs `job` on a thread of the blocking pool and returns at once. A job
    // that throws is caught, so the thread survives; callers that must
    // answer someone catch inside their job. Jobs still queued when the
    // runtime ends are destroyed without running.
    void spawn_blocking(Job job);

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
    void worker_loop();

    std::size_t const m_max_blocking_threads;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::vector<std::thread> m_workers;
    std::size_t m_idle = 0;
    bool m_stopping = false;

    std::unique_ptr<asio::io_context> m_io;
    std::thread m_timer_thread;
};

}  // namespace corvane
