#include "util/runtime.hpp"
#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Sets a flag when destroyed: shows whether a job was dropped.
struct DropMark {
    explicit DropMark(std::atomic<bool>& flag) : m_flag(&flag) {}
    DropMark(DropMark&& other) noexcept : m_flag(std::exchange(other.m_flag, nullptr)) {}
    ~DropMark() {
        if (m_flag) m_flag->store(true);
    }
    std::atomic<bool>* m_flag;
};

TEST(Runtime, BlockingJobsWaitingOnEachOtherAllRun) {
    // Eight jobs that only finish once all eight have started: a fixed small
    // pool would deadlock here.
    Runtime runtime;
    constexpr int jobs = 8;
    std::latch all_started(jobs);
    std::latch all_done(jobs);
    for (int i = 0; i < jobs; ++i) {
        runtime.spawn_blocking([&] {
            all_started.arrive_and_wait();
            all_done.count_down();
        });
    }
    all_done.wait();
    EXPECT_GE(runtime.blocking_threads(), static_cast<std::size_t>(jobs));
}

TEST(Runtime, QueuesBeyondTheCeilingAndReusesThreads) {
    Runtime runtime(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> ran{0};
    std::latch done(3);
    for (int i = 0; i < 3; ++i) {
        runtime.spawn_blocking([&, released] {
            ++started;
            released.wait();
            ++ran;
            done.count_down();
        });
    }
    // Both threads busy: the third job waits in the queue, and no third thread is started.
    ASSERT_TRUE(tests::eventually([&] { return started.load() == 2; }, tests::hang_guard))
        << "two jobs never ran at once";
    EXPECT_EQ(runtime.queued_jobs(), 1u);
    EXPECT_EQ(runtime.blocking_threads(), 2u);
    release.set_value();
    done.wait();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(runtime.blocking_threads(), 2u);
}

// Hand-overs from many threads at once, some of them the pool's own, while the pool's threads
// take jobs: each job runs exactly once.
TEST(Runtime, JobsHandedOverFromManyThreadsAtOnceEachRunOnce) {
    constexpr int senders = 6;
    constexpr int per_sender = 400;
    // Made before the runtime, which ends first: a job still running after a failed wait finds them.
    std::vector<std::atomic<int>> runs(senders * per_sender * 2);
    std::latch all_ran(senders * per_sender * 2);
    std::latch go(senders);
    Runtime runtime(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t)
        threads.emplace_back([&, t] {
            go.arrive_and_wait();
            for (int i = 0; i < per_sender; ++i) {
                int const id = 2 * (t * per_sender + i);
                runtime.spawn_blocking([&, id] {
                    ++runs[id];
                    // A job that hands over another, as a page command's follow-up does.
                    runtime.spawn_blocking([&, id] {
                        ++runs[id + 1];
                        all_ran.count_down();
                    });
                    all_ran.count_down();
                });
            }
        });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(tests::eventually([&] { return all_ran.try_wait(); }, tests::hang_guard)) << "a job never ran";
    int wrong = 0;
    for (auto const& count : runs) wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(runtime.queued_jobs(), 0u);
}

TEST(Runtime, JobsStartInTheOrderTheyWereHandedOver) {
    Runtime runtime(1);
    std::vector<int> order;  // written by the pool's one thread only
    std::promise<void> all_ran;
    constexpr int jobs = 20;
    for (int i = 0; i < jobs; ++i)
        runtime.spawn_blocking([&, i] {
            order.push_back(i);
            if (i == jobs - 1) all_ran.set_value();
        });
    ASSERT_EQ(all_ran.get_future().wait_for(tests::hang_guard), std::future_status::ready) << "the jobs never ran";
    std::vector<int> expected(jobs);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

// A thread start that takes long (under load `pthread_create` waits on the address-space lock)
// holds up neither the caller handing a job over nor the jobs a free thread can take.
TEST(Runtime, AHandOverDoesNotWaitForAThreadBeingStarted) {
    std::promise<void> let_start;
    auto const start_let = let_start.get_future().share();
    std::promise<void> second_start;
    std::atomic<int> starts{0};
    auto runtime = std::make_unique<Runtime>(4, Runtime::blocking_end_limit, [&](std::function<void()> body) {
        if (starts.fetch_add(1) == 1) {
            second_start.set_value();
            start_let.wait();
        }
        return std::thread(std::move(body));
    });
    // Whatever fails below, the held start is let go before the runtime ends.
    auto const let_go = [&, done = std::make_shared<std::once_flag>()] {
        std::call_once(*done, [&] { let_start.set_value(); });
    };
    std::promise<void> release_first;
    auto const first_released = release_first.get_future().share();
    std::promise<void> first_started;
    runtime->spawn_blocking([&, first_released] {
        first_started.set_value();
        first_released.wait();
    });
    ASSERT_EQ(first_started.get_future().wait_for(tests::hang_guard), std::future_status::ready)
        << "the first job never started";

    std::atomic<int> later_ran{0};
    std::promise<void> later_done;
    auto const hand_over = [&] {
        runtime->spawn_blocking([&] {
            if (++later_ran == 2) later_done.set_value();
        });
    };
    // The first thread is busy: this job asks for a second thread, whose start is held.
    auto first_hand_over = std::async(std::launch::async, hand_over);
    bool const asked = second_start.get_future().wait_for(tests::hang_guard) == std::future_status::ready;
    bool const returned = first_hand_over.wait_for(tests::hang_guard) == std::future_status::ready;
    // Handed over while the second thread is being started.
    auto second_hand_over = std::async(std::launch::async, hand_over);
    bool const returned_again = second_hand_over.wait_for(tests::hang_guard) == std::future_status::ready;
    if (!asked || !returned || !returned_again) let_go();
    ASSERT_TRUE(asked) << "no second thread was asked for";
    EXPECT_TRUE(returned) << "the hand-over waited for a thread start";
    EXPECT_TRUE(returned_again) << "a hand-over during a thread start waited for it";
    EXPECT_EQ(runtime->queued_jobs(), 2u);

    // The first thread, once free, takes both while the second is still being started.
    release_first.set_value();
    bool const ran = later_done.get_future().wait_for(tests::hang_guard) == std::future_status::ready;
    EXPECT_EQ(starts.load(), 2);
    let_go();
    EXPECT_TRUE(ran) << "the queued jobs waited for the thread being started";
    runtime.reset();
    EXPECT_EQ(later_ran.load(), 2);
}

// Where no thread can be started, a job no thread will ever take is dropped (so it can answer)
// with one line saying why; one that a busy thread can take waits for it.
TEST(Runtime, AThreadThatCannotBeStartedLeavesItsJobsToTheThreadsThereAre) {
    std::atomic<int> starts{0};
    ::testing::internal::CaptureStderr();
    Runtime runtime(4, Runtime::blocking_end_limit, [&](std::function<void()> body) {
        // Only the second start succeeds.
        if (starts.fetch_add(1) != 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });

    std::atomic<bool> orphan_dropped{false};
    std::atomic<bool> orphan_ran{false};
    runtime.spawn_blocking([&, mark = DropMark(orphan_dropped)] { orphan_ran = true; });
    EXPECT_TRUE(tests::eventually([&] { return orphan_dropped.load(); }, tests::hang_guard))
        << "a job with no thread to run it was never dropped";
    EXPECT_FALSE(orphan_ran.load());

    std::promise<void> release;
    auto const released = release.get_future().share();
    std::promise<void> first_started;
    runtime.spawn_blocking([&, released] {
        first_started.set_value();
        released.wait();
    });
    ASSERT_EQ(first_started.get_future().wait_for(tests::hang_guard), std::future_status::ready)
        << "the job never started";
    std::promise<void> waiting_ran;
    runtime.spawn_blocking([&] { waiting_ran.set_value(); });
    bool const tried = tests::eventually([&] { return starts.load() == 3; }, tests::hang_guard);
    EXPECT_EQ(runtime.queued_jobs(), 1u);
    release.set_value();
    EXPECT_TRUE(tried) << "no third thread was asked for";
    EXPECT_EQ(waiting_ran.get_future().wait_for(tests::hang_guard), std::future_status::ready)
        << "the busy thread never took the waiting job";
    std::string const said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("corvane sessions: no thread for blocking work: "), std::string::npos) << said;
    EXPECT_EQ(runtime.blocking_threads(), 1u);
}

TEST(Runtime, AThrowingJobLeavesThePoolWorking) {
    Runtime runtime(1);
    runtime.spawn_blocking([] { throw std::runtime_error("boom"); });
    std::promise<int> next;
    runtime.spawn_blocking([&] { next.set_value(7); });
    EXPECT_EQ(next.get_future().get(), 7);
}

TEST(Runtime, QueuedJobsAreDroppedWhenTheRuntimeEnds) {
    std::atomic<bool> dropped{false};
    std::promise<void> release;
    std::promise<void> first_started;
    auto runtime = std::make_unique<Runtime>(1);
    runtime->spawn_blocking([&] {
        first_started.set_value();
        release.get_future().wait();
    });
    first_started.get_future().wait();
    std::atomic<bool> second_ran{false};
    runtime->spawn_blocking([&, mark = DropMark(dropped)] { second_ran = true; });

    std::thread ender([&] { runtime.reset(); });
    while (!dropped.load()) std::this_thread::yield();
    release.set_value();
    ender.join();
    EXPECT_FALSE(second_ran.load());
}

TEST(Runtime, ItsEndLeavesAJobThatDoesNotEndRunningAndNamesIt) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::atomic<bool> quick_ran{false};
    ::testing::internal::CaptureStderr();
    {
        Runtime runtime(4, std::chrono::milliseconds(50));
        runtime.spawn_blocking(
            [&, released] {
                started.set_value();
                released.wait();
                finished = true;
            },
            "sessions_add_github_repository");
        started.get_future().wait();
        std::promise<void> quick;
        runtime.spawn_blocking([&] {
            quick_ran = true;
            quick.set_value();
        });
        quick.get_future().wait();
    }  // the end returns while the first job still waits
    std::string const said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(finished.load());
    EXPECT_TRUE(quick_ran.load());
    EXPECT_NE(said.find("1 blocking job(s) did not end within 50 ms and are left running: "
                        "sessions_add_github_repository"),
              std::string::npos)
        << said;
    // The job left running finishes on its own thread, which still has the pool it needs.
    release.set_value();
    EXPECT_TRUE(tests::eventually([&] { return finished.load(); }, tests::hang_guard))
        << "the job left running never finished";
}

TEST(Runtime, ItsEndJoinsJobsThatEndInTime) {
    std::atomic<bool> finished{false};
    std::promise<void> started;
    ::testing::internal::CaptureStderr();
    {
        Runtime runtime(1, std::chrono::seconds(60));
        runtime.spawn_blocking([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        });
        started.get_future().wait();
    }
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Runtime, TimerFiresOnce) {
    Runtime runtime;
    std::atomic<int> firings{0};
    std::promise<void> fired;
    auto timer = runtime.after(std::chrono::milliseconds(1), [&] {
        if (firings.fetch_add(1) == 0) fired.set_value();
    });
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "never fired";
    // A later timer runs after any second firing would have (one timer thread, in order).
    std::promise<void> later;
    runtime.after(std::chrono::milliseconds(20), [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "never fired";
    EXPECT_EQ(firings.load(), 1);
}

TEST(Runtime, CancelledTimerNeverFires) {
    std::atomic<bool> fired{false};
    {
        Runtime runtime;
        auto timer = runtime.after(std::chrono::hours(1), [&] { fired = true; });
        timer.cancel();
        // A later timer fires after the cancel was handled (one timer thread, in order).
        std::promise<void> later;
        runtime.after(std::chrono::milliseconds(1), [&] { later.set_value(); });
        later.get_future().wait();
    }
    EXPECT_FALSE(fired.load());
}

}  // namespace
}  // namespace corvane
