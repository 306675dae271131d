#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "util/clock.hpp"
#include "util/single_flight.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Polls (with a deadline) until `count` waits wait on the flights.
template <typename Key>
bool waiting(SingleFlight<Key> const& flights, std::size_t count) {
    auto const until = std::chrono::steady_clock::now() + 20s;
    while (flights.waiting() != count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The owner's lock, and the flights it guards.
struct Owner {
    std::mutex lock;
    SingleFlight<std::string> flights;

    // What a second caller does: look under the lock, then wait without it.
    WaitEnd wait_for_other(std::string const& key, Clock& clock, std::optional<Clock::Instant> deadline,
                           std::stop_token stop = {}) {
        SingleFlight<std::string>::Ticket seen{};
        {
            std::lock_guard held(lock);
            if (!flights.running(key)) return WaitEnd::Ended;
            seen = flights.ticket();
        }
        return flights.wait(seen, clock, deadline, stop);
    }
};

TEST(SingleFlight, OneCallerRunsAKeyAndItsEndWakesTheOthers) {
    Owner owner;
    ManualClock clock;
    ASSERT_TRUE(owner.flights.claim("a"));
    EXPECT_FALSE(owner.flights.claim("a")) << "a second caller finds it running";
    EXPECT_TRUE(owner.flights.claim("b")) << "keys run apart";
    owner.flights.finish("b");

    // Two waiters on a clock that never moves: only the end wakes them.
    auto const deadline = clock.now() + 1h;
    auto first = std::async(std::launch::async, [&] { return owner.wait_for_other("a", clock, deadline); });
    auto second = std::async(std::launch::async, [&] { return owner.wait_for_other("a", clock, std::nullopt); });
    ASSERT_TRUE(waiting(owner.flights, 2));
    {
        std::lock_guard held(owner.lock);
        owner.flights.finish("a");
    }
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), WaitEnd::Ended);
    EXPECT_EQ(second.get(), WaitEnd::Ended);
    EXPECT_TRUE(owner.flights.idle());
    EXPECT_TRUE(owner.flights.claim("a")) << "free to claim again";
}

TEST(SingleFlight, AnEndBetweenTheLookAndTheWaitIsNotMissed) {
    SingleFlight<int> flights;
    ManualClock clock;
    ASSERT_TRUE(flights.claim(1));
    auto const seen = flights.ticket();
    flights.finish(1);
    EXPECT_EQ(flights.wait(seen, clock, std::nullopt, {}), WaitEnd::Ended);
    flights.finish(1);  // not running: nothing ends, nothing is rung
    EXPECT_EQ(flights.ticket(), seen + 1);
}

TEST(SingleFlight, AWaitEndsAtItsDeadlineOnTheInjectedClockOrAtAStop) {
    Owner owner;
    ASSERT_TRUE(owner.flights.claim("a"));

    // A test's clock: the wait gives up at the move that reaches the deadline, not before.
    ManualClock clock;
    auto const deadline = clock.now() + 30s;
    auto timed = std::async(std::launch::async, [&] { return owner.wait_for_other("a", clock, deadline); });
    ASSERT_TRUE(waiting(owner.flights, 1));
    clock.advance(30s - 1ms);
    EXPECT_NE(timed.wait_for(0s), std::future_status::ready);
    clock.advance(1ms);
    ASSERT_EQ(timed.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(timed.get(), WaitEnd::TimedOut);
    EXPECT_EQ(owner.wait_for_other("a", clock, deadline), WaitEnd::TimedOut) << "a deadline passed ends at once";

    // The real clock: a short deadline passes by itself.
    EXPECT_EQ(owner.wait_for_other("a", real_clock(), real_clock().now() + 5ms), WaitEnd::TimedOut);

    // A stop ends a wait without a deadline, and one asked for before ends it at once.
    std::stop_source stop;
    auto stopped = std::async(std::launch::async,
                              [&] { return owner.wait_for_other("a", clock, std::nullopt, stop.get_token()); });
    ASSERT_TRUE(waiting(owner.flights, 1));
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), WaitEnd::Stopped);
    EXPECT_EQ(owner.wait_for_other("a", real_clock(), std::nullopt, stop.get_token()), WaitEnd::Stopped);
    EXPECT_TRUE(owner.flights.running("a")) << "a waiter that gives up leaves the running work alone";
}

TEST(SingleFlight, WorkThatThrowsBetweenItsClaimAndItsFinishStillWakesItsWaiters) {
    Owner owner;
    ManualClock clock;  // never moves: only an end can wake the waiter
    auto const release = [&owner](std::string const& key) {
        std::lock_guard held(owner.lock);
        owner.flights.finish(key);
    };
    // One caller loop, as every owner writes it: join the work under way, or claim it and run it.
    auto const run = [&](auto&& work) {
        FlightClaim<std::string> claim;
        auto const end = join_flight(
            [&](bool) {
                std::lock_guard held(owner.lock);
                return owner.flights.join_or_claim("a", claim, release);
            },
            clock, std::nullopt, {});
        if (end != WaitEnd::Ended || !claim.claimed()) return false;
        work();
        std::lock_guard held(owner.lock);
        claim.finish(owner.flights);
        return true;
    };

    std::promise<void> claimed;
    std::promise<void> go_on;
    auto thrower = std::async(std::launch::async, [&] {
        return run([&] {
            claimed.set_value();
            go_on.get_future().wait();
            throw std::runtime_error("the check failed");
        });
    });
    claimed.get_future().wait();
    auto joiner = std::async(std::launch::async, [&] { return run([] {}); });
    ASSERT_TRUE(waiting(owner.flights, 1));
    go_on.set_value();
    EXPECT_THROW((void)thrower.get(), std::runtime_error);
    ASSERT_EQ(joiner.wait_for(20s), std::future_status::ready) << "the waiter was woken by the throw";
    EXPECT_TRUE(joiner.get()) << "and then claimed the work itself";
    EXPECT_TRUE(owner.flights.idle());

    // An empty claim (the work ran already) and a finished one release nothing.
    {
        std::lock_guard held(owner.lock);
        ASSERT_TRUE(owner.flights.claim("b"));
        EXPECT_FALSE(owner.flights.claim_guarded("b", release).claimed());
        EXPECT_TRUE(owner.flights.running("b"));
        auto claim = owner.flights.claim_guarded("c", release);
        claim.finish(owner.flights);
        owner.flights.finish("b");
    }
    EXPECT_TRUE(owner.flights.idle());

    // A claim moved on is released once, by the one that holds it.
    std::optional<FlightClaim<std::string>> first;
    {
        std::lock_guard held(owner.lock);
        first.emplace(owner.flights.claim_guarded("d", release));
    }
    FlightClaim<std::string> moved(std::move(*first));
    EXPECT_FALSE(first->claimed());
    first.reset();
    EXPECT_TRUE(owner.flights.running("d")) << "the moved-from claim released nothing";
    FlightClaim<std::string> assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.claimed());
    EXPECT_TRUE(assigned.claimed());
    { FlightClaim<std::string> const dropped(std::move(assigned)); }
    EXPECT_TRUE(owner.flights.idle()) << "dropped unfinished: released";
}

TEST(DeadlineStop, StopsAtTheMoveThatReachesTheDeadlineOrWithTheOuterStop) {
    ManualClock clock;
    std::stop_source outer;
    DeadlineStop const until(clock, clock.now() + 10s, outer.get_token());
    EXPECT_EQ(until.left(), 10s);
    clock.advance(10s - 1ms);
    EXPECT_FALSE(until.token().stop_requested());
    clock.advance(1ms);
    EXPECT_TRUE(until.token().stop_requested());
    EXPECT_EQ(until.left(), 0s);

    DeadlineStop const passed(clock, clock.now() - 1s, {});
    EXPECT_TRUE(passed.token().stop_requested()) << "a deadline already passed";
    DeadlineStop const stopped(real_clock(), real_clock().now() + 1h, outer.get_token());
    EXPECT_FALSE(stopped.token().stop_requested());
    outer.request_stop();
    EXPECT_TRUE(stopped.token().stop_requested());
}

}  // namespace
}  // namespace corvane
