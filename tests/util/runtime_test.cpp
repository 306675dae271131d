#include "util/runtime.hpp"
#include "../support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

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
    std::atomic<int> ran{0};
    std::latch done(3);
    for (int i = 0; i < 3; ++i) {
        runtime.spawn_blocking([&, released] {
            released.wait();
            ++ran;
            done.count_down();
        });
    }
    release.set_value();
    done.wait();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(runtime.blocking_threads(), 2u);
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
