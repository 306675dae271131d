#pragma once
// The shell's worker threads: the pool that answers scheme requests.
// (The reply forwarder is in util/reply_forwarder.hpp.)

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::shell {

// Scheme requests are answered by a few threads so a slow disk read never holds up the main
// thread; a burst beyond the queue is refused (503) rather than starting threads without bound.
inline constexpr std::size_t scheme_worker_count = 4;
inline constexpr std::size_t scheme_queue_limit = 256;

class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::size_t queue_limit);
    ~WorkerPool();  // runs what is queued, then joins
    WorkerPool(WorkerPool const&) = delete;
    WorkerPool& operator=(WorkerPool const&) = delete;

    // Queues the job; false when the queue is full or no worker could start.
    [[nodiscard]] bool submit(std::function<void()> job);
    [[nodiscard]] std::size_t threads() const { return m_threads.size(); }

private:
    void run();

    std::size_t m_queue_limit;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace corvane::shell
