#pragma once
// The injectable clock: code that measures time limits, polls or stamps the time reads it from a
// Clock, so tests drive time by hand instead of sleeping.
//
//   void poll_until(Clock& clock, std::chrono::nanoseconds limit) {
//       auto const start = clock.now();
//       while (clock.now() - start <= limit) { ...; clock.sleep_for(poll_interval); }
//   }
//   poll_until(real_clock(), 5s);           // the program
//   ManualClock fake;  poll_until(fake, 5s);   // a test: sleep_for moves the fake time, nothing waits

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

namespace corvane {

class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    // Monotonic time, for limits and intervals.
    [[nodiscard]] virtual Instant now() const = 0;
    // The system (wall) clock, for timestamps and ids.
    [[nodiscard]] virtual WallTime wall_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
    // Sleeps like `sleep_for` but returns early once `stop` is asked for; false when it was.
    // (The default sleeps the whole duration unless stop was asked for before.)
    [[nodiscard]] virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token const& stop) {
        if (stop.stop_requested()) return false;
        sleep_for(duration);
        return !stop.stop_requested();
    }

    // Whether the time moves by itself (the real clock) or only when told to (a test's clock).
    [[nodiscard]] virtual bool moves_by_itself() const { return true; }
    // Calls `listener` after every move of a clock that moves only when told to, without the
    // clock's lock held; a clock that moves by itself never calls it. Removing a listener waits
    // for a call of it that is under way.
    using ListenerId = std::uint64_t;
    virtual ListenerId add_listener(std::function<void()> /*listener*/) { return 0; }
    virtual void remove_listener(ListenerId /*id*/) {}
};

// The real clocks; shared by the whole program and safe from any thread.
[[nodiscard]] Clock& real_clock();

// A clock that moves only when told to. sleep_for moves both times by the duration at once (after
// running the sleep hook, which lets a test act "during" the sleep); every move wakes the waits
// that listen to it (the timer service's). Safe from any thread.
class ManualClock final : public Clock {
public:
    using SleepHook = std::function<void(Instant from, Instant to)>;

    ManualClock();
    explicit ManualClock(WallTime wall);

    [[nodiscard]] Instant now() const override;
    [[nodiscard]] WallTime wall_now() const override;
    void sleep_for(std::chrono::nanoseconds duration) override;
    // Moves the time at once, as `sleep_for`, unless `stop` was asked for already.
    [[nodiscard]] bool sleep_for(std::chrono::nanoseconds duration, std::stop_token const& stop) override;
    [[nodiscard]] bool moves_by_itself() const override { return false; }
    ListenerId add_listener(std::function<void()> listener) override;
    void remove_listener(ListenerId id) override;

    void advance(std::chrono::nanoseconds duration);
    void set_wall(WallTime wall);
    // Called by sleep_for with the time before and after the sleep, without the clock's lock held.
    void on_sleep(SleepHook hook);
    [[nodiscard]] std::size_t sleeps() const;

private:
    mutable std::mutex m_mutex;
    Instant m_now;
    WallTime m_wall;
    SleepHook m_hook;
    std::size_t m_sleeps = 0;
    // Held while listeners run, never together with m_mutex.
    std::mutex m_listeners_mutex;
    std::map<ListenerId, std::function<void()>> m_listeners;
    ListenerId m_next_listener = 1;
    void notify_listeners();
};

}  // namespace corvane
