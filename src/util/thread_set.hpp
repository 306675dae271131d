#pragma once
// Threads owned by a service: each started thread is a std::jthread the set keeps until it is
// joined, so none outlives what it uses. `close` (at the latest the destructor) refuses new
// threads, asks the running ones to stop and joins them; call it while what the threads use still
// exists. Threads that have finished are joined when the next one starts. `stop` does the first
// two without joining, for an owner that lets its threads finish what they were doing before it
// joins them (`wait_until_finished` bounds that wait).
//   ThreadSet openings;
//   openings.start([this, id](std::stop_token stop) { work(id, stop); });   // false once closed, or no thread
//   ...
//   openings.close();
// A thread of the set must not close its own set; `on_own_thread` tells.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/guarded.hpp"

namespace corvane {

class ThreadSet {
public:
    ThreadSet() = default;
    ThreadSet(ThreadSet const&) = delete;
    ThreadSet& operator=(ThreadSet const&) = delete;
    ~ThreadSet() { close(); }

    // Runs `body` on a new thread of the set; false (nothing runs) once closed or when no thread
    // can start.
    [[nodiscard]] bool start(std::function<void(std::stop_token)> body) {
        std::vector<Entry> finished;
        bool started = false;
        m_state.with_locked([&](State& state) {
            if (state.closed) return;
            // Keep the running ones; the finished ones are joined below, outside the lock.
            std::vector<Entry> running;
            for (auto& entry : state.threads)
                (entry.done->load() ? finished : running).push_back(std::move(entry));
            state.threads = std::move(running);
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                state.threads.push_back(Entry{std::jthread([this, body = std::move(body), done](std::stop_token stop) {
                                                  body(stop);
                                                  {
                                                      std::lock_guard lock(m_finished_mutex);
                                                      done->store(true);
                                                  }
                                                  m_finished.notify_all();
                                              }),
                                              done});
                started = true;
            } catch (std::system_error const&) {
            }
        });
        for (auto& entry : finished) entry.thread.join();
        return started;
    }

    // Refuses new threads and asks the running ones to stop; joins nothing.
    void stop() {
        std::vector<std::stop_source> sources = m_state.with_locked([](State& state) {
            state.closed = true;
            std::vector<std::stop_source> running;
            for (auto& entry : state.threads) running.push_back(entry.thread.get_stop_source());
            return running;
        });
        for (auto& source : sources) source.request_stop();
    }

    // Waits up to `limit` (real time) for every thread of the set to finish its body; false when
    // one still runs then.
    [[nodiscard]] bool wait_until_finished(std::chrono::nanoseconds limit) {
        std::unique_lock lock(m_finished_mutex);
        return m_finished.wait_for(lock, limit, [&] {
            return m_state.with_locked([](State const& state) {
                return std::ranges::all_of(state.threads, [](Entry const& entry) { return entry.done->load(); });
            });
        });
    }

    // Whether the calling thread is one of the set's.
    [[nodiscard]] bool on_own_thread() const {
        auto const self = std::this_thread::get_id();
        return m_state.with_locked([&](State const& state) {
            return std::ranges::any_of(state.threads,
                                       [&](Entry const& entry) { return entry.thread.get_id() == self; });
        });
    }

    // Refuses new threads, asks the running ones to stop, and joins them all.
    void close() {
        std::vector<Entry> threads = m_state.with_locked([](State& state) {
            state.closed = true;
            return std::exchange(state.threads, {});
        });
        for (auto& entry : threads) entry.thread.request_stop();
        for (auto& entry : threads)
            if (entry.thread.joinable()) entry.thread.join();
    }

    // How many threads the set holds (running, or finished and not yet joined).
    [[nodiscard]] std::size_t size() const {
        return m_state.with_locked([](State const& state) { return state.threads.size(); });
    }

private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct State {
        std::vector<Entry> threads;
        bool closed = false;
    };
    Guarded<State> m_state;
    // A finished body is noted under this lock, so a waiter never misses it.
    std::mutex m_finished_mutex;
    std::condition_variable m_finished;
};

}  // namespace corvane
