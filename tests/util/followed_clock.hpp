#pragma once
// A test's clock that tells when a wait began to follow it: code that waits on a clock that moves
// only when told to adds a listener once it has taken its start, so a test moves the clock after
// `wait_followed()` and knows the move counts.
//   FollowedClock clock;
//   std::jthread mover([&] { ASSERT_TRUE(clock.wait_followed()); clock.advance(limit + 1ns); });
//   EXPECT_FALSE(run_captured(command, limit, {.clock = &clock}));

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/process/process_probe.hpp"
#include "util/clock.hpp"

namespace corvane::testing {

class FollowedClock final : public Clock {
public:
    [[nodiscard]] Instant now() const override { return m_clock.now(); }
    [[nodiscard]] WallTime wall_now() const override { return m_clock.wall_now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { m_clock.sleep_for(duration); }
    [[nodiscard]] bool sleep_for(std::chrono::nanoseconds duration, std::stop_token const& stop) override {
        return m_clock.sleep_for(duration, stop);
    }
    [[nodiscard]] bool moves_by_itself() const override { return false; }
    ListenerId add_listener(std::function<void()> listener) override {
        ListenerId const id = m_clock.add_listener(std::move(listener));
        {
            std::lock_guard lock(m_mutex);
            ++m_followers;
        }
        m_followed.notify_all();
        return id;
    }
    void remove_listener(ListenerId id) override { m_clock.remove_listener(id); }

    void advance(std::chrono::nanoseconds duration) { m_clock.advance(duration); }
    [[nodiscard]] std::size_t sleeps() const { return m_clock.sleeps(); }
    // Waits until one more wait follows the clock than before (each call waits for the next), up
    // to the hang guard; false when none came.
    [[nodiscard]] bool wait_followed() {
        std::unique_lock lock(m_mutex);
        std::size_t const wanted = ++m_awaited;
        return m_followed.wait_for(lock, std::chrono::milliseconds(hang_guard_ms),
                                   [&] { return m_followers >= wanted; });
    }

private:
    ManualClock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_followed;
    std::size_t m_followers = 0;
    std::size_t m_awaited = 0;
};

}  // namespace corvane::testing
