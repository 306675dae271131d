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
#include <functional>
#include <mutex>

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
};

// The real clocks; shared by the whole program and safe from any thread.
[[nodiscard]] Clock& real_clock();

// A clock that moves only when told to. sleep_for moves both times by the duration at once (after
// running the sleep hook, which lets a test act "during" the sleep). Safe from any thread.
class ManualClock final : public Clock {
public:
    using SleepHook = std::function<void(Instant from, Instant to)>;

    ManualClock();
    explicit ManualClock(WallTime wall);

    [[nodiscard]] Instant now() const override;
    [[nodiscard]] WallTime wall_now() const override;
    void sleep_for(std::chrono::nanoseconds duration) override;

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
};

}  // namespace corvane
