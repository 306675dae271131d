#include "util/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <exception>
#include <system_error>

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

}  // namespace

struct Runtime::Timer::State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
};

struct Runtime::Pool {
    struct Queued {
        Job job;
        std::string what;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;  // a thread left its loop
    std::deque<Queued> queue;
    std::size_t idle = 0;
    std::size_t alive = 0;  // threads that have not left their loop
    bool stopping = false;
    // What each busy thread runs, for the line about jobs left running.
    std::map<std::uint64_t, std::string> running;
    std::uint64_t next_job = 0;
};

Runtime::Runtime() : Runtime(default_max_blocking_threads) {}

Runtime::Runtime(std::size_t max_blocking_threads, std::chrono::milliseconds end_limit)
    : m_max_blocking_threads(max_blocking_threads == 0 ? 1 : max_blocking_threads),
      m_end_limit(end_limit),
      m_pool(std::make_shared<Pool>()),
      m_io(std::make_unique<asio::io_context>(1)) {
    m_timer_thread = std::thread([io = m_io.get()] {
        WorkGuard guard(io->get_executor());
        io->run();
    });
}

Runtime::~Runtime() {
    std::deque<Pool::Queued> dropped;
    {
        std::lock_guard lock(m_pool->mutex);
        m_pool->stopping = true;
        dropped.swap(m_pool->queue);
    }
    m_pool->wake.notify_all();
    // Dropped jobs may answer someone from their destructors: not under the lock.
    dropped.clear();
    std::vector<std::string> left;
    {
        std::unique_lock lock(m_pool->mutex);
        if (!m_pool->ended.wait_for(lock, m_end_limit, [&] { return m_pool->alive == 0; }))
            for (auto const& [serial, what] : m_pool->running) left.push_back(what);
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
    std::unique_lock lock(m_pool->mutex);
    if (m_pool->stopping) return;
    m_pool->queue.push_back(Pool::Queued{std::move(job), std::string(what)});
    if (m_pool->queue.size() > m_pool->idle && m_workers.size() < m_max_blocking_threads) {
        try {
            ++m_pool->alive;
            m_workers.emplace_back([pool = m_pool] { worker_loop(pool); });
            return;
        } catch (std::system_error const& e) {
            --m_pool->alive;
            log_line(fmt::format("corvane sessions: no thread for blocking work: {}", e.what()));
            if (m_workers.empty()) {
                // No thread will ever take it: drop it (outside the lock) so it can answer.
                Pool::Queued dropped = std::move(m_pool->queue.back());
                m_pool->queue.pop_back();
                lock.unlock();
                return;
            }
            // A busy thread takes it once free.
        }
    }
    lock.unlock();
    m_pool->wake.notify_one();
}

void Runtime::worker_loop(std::shared_ptr<Pool> const& pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        if (pool->queue.empty()) {
            ++pool->idle;
            pool->wake.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
            --pool->idle;
        }
        if (pool->stopping) break;
        auto queued = std::move(pool->queue.front());
        pool->queue.pop_front();
        auto const serial = pool->next_job++;
        pool->running.emplace(serial, std::move(queued.what));
        lock.unlock();
        run_guarded(queued.job, "blocking job");
        queued.job = nullptr;  // release what the job owns before waiting again
        lock.lock();
        pool->running.erase(serial);
    }
    --pool->alive;
    pool->ended.notify_all();
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(m_pool->mutex);
    return m_workers.size();
}

std::size_t Runtime::queued_jobs() const {
    std::lock_guard lock(m_pool->mutex);
    return m_pool->queue.size();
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
