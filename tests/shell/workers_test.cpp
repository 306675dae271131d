/*
 * Queues 50 jobs on two workers, within the limit of 64, and counts them once the pool's
 * destructor has returned.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "shell/workers.hpp"

namespace corvane::shell {
namespace {

TEST(WorkerPool, RunsEveryQueuedJobBeforeItEnds) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(2, 64);
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace corvane::shell
