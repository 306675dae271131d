#pragma once
// A value shared between threads, reached only under its own mutex:
//   Guarded<std::vector<int>> numbers;
//   numbers.with_locked([&](auto& list) { list.push_back(7); });
//   auto count = numbers.with_locked([](auto const& list) { return list.size(); });
// Copy out what you need, leave the lock, then do the I/O. Where the lock must be held across
// several calls or handed on, `lock` gives a handle that holds it for as long as it lives:
//   auto locked = numbers.lock();
//   locked->push_back(7);
// Waiting for a change goes through
// `wait`, with a condition variable the writers notify after their `with_locked`:
//   auto job = queue.wait(wake, [](Queue const& q) { return !q.jobs.empty(); },
//                         [](Queue& q) { return q.take(); });

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace corvane {

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    // The value with the lock held until the handle goes (movable, so it can be handed on).
    class Locked {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class Guarded;
        Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };
    [[nodiscard]] Locked lock() { return Locked(m_mutex, m_value); }

    template <typename F>
    decltype(auto) with_locked(F&& f) {
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<F>(f), m_value);
    }
    template <typename F>
    decltype(auto) with_locked(F&& f) const {
        std::lock_guard lock(m_mutex);
        return std::invoke(std::forward<F>(f), m_value);
    }

    // Blocks until `ready(value)` holds (checked under the lock each time `changed` wakes us),
    // then runs `f(value)` still under the lock.
    template <typename Ready, typename F>
    decltype(auto) wait(std::condition_variable& changed, Ready ready, F&& f) {
        std::unique_lock lock(m_mutex);
        changed.wait(lock, [&] { return ready(std::as_const(m_value)); });
        return std::invoke(std::forward<F>(f), m_value);
    }

    // As `wait` with a deadline: whether `ready(value)` held before `until`.
    template <typename Ready, typename Clock, typename Duration>
    bool wait_until(std::condition_variable& changed, std::chrono::time_point<Clock, Duration> until, Ready ready) {
        std::unique_lock lock(m_mutex);
        return changed.wait_until(lock, until, [&] { return ready(std::as_const(m_value)); });
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

}  // namespace corvane
