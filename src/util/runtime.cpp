#include "util/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

    ~Pool() {
        delete_all(take_queue());
        Queued* const left = inbox.exchange(nullptr);
        if (left != &closed_mark) delete_all(left);
    }

    // Links the run `first` … `last` (`count` entries) behind the queue's tail.
    void push(Queued* first, Queued* last, std::size_t count) {
        if (tail != nullptr) {
            tail->next = first;
        } else {
            head = first;
        }
        tail = last;
        queued_count += count;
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
    // The waker: moves what callers of `spawn_blocking` handed over into the queue and wakes idle
    // pool threads for them. The caller only pushes onto the inbox and, when it was empty, bumps
    // `inbox_signal`: it never takes the pool's lock, which a pool thread preempted on a busy
    // machine may hold, and never wakes a pool thread itself (see `become_batch`): a thread it
    // woke would take its processor.
    void relay_wakes() {
        become_batch();
        for (;;) {
            auto const seen = inbox_signal.load(std::memory_order_acquire);
            Taken taken;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                taken = take_inbox();
            }
            act_on(taken);
            if (!taken.any) inbox_signal.wait(seen, std::memory_order_acquire);
        }
    }
    // What moving the inbox into the queue calls for, done after the lock is let go.
    struct Taken {
        bool any = false;
        int wakes = 0;
        bool grow = false;
    };
    // Moves the inbox, oldest first, to the end of the queue. Under `mutex`, before the end began
    // (so the inbox never holds the closed mark here).
    Taken take_inbox() {
        Taken taken;
        Queued* newest = inbox.exchange(nullptr, std::memory_order_acquire);
        if (newest == nullptr) return taken;
        // Turned around in place, then linked behind the queue's tail as one run.
        Queued* const last = newest;
        Queued* oldest = nullptr;
        std::size_t count = 0;
        while (newest != nullptr) {
            Queued* const next = newest->next;
            newest->next = oldest;
            oldest = newest;
            newest = next;
            ++count;
        }
        push(oldest, last, count);
        inbox_count.fetch_sub(count, std::memory_order_relaxed);
        taken.any = true;
        taken.wakes = claim_wakes();
        if (wants_thread() && !grow_asked) {
            grow_asked = true;
            taken.grow = true;
        }
        return taken;
    }
    void act_on(Taken const& taken) {
        for (int i = 0; i < taken.wakes; ++i) wake.notify_one();
        if (taken.grow) grow.notify_one();
    }
    // Pushes a job onto the inbox; false (nothing pushed) once the end began.
    bool hand_over(Queued* queued) {
        inbox_count.fetch_add(1, std::memory_order_relaxed);
        Queued* newest = inbox.load(std::memory_order_relaxed);
        do {
            if (newest == &closed_mark) {
                inbox_count.fetch_sub(1, std::memory_order_relaxed);
                return false;
            }
            queued->next = newest;
        } while (!inbox.compare_exchange_weak(newest, queued, std::memory_order_release, std::memory_order_relaxed));
        if (newest == nullptr) {
            inbox_signal.fetch_add(1, std::memory_order_release);
            inbox_signal.notify_one();
        }
        return true;
    }
    // Closes the inbox to later hand-overs and gives back what it held; the waker is woken by
    // `wake_waker`. Under `mutex`, once `stopping`.
    Queued* close_inbox() {
        Queued* const left = inbox.exchange(&closed_mark, std::memory_order_acquire);
        inbox_count.store(0, std::memory_order_relaxed);
        return left == &closed_mark ? nullptr : left;
    }
    void wake_waker() {
        inbox_signal.fetch_add(1, std::memory_order_release);
        inbox_signal.notify_all();
    }
    // Jobs still wait that no wake is on its way for: up to two more idle threads to wake, so a
    // burst reaches every idle thread in a few rounds of wake-ups. Counted as sent.
    int claim_wakes() {
        int woken = 0;
        for (; woken < 2 && queued_count > wakes && idle > wakes; ++woken) ++wakes;
        return woken;
    }
    // Whether a job waits that no idle or starting thread will take, and the ceiling allows one more.
    [[nodiscard]] bool wants_thread() const { return queued_count > idle + starting && threads < max_threads; }

    std::mutex mutex;
    std::condition_variable wake;   // a job was queued, or the end began
    std::condition_variable grow;   // the keeper has a thread to start, or the end began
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
    bool stopping = false;
    Worker* workers = nullptr;
    std::thread waker;  // joined by the runtime's end
    // What the pool's threads run with: the runtime's maker's policy, not the keeper's.
    Scheduling scheduling;
    std::size_t max_threads = 1;

    // Jobs handed over and not yet in the queue, newest first; the closed mark once the end began.
    // Touched without `mutex` by the callers of `spawn_blocking`.
    std::atomic<Queued*> inbox{nullptr};
    std::atomic<std::size_t> inbox_count{0};
    std::atomic<std::uint32_t> inbox_signal{0};  // bumped when the inbox stops being empty, and at the end
    static Queued closed_mark;
};

Runtime::Pool::Queued Runtime::Pool::closed_mark;

Runtime::Runtime() : Runtime(default_max_blocking_threads) {}

Runtime::Runtime(std::size_t max_blocking_threads, std::chrono::milliseconds end_limit, ThreadStarter start_thread)
    : m_end_limit(end_limit),
      m_start_thread(start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread)),
      m_pool(std::make_shared<Pool>()),
      m_io(std::make_unique<asio::io_context>(1)) {
    m_pool->scheduling = own_scheduling();
    m_pool->max_threads = max_blocking_threads == 0 ? 1 : max_blocking_threads;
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
        m_pool->wake_waker();
        m_keeper.join();
        if (m_pool->waker.joinable()) m_pool->waker.join();
        throw;
    }
}

Runtime::~Runtime() {
    Pool::Queued* dropped = nullptr;
    Pool::Queued* not_queued = nullptr;
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->stopping = true;
        dropped = m_pool->take_queue();
        not_queued = m_pool->close_inbox();
    }
    m_pool->wake.notify_all();
    m_pool->grow.notify_all();
    m_pool->wake_waker();
    // Dropped jobs may answer someone from their destructors: not under the lock.
    Pool::delete_all(dropped);
    Pool::delete_all(not_queued);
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
    // Made here, linked onto the inbox with one exchange: no lock a pool thread may hold.
    auto queued = std::make_unique<Pool::Queued>(Pool::Queued{std::move(job), std::string(what)});
    if (m_pool->hand_over(queued.get())) (void)queued.release();
    // Otherwise the end began: `queued` is destroyed here, on the caller's thread.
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
        while (!pool.stopping && pool.wants_thread()) {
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
        // What was handed over since the waker last looked: taken here too, so a thread that ends
        // a job goes on with the next one without waiting for the waker to run.
        Pool::Taken taken;
        if (!pool->stopping) taken = pool->take_inbox();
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
        taken.wakes += pool->claim_wakes();
        lock.unlock();
        pool->act_on(taken);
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
    // Those still in the inbox wait too; the count is moved with them under the lock.
    return m_pool->queued_count + m_pool->inbox_count.load(std::memory_order_relaxed);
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
