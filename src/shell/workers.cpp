/*
 * Jobs pass from submit through one mutex-guarded queue to the threads looping in run, so they
 * start in the order queued but may finish in another.
 */
#include "shell/workers.hpp"

#include <system_error>

#include <fmt/format.h>

#include "util/log_lines.hpp"

namespace corvane::shell {

WorkerPool::WorkerPool(std::size_t threads, std::size_t queue_limit) : m_queue_limit(queue_limit) {
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { run(); });
        } catch (std::system_error const& error) {
            // Fewer workers still serve; none refuses every request (see submit).
            log_line(fmt::format("corvane: a scheme worker could not start: {}", error.what()));
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads) thread.join();
}

bool WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        // Only waiting jobs count against the limit, since a worker pops a job before running it:
        // with 4 workers and a limit of 256, up to 260 can be in hand.
        if (m_threads.empty() || m_stopping || m_queue.size() >= m_queue_limit) return false;
        m_queue.push_back(std::move(job));
    }
    m_ready.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Stopping alone does not end a worker; it leaves once the queue is empty too.
            if (m_queue.empty()) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Run unlocked, so submit and the other workers go on meanwhile.
        job();
    }
}

}  // namespace corvane::shell
