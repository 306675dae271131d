#include "util/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "util/log_lines.hpp"

namespace corvane {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

void run_guarded(Runtime::Job& job, char const* what) noexcept {
    try {
        job();
    } catch (std::exception const& e) {
        log_line(fmt::format("corvane sessions: a {} ended with an error: {}", what, e.what()));
    } catch (...) {
        log_line(fmt::format("corvane sessions: a {} ended with an error", what));
    }
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

// A thread's scheduling policy, kept to give it back to another thread.
struct Scheduling {
    int policy = SCHED_OTHER;
    sched_param param{};
};

Scheduling own_scheduling() {
    Scheduling s;
    if (::pthread_getschedparam(::pthread_self(), &s.policy, &s.param) != 0) s = Scheduling{};
    return s;
}

// The keeper and the waker run as batch threads where the system has them: a thread woken by the
// caller of `spawn_blocking` (the window's main thread) would otherwise take the caller's
// processor on a busy machine until it blocks (the keeper's next step is a thread start, which is
// slow there; measured: hand-overs of 2–8 ms against 0.02–0.07 ms). A woken batch thread waits
// for the next tick instead. Nothing to do where there is no such policy.
void become_batch() {
#ifdef SCHED_BATCH
    sched_param param{};
    param.sched_priority = 0;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
#endif
}

}  // namespace

struct Runtime::Timer::State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
};

// Everything under `mutex` is a few pointer and counter updates: no allocation, no freeing, no
// thread start, no line written.
struct Runtime::Pool {
    // A job on its way; made and destroyed outside the lock, linked into the queue under it.
    struct Queued {
        Job job;
        std::string what;
        Queued* next = nullptr;
    };
    // A pool thread's own record, on its stack, linked while the thread is in its loop: what it
    // runs, for the line about jobs left running.
    struct Worker {
        std::string what;  // the name of the job it runs or ran last (swapped in, so never freed under the lock)
        bool busy = false;
        Worker* prev = nullptr;
        Worker* next = nullptr;
    };

    ~Pool() { delete_all(take_queue()); }

    void push(Queued* queued) {
        if (tail != nullptr) {
            tail->next = queued;
        } else {
            head = queued;
        }
        tail = queued;
        ++queued_count;
    }
    Queued* pop() {
        Queued* front = head;
        head = front->next;
        if (head == nullptr) tail = nullptr;
        front->next = nullptr;
        --queued_count;
        return front;
    }
    // The whole queue, in order; the caller destroys it outside the lock.
    Queued* take_queue() {
        Queued* all = head;
        head = tail = nullptr;
        queued_count = 0;
        return all;
    }
    static void delete_all(Queued* list) {
        while (list != nullptr) delete std::exchange(list, list->next);
    }
    void link(Worker& worker) {
        worker.next = workers;
        if (workers != nullptr) workers->prev = &worker;
        workers = &worker;
    }
    void unlink(Worker& worker) {
        if (worker.prev != nullptr) worker.prev->next = worker.next;
        else workers = worker.next;
        if (worker.next != nullptr) worker.next->prev = worker.prev;
    }
    // The waker: wakes idle pool threads for the caller of `spawn_blocking`, which only ever wakes
    // this batch thread (see `become_batch`): a pool thread it woke itself would take its
    // processor.
    void relay_wakes() {
        become_batch();
        std::unique_lock lock(mutex);
        for (;;) {
            relay.wait(lock, [&] { return stopping || relay_asked; });
            if (stopping) return;
            relay_asked = false;
            int const woken = claim_wakes();
            lock.unlock();
            for (int i = 0; i < woken; ++i) wake.notify_one();
            lock.lock();
        }
    }
    // Jobs still wait that no wake is on its way for: up to two more idle threads to wake, so a
    // burst reaches every idle thread in a few rounds of wake-ups. Counted as sent.
    int claim_wakes() {
        int woken = 0;
        for (; woken < 2 && queued_count > wakes && idle > wakes; ++woken) ++wakes;
        return woken;
    }
    // Whether a job waits that no idle or starting thread will take, and the ceiling allows one more.
    [[nodiscard]] bool wants_thread(std::size_t max_threads) const {
        return queued_count > idle + starting && threads < max_threads;
    }

    std::mutex mutex;
    std::condition_variable wake;   // a job was queued, or the end began
    std::condition_variable grow;   // the keeper has a thread to start, or the end began
    std::condition_variable relay;  // the waker has a thread to wake, or the end began
    std::condition_variable ended;  // a thread left its loop
    Queued* head = nullptr;
    Queued* tail = nullptr;
    std::size_t queued_count = 0;
    std::size_t idle = 0;
    std::size_t wakes = 0;     // wakes sent to idle threads that have not landed yet
    std::size_t starting = 0;  // threads asked for that have not reached their loop yet
    std::size_t threads = 0;   // threads that exist or are being started
    std::size_t alive = 0;     // threads that have not left their loop (or are being started)
    bool grow_asked = false;
    bool relay_asked = false;
    bool stopping = false;
    Worker* workers = nullptr;
    std::thread waker;  // joined by the runtime's end
    // What the pool's threads run with: the runtime's maker's policy, not the keeper's.
    Scheduling scheduling;
};

Runtime::Runtime() : Runtime(default_max_blocking_threads) {}

Runtime::Runtime(std::size_t max_blocking_threads, std::chrono::milliseconds end_limit, ThreadStarter start_thread)
    : m_max_blocking_threads(max_blocking_threads == 0 ? 1 : max_blocking_threads),
      m_end_limit(end_limit),
      m_start_thread(start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread)),
      m_pool(std::make_shared<Pool>()),
      m_io(std::make_unique<asio::io_context>(1)) {
    m_pool->scheduling = own_scheduling();
    m_keeper = std::thread([this] { keep_pool(); });
    try {
        m_pool->waker = std::thread([pool = m_pool.get()] { pool->relay_wakes(); });
        m_timer_thread = std::thread([io = m_io.get()] {
            WorkGuard guard(io->get_executor());
            io->run();
        });
    } catch (...) {
        {
            std::lock_guard lock(m_pool->mutex);
            m_pool->stopping = true;
        }
        m_pool->grow.notify_all();
        m_pool->relay.notify_all();
        m_keeper.join();
        if (m_pool->waker.joinable()) m_pool->waker.join();
        throw;
    }
}

Runtime::~Runtime() {
    Pool::Queued* dropped = nullptr;
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->stopping = true;
        dropped = m_pool->take_queue();
    }
    m_pool->wake.notify_all();
    m_pool->grow.notify_all();
    m_pool->relay.notify_all();
    // Dropped jobs may answer someone from their destructors: not under the lock.
    Pool::delete_all(dropped);
    // The keeper starts no thread once the end began; one it is starting leaves its loop at once.
    m_keeper.join();
    m_pool->waker.join();
    std::vector<std::string> left;
    {
        std::unique_lock lock(m_pool->mutex);
        if (!m_pool->ended.wait_for(lock, m_end_limit, [&] { return m_pool->alive == 0; }))
            for (auto const* worker = m_pool->workers; worker != nullptr; worker = worker->next)
                if (worker->busy) left.push_back(worker->what);
    }
    if (left.empty()) {
        for (auto& worker : m_workers) worker.join();
    } else {
        log_line(fmt::format("corvane sessions: {} blocking job(s) did not end within {} ms and are left running: {}",
                             left.size(), m_end_limit.count(), fmt::join(left, ", ")));
        for (auto& worker : m_workers) worker.detach();
    }
    m_io->stop();
    m_timer_thread.join();
}

void Runtime::spawn_blocking(Job job, std::string_view what) {
    // Made before the lock: the lock only links it.
    auto queued = std::make_unique<Pool::Queued>(Pool::Queued{std::move(job), std::string(what)});
    bool ask_keeper = false;
    bool wake_one = false;
    {
        std::lock_guard lock(m_pool->mutex);
        if (m_pool->stopping) return;  // `queued` is destroyed here, after the unlock, on the caller's thread
        m_pool->push(queued.release());
        // The waker wakes an idle thread, and the threads it wakes wake the others; one ask at
        // most in flight from here. A signal sent while earlier ones have not landed can wait in
        // the condition variable for their threads to run, which on a busy machine takes
        // milliseconds.
        wake_one = m_pool->wakes == 0 && m_pool->idle > 0 && !m_pool->relay_asked;
        if (wake_one) m_pool->relay_asked = true;
        if (m_pool->wants_thread(m_max_blocking_threads) && !m_pool->grow_asked) {
            m_pool->grow_asked = true;
            ask_keeper = true;
        }
    }
    if (wake_one) m_pool->relay.notify_one();
    if (ask_keeper) m_pool->grow.notify_one();
}

// The keeper: starts a pool thread while a job waits that no idle or starting thread will take.
// Thread starts happen here, outside the lock, so neither a caller of `spawn_blocking` nor a pool
// thread ever waits for one.
void Runtime::keep_pool() {
    become_batch();
    auto& pool = *m_pool;
    std::unique_lock lock(pool.mutex);
    for (;;) {
        pool.grow.wait(lock, [&] { return pool.stopping || pool.grow_asked; });
        if (pool.stopping) return;
        pool.grow_asked = false;
        while (!pool.stopping && pool.wants_thread(m_max_blocking_threads)) {
            ++pool.threads;
            ++pool.starting;
            ++pool.alive;
            lock.unlock();
            std::string failure;
            try {
                if (m_workers.size() == m_workers.capacity())
                    m_workers.reserve(std::max<std::size_t>(16, 2 * m_workers.size()));
                // Room made first: the push cannot throw once the thread runs.
                m_workers.push_back(m_start_thread([pool = m_pool] { worker_loop(pool); }));
            } catch (std::exception const& e) {
                failure = e.what();
                if (failure.empty()) failure = "unknown error";
            }
            if (failure.empty()) {
                lock.lock();
                continue;
            }
            log_line(fmt::format("corvane sessions: no thread for blocking work: {}", failure));
            lock.lock();
            --pool.threads;
            --pool.starting;
            --pool.alive;
            pool.ended.notify_all();
            // With no thread at all, none will ever take the queued jobs: drop them (outside the
            // lock) so they can answer. Otherwise a busy thread takes them once free. The next
            // job handed over asks again.
            if (pool.threads == 0) {
                Pool::Queued* dropped = pool.take_queue();
                lock.unlock();
                Pool::delete_all(dropped);
                lock.lock();
            }
            break;
        }
    }
}

void Runtime::worker_loop(std::shared_ptr<Pool> const& pool) {
    // Started by the keeper, whose policy it inherits.
    (void)::pthread_setschedparam(::pthread_self(), pool->scheduling.policy, &pool->scheduling.param);
    Pool::Worker self;
    std::unique_lock lock(pool->mutex);
    --pool->starting;
    pool->link(self);
    for (;;) {
        if (pool->head == nullptr && !pool->stopping) {
            ++pool->idle;
            while (pool->head == nullptr && !pool->stopping) {
                pool->wake.wait(lock);
                // A wake landed (or this thread woke on its own and stands in for one).
                if (pool->wakes > 0) --pool->wakes;
            }
            --pool->idle;
        }
        if (pool->stopping) break;
        Pool::Queued* const queued = pool->pop();
        self.what.swap(queued->what);
        self.busy = true;
        int const woken = pool->claim_wakes();
        lock.unlock();
        for (int i = 0; i < woken; ++i) pool->wake.notify_one();
        Job job = std::move(queued->job);
        delete queued;
        run_guarded(job, "blocking job");
        job = nullptr;  // release what the job owns before waiting again
        lock.lock();
        self.busy = false;
    }
    pool->unlink(self);
    --pool->alive;
    pool->ended.notify_all();
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(m_pool->mutex);
    return m_pool->threads;
}

std::size_t Runtime::queued_jobs() const {
    std::lock_guard lock(m_pool->mutex);
    return m_pool->queued_count;
}

Runtime::Timer Runtime::after(std::chrono::steady_clock::duration delay, Job callback) {
    auto state = std::make_shared<Timer::State>(*m_io);
    state->timer.expires_after(delay);
    // The timer is touched only on the timer thread: arm it there.
    asio::post(*m_io, [state, callback = std::move(callback)]() mutable {
        state->timer.async_wait([state, callback = std::move(callback)](std::error_code ec) mutable {
            if (ec) return;
            run_guarded(callback, "timer");
        });
    });
    return Timer(std::move(state));
}

void Runtime::Timer::cancel() {
    if (!m_state) return;
    auto& io = static_cast<asio::io_context&>(m_state->timer.get_executor().context());
    asio::post(io, [state = m_state] { state->timer.cancel(); });
}

}  // namespace corvane
