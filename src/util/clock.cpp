/*
 * Provides a real clock over the standard ones and a manual clock whose times change through
 * sleep_for, advance and set_wall. A manual sleep copies the hook and the time under m_mutex, runs
 * the hook unlocked and then advances. Each move releases m_mutex before it runs the listeners
 * under their own mutex, so hooks and listeners can read the clock without a deadlock.
 */
#include "util/clock.hpp"

#include <condition_variable>
#include <thread>

#include "util/sleep.hpp"

namespace corvane {

namespace {

class RealClock final : public Clock {
public:
    [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
    [[nodiscard]] WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token const& stop) override {
        return sleep_unless_stopped(stop, duration);
    }
    bool moves_by_itself() const override { return true; }
    // 0 stands for no listener: ManualClock numbers its own from 1, and ClockMoves removes nothing
    // for 0.
    ListenerId add_listener(std::function<void()>) override { return 0; }
    void remove_listener(ListenerId) override {}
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
    // The hook may move the clock itself. If it advances 2 s during a 5 s sleep, the clock ends 7
    // s later, though the hook was told of 5 s.
    if (hook) hook(from, from + duration);
    advance(duration);
}

bool ManualClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token const& stop) {
    // A stop asked for beforehand moves no time, runs no hook and is not counted as a sleep.
    if (stop.stop_requested()) return false;
    sleep_for(duration);
    // The hook or a listener may ask for the stop during the sleep; the answer is then false
    // although the whole duration has passed.
    return !stop.stop_requested();
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    {
        std::lock_guard lock(m_mutex);
        m_now += duration;
        m_wall += std::chrono::duration_cast<WallTime::duration>(duration);
    }
    notify_listeners();
}

// The monotonic time stays put, so a test can set the wall clock back without disturbing limits
// measured with now().
void ManualClock::set_wall(WallTime wall) {
    {
        std::lock_guard lock(m_mutex);
        m_wall = wall;
    }
    notify_listeners();
}

Clock::ListenerId ManualClock::add_listener(std::function<void()> listener) {
    std::lock_guard lock(m_listeners_mutex);
    ListenerId const id = m_next_listener++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void ManualClock::remove_listener(ListenerId id) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.erase(id);
}

void ManualClock::notify_listeners() {
    // Held through all the calls, which is what makes remove_listener wait for a running one. A
    // listener must therefore not add or remove listeners or move this clock: that would lock the
    // same mutex again.
    std::lock_guard lock(m_listeners_mutex);
    for (auto const& [id, listener] : m_listeners) listener();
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
