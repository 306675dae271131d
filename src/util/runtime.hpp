#pragma once
// The async runtime that runs the page's commands: a pool for blocking work
// and one-shot timers.
//
// The blocking pool grows on demand (up to a ceiling) instead of having a
// fixed size: a command may wait two minutes for an agent, and a fixed pool
// of a few threads would let a handful of such waits stall every other
// command. Threads, once started, stay for the runtime's life.
//
// Handing a job over takes no lock: the job's queue entry is made and pushed onto
// an inbox with one atomic exchange, and a thread of the pool's own (the waker)
// moves it into the queue and wakes an idle pool thread for it; the pool's
// threads are started by another (the keeper), never by the caller. The caller
// is the window's main thread: under load starting a thread waits on the
// process's address-space lock (measured: up to 155 ms in `pthread_create`), a
// pool thread preempted while it holds the queue lock would hold up whoever waits
// for that lock, and a thread the caller wakes can take its processor until that
// thread blocks. Jobs start in the order they were handed over.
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
    // Starts one pool thread running `body`; throws `std::system_error` when no thread can be
    // made. The default starts a `std::thread`; a test passes one that is slow or fails.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // The most threads the blocking pool starts; later jobs queue until a
    // thread is free.
    static constexpr std::size_t default_max_blocking_threads = 512;
    // How long the runtime's end waits for the jobs still running.
    static constexpr std::chrono::milliseconds blocking_end_limit{1500};

    Runtime();
    explicit Runtime(std::size_t max_blocking_threads,
                     std::chrono::milliseconds end_limit = blocking_end_limit,
                     ThreadStarter start_thread = {});
    ~Runtime();

    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Runs `job` on a thread of the blocking pool and returns at once: it
    // never waits for a thread to be started. A job that throws is caught, so
    // the thread survives; callers that must answer someone catch inside
    // their job. Jobs still queued when the runtime ends, handed over after
    // its end began, or left when no pool thread can be made at all are
    // destroyed without running (those handed over late on the caller's
    // thread, the others on a thread of the pool). `what` names the job in
    // the line written when the runtime's end leaves it running.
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

    // How many pool threads exist or are being started now, and how many jobs wait for one (for
    // tests).
    [[nodiscard]] std::size_t blocking_threads() const;
    [[nodiscard]] std::size_t queued_jobs() const;

private:
    struct Pool;
    static void worker_loop(std::shared_ptr<Pool> const& pool);
    void keep_pool();

    std::chrono::milliseconds const m_end_limit;
    ThreadStarter const m_start_thread;
    // Shared with the pool's threads, so one left running past the end never reads freed memory.
    std::shared_ptr<Pool> m_pool;
    std::vector<std::thread> m_workers;  // touched only by the keeper, and by the end once it is joined
    std::thread m_keeper;                 // starts the pool's threads

    std::unique_ptr<asio::io_context> m_io;
    std::thread m_timer_thread;
};

}  // namespace corvane
