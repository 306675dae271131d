// A child that writes the index and a transcript in a loop is killed (SIGKILL) at random moments;
// every time, each file must hold one whole round and read back. The moments come from a seed
// that is printed (set CORVANE_CRASH_SEED to replay one).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "crash_records.hpp"
#include "json/json.hpp"
#include "model/store_records.hpp"

extern char** environ;

namespace corvane {
namespace {

using namespace testing_support;

constexpr int rounds = 120;
// A round (index and transcript, each flushed to the disk) takes some milliseconds here; a child
// lives long enough for several, so that kills also fall among writes over a kept spare file (the
// third large write of a run).
constexpr int max_delay_us = 200'000;

std::uint64_t crash_seed() {
    if (char const* given = std::getenv("CORVANE_CRASH_SEED")) return std::stoull(given);
    return std::random_device{}();
}

TEST(StoreCrash, KilledWritesLeaveTheOldOrTheNewFile) {
    auto const seed = crash_seed();
    std::cout << "crash seed: " << seed << "\n";
    ::testing::Test::RecordProperty("crash_seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> delay(0, max_delay_us);

    TempFolder data;
    auto const root = data.path() / "sessions";
    unsigned long last_index = 0;
    unsigned long last_transcript = 0;
    int rounds_seen = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string const folder = data.path().string();
        char const* args[] = {STORE_CRASH_CHILD, folder.c_str(), nullptr};
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        pid_t child = 0;
        int const spawned =
            posix_spawn(&child, STORE_CRASH_CHILD, &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        ASSERT_EQ(spawned, 0);
        // Kill only once the child is writing, so that the moments fall among its writes.
        char line[6] = {};
        ASSERT_EQ(::read(ready[0], line, sizeof line), static_cast<ssize_t>(sizeof line));
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself at kill " << i;

        if (fs::exists(root / "index.json")) {
            auto const text = read_file(root / "index.json");
            auto index = read_index(text);
            ASSERT_TRUE(index.has_value()) << "kill " << i << ": " << index.error().to_string();
            ASSERT_EQ(index->size(), 1u);
            auto const n = std::stoul((*index)[0].session.first_prompt);
            ASSERT_EQ(text, write_index(crash_records::index(n)).value()) << "kill " << i;
            ASSERT_GE(n, last_index);
            last_index = n;
        }
        if (fs::exists(root / "transcripts" / "s-1.json")) {
            auto const text = read_file(root / "transcripts" / "s-1.json");
            auto entries = read_transcript(text);
            ASSERT_TRUE(entries.has_value()) << "kill " << i << ": " << entries.error().to_string();
            ASSERT_FALSE(entries->empty());
            auto const n = std::stoul(std::get<TranscriptEntry::Message>((*entries)[0]).text);
            ASSERT_EQ(text, json::to_text(crash_records::transcript(n)).value()) << "kill " << i;
            ASSERT_GE(n, last_transcript);
            // The transcript of a round is written after its index.
            ASSERT_LE(n, last_index);
            last_transcript = n;
            ++rounds_seen;
        }
    }
    std::cout << "rounds written: " << last_index << ", kills after a transcript existed: " << rounds_seen << "\n";
    EXPECT_GT(last_index, 0u);
}

}  // namespace
}  // namespace corvane
