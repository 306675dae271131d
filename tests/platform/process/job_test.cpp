#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/process/job.hpp"
#include "platform/process/spawn.hpp"
#include "platform/process/process_probe.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::leftover_members;
using corvane::testing::wait_until_gone;

std::string read_line(UniqueFd const& fd) {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A shell that starts a sleeping child and waits for it; gives the sleeper's pid.
std::pair<ChildProcess, pid_t> two_level_tree() {
    SpawnRequest request{.program = "/bin/sh",
                         .args = {"-c", "sleep 1000 & echo $!; wait"},
                         .environment = current_environment()};
    auto child = spawn(request);
    EXPECT_TRUE(child);
    UniqueFd out = child->take_stdout();
    pid_t const sleeper = std::stoi(read_line(out));
    return {std::move(*child), sleeper};
}

TEST(Job, ClosingKillsTheWholeTree) {
    auto [child, sleeper] = two_level_tree();
    pid_t const group = child.group();
    EXPECT_EQ(group, child.pid());
    EXPECT_EQ(corvane::testing::read_proc_stat(sleeper)->pgrp, group);
    child.close();
    EXPECT_TRUE(wait_until_gone(sleeper));
    EXPECT_EQ(leftover_members(group), std::vector<pid_t>{});
    child.close();  // again: nothing more
}

TEST(Job, DroppingTheChildKillsTheTree) {
    pid_t group = 0;
    pid_t sleeper = 0;
    {
        auto tree = two_level_tree();
        group = tree.first.group();
        sleeper = tree.second;
    }
    EXPECT_TRUE(wait_until_gone(sleeper));
    EXPECT_EQ(leftover_members(group), std::vector<pid_t>{});
}

TEST(Job, MovesCarryTheGroupAndAssignmentEndsTheOldOne) {
    auto [first, first_sleeper] = two_level_tree();
    auto [second, second_sleeper] = two_level_tree();
    pid_t const first_group = first.group();
    ChildProcess moved(std::move(first));
    EXPECT_EQ(moved.group(), first_group);
    EXPECT_EQ(first.pid(), -1);
    first.close();  // a moved-from child owns nothing
    EXPECT_TRUE(corvane::testing::is_live(first_sleeper));
    moved = std::move(second);  // the first tree goes
    EXPECT_TRUE(wait_until_gone(first_sleeper));
    EXPECT_TRUE(corvane::testing::is_live(second_sleeper));
    moved.kill();
    EXPECT_TRUE(wait_until_gone(second_sleeper));
    moved.close();
}

TEST(Job, AdoptedGroupIsKilledWhenTheJobGoes) {
    auto [child, sleeper] = two_level_tree();
    // A bare Job over the same group (as a caller that made its own group would hold it).
    {
        Job job = Job::adopt(child.group());
        Job other = std::move(job);
        EXPECT_FALSE(job.is_open());
        EXPECT_TRUE(other.is_open());
    }
    EXPECT_TRUE(wait_until_gone(sleeper));
    child.close();
}

// The program is killed with SIGKILL: the guardian it started must take the tree down.
TEST(Guardian, KillsTheTreeWhenTheProgramIsKilled) {
    // Orphans of the killed program come to us, so we can wait for them and reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    SpawnRequest request{.program = GUARDED_TREE_PATH, .environment = current_environment()};
    auto program = spawn(request);
    ASSERT_TRUE(program) << program.error().message();
    UniqueFd out = program->take_stdout();
    int guardian = 0, shell = 0, sleeper = 0;
    std::string const line = read_line(out);
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d", &guardian, &shell, &sleeper), 3) << line;
    ASSERT_TRUE(corvane::testing::is_live(sleeper));

    ::kill(program->pid(), SIGKILL);
    EXPECT_EQ(program->wait()->code(), 128u + SIGKILL);
    program->close();
    // The guardian is now our child; it exits once it has killed every registered group.
    int status = 0;
    ASSERT_EQ(::waitpid(guardian, &status, 0), guardian);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(wait_until_gone(shell));
    EXPECT_TRUE(wait_until_gone(sleeper));
    EXPECT_EQ(leftover_members(shell), std::vector<pid_t>{});
    EXPECT_FALSE(corvane::testing::read_proc_stat(sleeper));  // reaped by us, not left running
}

}  // namespace
}  // namespace corvane::platform
