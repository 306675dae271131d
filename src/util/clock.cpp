#include "util/clock.hpp"

#include <thread>

namespace corvane {

namespace {

class RealClock final : public Clock {
public:
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

ManualClock::ManualClock() : ManualClock(WallTime{}) {}

// Starts away from the steady clock's zero so that "start + limit" arithmetic in tests never
// meets the epoch of the type.
ManualClock::ManualClock(WallTime wall) : m_now(Instant{} + std::chrono::hours(1)), m_wall(wall) {}

Clock::Instant ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

Clock::WallTime ManualClock::wall_now() const {
    std::lock_guard lock(m_mutex);
    return m_wall;
}

void ManualClock::sleep_for(std::chrono::nanoseconds duration) {
    SleepHook hook;
    Instant from;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
        from = m_now;
        ++m_sleeps;
    }
    if (hook) hook(from, from + duration);
    advance(duration);
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(m_mutex);
    m_now += duration;
    m_wall += std::chrono::duration_cast<WallTime::duration>(duration);
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(m_mutex);
    m_wall = wall;
}

void ManualClock::on_sleep(SleepHook hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::size_t ManualClock::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

}  // namespace corvane
