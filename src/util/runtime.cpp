#include "util/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace corvane {

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

void run_guarded(Runtime::Job& job, char const* what) noexcept {
    try {
        job();
    } catch (std::exception const& e) {
        fmt::print(stderr, "corvane sessions: a {} ended with an error: {}\n", what, e.what());
    } catch (...) {
        fmt::print(stderr, "corvane sessions: a {} ended with an error\n", what);
    }
}

}  // namespace

struct Runtime::Timer::State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
};

Runtime::Runtime() : Runtime(default_max_blocking_threads) {}

Runtime::Runtime(std::size_t max_blocking_threads)
    : m_max_blocking_threads(max_blocking_threads == 0 ? 1 : max_blocking_threads),
      m_io(std::make_unique<asio::io_context>(1)) {
    m_timer_thread = std::thread([io = m_io.get()] {
        WorkGuard guard(io->get_executor());
        io->run();
    });
}

Runtime::~Runtime() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);
    }
    m_wake.notify_all();
    // Dropped jobs may answer someone from their destructors: not under the lock.
    dropped.clear();
    for (auto& worker : m_workers) worker.join();
    m_io->stop();
    m_timer_thread.join();
}

void Runtime::spawn_blocking(Job job) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) return;
    m_queue.push_back(std::move(job));
    if (m_queue.size() > m_idle && m_workers.size() < m_max_blocking_threads) {
        try {
            m_workers.emplace_back([this] { worker_loop(); });
            return;
        } catch (std::system_error const& e) {
            fmt::print(stderr, "corvane sessions: no thread for blocking work: {}\n", e.what());
            if (m_workers.empty()) {
                // No thread will ever take it: drop it (outside the lock) so it can answer.
                Job dropped = std::move(m_queue.back());
                m_queue.pop_back();
                lock.unlock();
                return;
            }
            // A busy thread takes it once free.
        }
    }
    lock.unlock();
    m_wake.notify_one();
}

void Runtime::worker_loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_queue.empty()) {
            ++m_idle;
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            --m_idle;
        }
        if (m_stopping) return;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        run_guarded(job, "blocking job");
        job = nullptr;  // release what the job owns before waiting again
        lock.lock();
    }
}

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(m_mutex);
    return m_workers.size();
}

std::size_t Runtime::queued_jobs() const {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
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
