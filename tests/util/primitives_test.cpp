/*
 * Exercises the helpers for lifetime, locking, threads, messages, cancellation and time, one
 * behaviour per test. A channel or oneshot end is given up by moving it into a local that dies at
 * once, because the structured bindings themselves last until the test ends. Where a second thread
 * takes part it is a std::jthread or belongs to a ThreadSet, and what it captures by reference is
 * declared before it, so the join comes before those locals are destroyed. Several checks fail by
 * hanging instead of by a wrong value, since they wait for a wake-up that must come.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/cancellation.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"
#include "util/oneshot.hpp"
#include "util/scope_exit.hpp"
#include "util/thread_set.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(ScopeExit, RunsOnceOnEveryWayOutAndAMovedFromGuardDoesNothing) {
    int runs = 0;
    { ScopeExit const guard([&] { ++runs; }); }
    EXPECT_EQ(runs, 1);
    try {
        ScopeExit const guard([&] { ++runs; });
        throw std::runtime_error("out");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(runs, 2);
    {
        // Both guards are destroyed at the closing brace, so the count goes from 2 to 3 only if
        // the move disarmed the first one; otherwise it would be 4.
        ScopeExit first([&] { ++runs; });
        ScopeExit const second(std::move(first));
    }
    EXPECT_EQ(runs, 3) << "the moved-from guard ran too";
    // Held in an optional, it ends early when reset, and not again.
    {
        std::optional<ScopeExit<>> held;
        // The default template argument names a guard type before there is a lambda to deduce
        // from, which is what lets the optional be declared empty and filled here.
        held.emplace([&] { ++runs; });
        held.reset();
        EXPECT_EQ(runs, 4);
    }
    EXPECT_EQ(runs, 4);
}

TEST(Guarded, ReachesTheValueOnlyUnderItsLockAndWaitsWithADeadline) {
    Guarded<std::vector<int>> numbers;
    std::condition_variable changed;
    std::jthread writer([&] {
        for (int i = 0; i < 100; ++i) {
            numbers.with_locked([&](std::vector<int>& list) { list.push_back(i); });
            // A wake-up before the hundredth push finds the predicate false, and the waiter goes
            // back to sleep.
            changed.notify_all();
        }
    });
    // The writer may have finished before this call, and then no further notification comes, so
    // the predicate has to be tested before the first sleep. The second callable picks what wait
    // returns, here the size.
    auto const size = numbers.wait(changed, [](auto const& list) { return list.size() == 100; },
                                   [](auto& list) { return list.size(); });
    EXPECT_EQ(size, 100u);
    Guarded<std::vector<int>> const& view = numbers;
    // The wait above saw all 100 pushes of 0 to 99, so the writer no longer changes the list and
    // its last element is settled.
    EXPECT_EQ(view.with_locked([](auto const& list) { return list.back(); }), 99);
    // A condition that never holds gives up at its deadline.
    EXPECT_FALSE(numbers.wait_until(changed, std::chrono::steady_clock::now() + 10ms,
                                    [](auto const& list) { return list.empty(); }));
}

TEST(ThreadSet, OwnsItsThreadsJoinsThemAtCloseAndRefusesLaterOnes) {
    std::atomic<int> finished{0};
    std::atomic<int> stopped{0};
    {
        ThreadSet set;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(set.start([&](std::stop_token) { ++finished; }));
        // One that runs until it is asked to stop.
        EXPECT_TRUE(set.start([&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            ++stopped;
        }));
        set.close();  // asks, then joins: everything has run when it returns
        EXPECT_EQ(finished.load(), 3);
        EXPECT_EQ(stopped.load(), 1);
        EXPECT_EQ(set.size(), 0u);
        // A refused start must also leave its callable unrun; the count read after the set is
        // destroyed would otherwise be 4.
        EXPECT_FALSE(set.start([&](std::stop_token) { ++finished; }));
    }
    EXPECT_EQ(finished.load(), 3);
    // Finished threads are joined as later ones start, so a long-lived set does not grow.
    ThreadSet set;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(set.start([](std::stop_token) {}));
        // Gives the empty thread time to end, so that the next start finds something to join.
        std::this_thread::sleep_for(1ms);
    }
    // The bound is loose because the scheduler decides how many threads have ended by each start;
    // joining a single one on the way is enough to pass.
    EXPECT_LT(set.size(), 50u);
}

TEST(Channel, DeliversInOrderFromManyProducersThenClosesWhenAllSendersAreGone) {
    auto [sender, receiver] = channel<int>();
    constexpr int producers = 4;
    constexpr int per_producer = 1000;
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread owns a copy of the sender, which keeps the channel open until that thread is
        // done. The lambda is not mutable, so send has to work on a const Sender.
        threads.emplace_back([s = sender, p] {
            for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(s.send(p * per_producer + i));
        });
    }
    { auto dropped = std::move(sender); }
    // Starts below zero because the first value of producer 0 is 0 and must still count as
    // greater.
    std::vector<int> last_of(producers, -1);
    int count = 0;
    // recv blocks while the queue is empty and a sender lives. The original sender was dropped
    // above, so the loop ends when the four copies are gone and the queue is drained; holding on
    // to the original would hang it here.
    while (auto value = receiver.recv()) {
        // Undoes the numbering of the senders: 2004 is the fifth value of producer 2, and 2004 /
        // 1000 gives 2.
        int const p = *value / per_producer;
        EXPECT_GT(*value, last_of[p]);  // each producer's values arrive in its order
        last_of[p] = *value;
        ++count;
    }
    EXPECT_EQ(count, producers * per_producer);
    EXPECT_TRUE(receiver.closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = channel<std::string>();
    // Success means only that a receiver exists; this value is accepted although nobody ever reads
    // it.
    EXPECT_TRUE(sender.send("kept"));
    EXPECT_TRUE(sender.receiver_alive());
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.receiver_alive());
    EXPECT_FALSE(sender.send("dropped"));
}

TEST(Channel, TryRecvNeverBlocksAndQueuedValuesOutliveTheSenders) {
    auto [sender, receiver] = channel<int>();
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    sender.send(7);
    { auto gone = std::move(sender); }
    // With no sender left but 7 still queued, the channel does not yet count as closed. The first
    // recv takes the 7 and the second returns empty instead of blocking.
    EXPECT_FALSE(receiver.closed());
    EXPECT_EQ(receiver.recv(), 7);
    EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, RecvReturnsWhenCancelled) {
    auto [sender, receiver] = channel<int>();
    CancellationSource cancel;
    std::jthread canceller([&] { cancel.cancel(); });
    // The cancel may land before or during this call, and both must end it. The sender is still
    // held, so the empty result can come only from the cancellation.
    EXPECT_EQ(receiver.recv(cancel.token()), std::nullopt);
    EXPECT_TRUE(sender.send(1));  // the channel itself stays open
    EXPECT_EQ(receiver.try_recv(), 1);
}

TEST(Channel, MovedSenderAndReceiverKeepWorking) {
    auto [sender, receiver] = channel<int>();
    Sender<int> moved_sender = std::move(sender);
    Receiver<int> moved_receiver = std::move(receiver);
    Sender<int> copy = moved_sender;
    copy = moved_sender;  // assignment keeps the sender count right
    EXPECT_TRUE(moved_sender.send(1));
    EXPECT_TRUE(copy.send(2));
    { auto a = std::move(moved_sender); auto b = std::move(copy); }
    EXPECT_EQ(moved_receiver.recv(), 1);
    EXPECT_EQ(moved_receiver.recv(), 2);
    // Returns only if the sender count reached zero. A count left over from the moves, the copy or
    // the assignment would keep this call waiting.
    EXPECT_EQ(moved_receiver.recv(), std::nullopt);
}

TEST(Oneshot, DeliversOneValueAcrossThreads) {
    auto [reply, answer] = oneshot<std::string>();
    std::jthread sender([r = std::move(reply)]() mutable { EXPECT_TRUE(r.send("done")); });
    EXPECT_EQ(answer.wait(), "done");
    // Taking the value does not undo the settled state.
    EXPECT_TRUE(answer.settled());
    EXPECT_EQ(answer.try_take(), std::nullopt);  // taken once
}

TEST(Oneshot, SecondSendIsRefused) {
    auto [reply, answer] = oneshot<int>();
    EXPECT_TRUE(reply.is_open());
    EXPECT_TRUE(reply.send(1));
    EXPECT_FALSE(reply.is_open());
    EXPECT_FALSE(reply.send(2));
    // The refused 2 must not have replaced the 1 already stored.
    EXPECT_EQ(answer.wait(), 1);
}

TEST(Oneshot, DroppedSenderWakesTheWaiterWithNothing) {
    auto [reply, answer] = oneshot<int>();
    std::jthread dropper([r = std::move(reply)]() mutable { auto gone = std::move(r); });
    EXPECT_EQ(answer.wait(), std::nullopt);
    EXPECT_TRUE(answer.settled());
}

TEST(Oneshot, SettlingStopsTheSourceNotedForIt) {
    // The third case settles before the source is noted, so stop_when_settled itself has to
    // request the stop; no later event would do it.
    for (std::string const how : {"sent", "sender dropped", "already sent"}) {
        SCOPED_TRACE(how);
        auto [reply, answer] = oneshot<int>();
        std::stop_source woken;
        if (how == "already sent") reply.send(1);
        answer.stop_when_settled(woken);
        EXPECT_EQ(woken.stop_requested(), how == "already sent");
        if (how == "sent") reply.send(2);
        // The declaration is the whole body of the if, so the new owner is destroyed at the end of
        // this statement and the sender is gone before the next check.
        if (how == "sender dropped") auto gone = std::move(reply);
        EXPECT_TRUE(woken.stop_requested());
        EXPECT_EQ(answer.try_take(), how == "sender dropped" ? std::nullopt : std::optional<int>(how == "sent" ? 2 : 1));
    }
}

TEST(Oneshot, SendToAGoneReceiverReportsIt) {
    auto [reply, answer] = oneshot<int>();
    { auto gone = std::move(answer); }
    EXPECT_FALSE(reply.is_open());
    EXPECT_FALSE(reply.send(1));
}

TEST(Oneshot, TryTakeAndCancelledWait) {
    auto [reply, answer] = oneshot<int>();
    EXPECT_EQ(answer.try_take(), std::nullopt);
    EXPECT_FALSE(answer.settled());
    CancellationSource cancel;
    cancel.cancel();
    // Neither a cancelled wait nor one that times out uses up the pair: the 5 sent afterwards
    // still arrives.
    EXPECT_EQ(answer.wait(cancel.token()), std::nullopt);
    EXPECT_EQ(answer.wait_for(0ms), std::nullopt);
    reply.send(5);
    EXPECT_EQ(answer.try_take(), 5);
}

TEST(Cancellation, FirstCancelWinsAndCallbacksRun) {
    CancellationSource source;
    auto token = source.token();
    bool ran = false;
    // A std::stop_callback runs on the thread that requests the stop, here inside the first
    // cancel(), so a plain bool is enough.
    std::stop_callback callback(token, [&] { ran = true; });
    EXPECT_FALSE(source.cancelled());
    EXPECT_TRUE(source.cancel());
    EXPECT_FALSE(source.cancel());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(ran);
}

TEST(ManualClock, SleepMovesBothTimesAndRunsTheHookFirst) {
    ManualClock clock(Clock::WallTime{} + 10s);
    auto const start = clock.now();
    std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> seen;
    clock.on_sleep([&](Clock::Instant from, Clock::Instant to) {
        EXPECT_EQ(clock.now(), from);  // still the time before the sleep
        seen.emplace_back(from - start, to - start);
    });
    clock.sleep_for(20ms);
    clock.sleep_for(30ms);
    EXPECT_EQ(clock.now() - start, 50ms);
    EXPECT_EQ(clock.wall_now(), Clock::WallTime{} + 10s + 50ms);
    EXPECT_EQ(clock.sleeps(), 2u);
    ASSERT_EQ(seen.size(), 2u);
    // The second sleep runs from 20 ms to 20 + 30 = 50 ms after the start, which shows that the
    // first had already moved the clock.
    EXPECT_EQ(seen[1].first, 20ms);
    EXPECT_EQ(seen[1].second, 50ms);
    clock.advance(1s);
    EXPECT_EQ(clock.now() - start, 1050ms);
}

}  // namespace
}  // namespace corvane
