// The timer service: one thread for every timer, driven by the injectable clock; and the stop-aware
// waits that let a service's threads end at once when asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.hpp"
#include "util/guarded.hpp"
#include "util/sleep.hpp"
#include "util/thread_set.hpp"
#include "util/timer_service.hpp"
#include "../support/eventually.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline_limit = 20s;

// What the timers ran, in order, and a wait for it with a deadline.
struct Ran {
    Guarded<std::vector<std::string>> names;
    std::condition_variable changed;

    std::move_only_function<void()> note(std::string name) {
        return [this, name = std::move(name)] {
            names.with_locked([&](auto& list) { list.push_back(name); });
            changed.notify_all();
        };
    }
    [[nodiscard]] bool wait_for_count(std::size_t count) {
        return names.wait_until(changed, std::chrono::steady_clock::now() + deadline_limit,
                                [&](auto const& list) { return list.size() >= count; });
    }
    [[nodiscard]] std::vector<std::string> list() const {
        return names.with_locked([](auto const& list) { return list; });
    }
};

TEST(TimerService, RunsEntriesInDeadlineOrderAsTheClockPassesThem) {
    ManualClock clock;
    Ran ran;
    TimerService timers(clock);
    (void)timers.after(3s, ran.note("third"));
    (void)timers.after(1s, ran.note("first"));
    auto const cancelled = timers.after(2s, ran.note("cancelled"));
    (void)timers.after(1s, ran.note("first, added later"));
    EXPECT_TRUE(timers.cancel(cancelled));
    EXPECT_FALSE(timers.cancel(cancelled));
    EXPECT_EQ(timers.pending(), 3u);

    clock.advance(1500ms);
    ASSERT_TRUE(ran.wait_for_count(2));
    // The one due later waits for the clock: the service holds one entry.
    EXPECT_EQ(timers.pending(), 1u);
    clock.advance(1500ms);
    ASSERT_TRUE(ran.wait_for_count(3));
    EXPECT_EQ(ran.list(), (std::vector<std::string>{"first", "first, added later", "third"}));
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(TimerService, AnEntryMayArmAnotherAndStopDropsWhatIsPendingAndRefusesMore) {
    ManualClock clock;
    Ran ran;
    TimerService timers(clock);
    (void)timers.after(1s, [&] {
        ran.note("first")();
        (void)timers.after(1s, ran.note("armed by the first"));
    });
    clock.advance(1s);
    ASSERT_TRUE(ran.wait_for_count(1));
    // Added from the timer's own thread, without a deadlock: it waits for its time.
    (void)tests::eventually([&] { return timers.pending() != 0; }, deadline_limit, 1ms);
    EXPECT_EQ(timers.pending(), 1u);

    timers.stop();
    EXPECT_EQ(timers.pending(), 0u);
    EXPECT_EQ(timers.after(0s, ran.note("after the stop")), TimerService::no_timer);
    clock.advance(1h);
    EXPECT_EQ(ran.list(), std::vector<std::string>{"first"});
}

TEST(TimerService, OnTheRealClockAnEntryRunsByItself) {
    Ran ran;
    TimerService timers(real_clock());
    (void)timers.after(1h, ran.note("much later"));
    (void)timers.after(1ms, ran.note("soon"));
    ASSERT_TRUE(ran.wait_for_count(1));
    EXPECT_EQ(ran.list(), std::vector<std::string>{"soon"});
    // The one an hour away does not hold up the stop.
    timers.stop();
}

// Many timers, one thread: arming and cancelling leaves the thread count of the process as it was.
TEST(TimerService, ThousandsOfArmingsUseNoThreadOfTheirOwn) {
    auto const threads = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
        return count;
    };
    ManualClock clock;
    TimerService timers(clock);
    auto const before = threads();
    for (int i = 0; i < 2000; ++i) timers.cancel(timers.after(10min, [] {}));
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(timers.pending(), 0u);
}

TEST(StopAwareSleep, EndsAtOnceWhenAskedOnEitherClock) {
    std::stop_source stop;
    std::jthread asker([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // An hour on the real clock ends with the request, not with the hour.
    EXPECT_FALSE(real_clock().sleep_for(1h, stop.get_token()));
    EXPECT_FALSE(sleep_unless_stopped(stop.get_token(), 1h));
    EXPECT_TRUE(sleep_unless_stopped(std::stop_token{}, 1ms));
    ManualClock clock;
    auto const start = clock.now();
    EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
    EXPECT_EQ(clock.now(), start);  // a stopped sleep does not move the time
    EXPECT_TRUE(clock.sleep_for(1s, std::stop_token{}));
    EXPECT_EQ(clock.now() - start, 1s);
}

TEST(ThreadSet, StopAsksEveryThreadAndRefusesNewOnesWithoutJoining) {
    ThreadSet set;
    std::atomic<bool> release{false};
    ASSERT_TRUE(set.start([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }));
    // One that does not look at its stop: the bounded wait gives up on it.
    ASSERT_TRUE(set.start([&](std::stop_token) {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    }));
    bool on_own = true;
    ASSERT_TRUE(set.start([&](std::stop_token) { on_own = set.on_own_thread(); }));
    set.stop();
    EXPECT_FALSE(set.start([](std::stop_token) {}));
    EXPECT_FALSE(set.wait_until_finished(50ms));
    release.store(true);
    EXPECT_TRUE(set.wait_until_finished(deadline_limit));
    EXPECT_TRUE(on_own);
    EXPECT_FALSE(set.on_own_thread());
    set.close();
}

}  // namespace
}  // namespace corvane
