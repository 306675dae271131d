#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/guardian.hpp"
#include "platform/process/job.hpp"
#include "platform/process/spawn.hpp"
#include "platform/process/process_probe.hpp"
#include "../../support/temp_folder.hpp"

namespace corvane::platform {
namespace {

using corvane::testing::leftover_members;
using corvane::testing::wait_until_gone;

// A process's environment as it was started (what /proc keeps), one "NAME=value" per element.
std::vector<std::string> start_environment(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < all.size();) {
        auto const end = all.find('\0', at);
        lines.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    return lines;
}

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

// The fake agent with a script that starts three descendants leaving its group (a new session, a
// double-forked daemon, a group of their own), then hangs; gives the agent and those pids once
// they have left the group.
struct EscapedTree {
    ChildProcess agent;
    std::vector<pid_t> escaped;
};

std::vector<pid_t> pids_of_escaped_line(std::string const& line) {
    int pids[3] = {0, 0, 0};
    auto const at = line.find('[');
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "[%d,%d,%d]", &pids[0], &pids[1], &pids[2]) != 3)
        return {};
    return {pids[0], pids[1], pids[2]};
}

EscapedTree escaped_tree(corvane::tests::TempFolder const& folder) {
    auto const script = folder.write("escape.jsonl", "{\"escape\": true}\n{\"hang\": true}\n");
    SpawnRequest request{.program = FAKE_AGENT_PATH, .args = {script}, .environment = current_environment(),
                         .stdin_mode = Stdio::Pipe};
    auto agent = spawn(request);
    EXPECT_TRUE(agent) << agent.error().message();
    if (!agent) return {};
    UniqueFd out = agent->take_stdout();
    auto pids = pids_of_escaped_line(read_line(out));
    EXPECT_EQ(pids.size(), 3u);
    // Each has left the agent's group before the job is closed (the session child may take a moment).
    for (pid_t pid : pids) {
        bool left = false;
        for (int waited = 0; waited < corvane::testing::hang_guard_ms && !left; ++waited) {
            auto const stat = corvane::testing::read_proc_stat(pid);
            left = stat && stat->pgrp != agent->group();
            if (!left) ::usleep(1000);
        }
        EXPECT_TRUE(left) << pid << " stayed in the agent's group";
    }
    return {std::move(*agent), std::move(pids)};
}

TEST(Job, EveryDescendantEndsWithTheJobWhereverItWent) {
    enum class End { Close, Drop, KillThenClose };
    for (End const end : {End::Close, End::Drop, End::KillThenClose}) {
        corvane::tests::TempFolder folder;
        std::vector<pid_t> escaped;
        {
            auto tree = escaped_tree(folder);
            escaped = tree.escaped;
            ASSERT_EQ(escaped.size(), 3u);
            for (pid_t pid : escaped) ASSERT_TRUE(corvane::testing::is_live(pid));
            if (end == End::Close) tree.agent.close();
            if (end == End::KillThenClose) {
                tree.agent.kill();
                EXPECT_EQ(tree.agent.wait()->code(), 128u + SIGKILL);
                tree.agent.close();
            }
        }
        EXPECT_EQ(corvane::testing::still_running(escaped), std::vector<pid_t>{}) << static_cast<int>(end);
    }
}

TEST(Job, AnAgentThatEndedFirstStillTakesItsEscapedDescendants) {
    corvane::tests::TempFolder folder;
    auto const script = folder.write("escape.jsonl", "{\"escape\": true}\n{\"exit\": 0}\n");
    SpawnRequest request{.program = FAKE_AGENT_PATH, .args = {script}, .environment = current_environment()};
    auto agent = spawn(request);
    ASSERT_TRUE(agent) << agent.error().message();
    UniqueFd out = agent->take_stdout();
    auto const escaped = pids_of_escaped_line(read_line(out));
    ASSERT_EQ(escaped.size(), 3u);
    EXPECT_EQ(agent->wait()->code(), 0u);
    // Orphans now, two of them in sessions of their own: only the marker ties them to the job.
    for (pid_t pid : escaped) EXPECT_TRUE(corvane::testing::is_live(pid));
    agent->close();
    EXPECT_EQ(corvane::testing::still_running(escaped), std::vector<pid_t>{});
}

TEST(Job, EveryChildCarriesItsJobsMarkerAndNoOtherOne) {
    auto read_all = [](UniqueFd const& fd) {
        std::string text;
        char c;
        while (::read(fd.get(), &c, 1) == 1) text += c;
        return text;
    };
    Environment const environment = {{"PATH", "/usr/bin:/bin"}, {job_marker_name, "someone-else.7"}};
    SpawnRequest const request{.program = "/usr/bin/env", .environment = environment};
    auto first = spawn(request);
    auto second = spawn(request);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->job_name().starts_with(job_name_prefix()));
    EXPECT_NE(first->job_name(), second->job_name());
    // The given marker is replaced by the job's own.
    EXPECT_EQ(read_all(first->take_stdout()), "PATH=/usr/bin:/bin\nCORVANE_JOB=" + first->job_name() + "\n");
    EXPECT_EQ(read_all(second->take_stdout()), "PATH=/usr/bin:/bin\nCORVANE_JOB=" + second->job_name() + "\n");
}

TEST(SpawnDetached, StartsAProcessInNoJobThatOutlivesEveryJob) {
    SpawnRequest request{.program = "/bin/sleep", .args = {"1000"}, .environment = current_environment()};
    auto const detached = spawn_detached(request);
    ASSERT_TRUE(detached) << detached.error().message();
    auto const stat = corvane::testing::read_proc_stat(*detached);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->pgrp, ::getpgrp());
    // In no job: it carries no job marker.
    std::ifstream environ_file("/proc/" + std::to_string(*detached) + "/environ");
    std::string const environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environment.find(std::string(job_marker_name) + "=" + job_name_prefix()), std::string::npos);
    {
        corvane::tests::TempFolder folder;
        auto tree = escaped_tree(folder);
        tree.agent.close();
        EXPECT_EQ(corvane::testing::still_running(tree.escaped), std::vector<pid_t>{});
    }
    EXPECT_TRUE(corvane::testing::is_live(*detached));
    ::kill(*detached, SIGKILL);
    EXPECT_TRUE(corvane::testing::wait_until_gone(*detached));

    // The program's failure and its id come from two processes in either order; a few rounds
    // give both orders a chance.
    SpawnRequest missing{.program = "/nonexistent/program", .environment = current_environment()};
    for (int round = 0; round < 20; ++round) {
        auto const failed = spawn_detached(missing);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ENOENT);
    }
}

// The guarded tree (the guardian, the program as its child, the fake agent in a job with its three
// escaped descendants) and the pids it reports on its first line.
struct GuardedTree {
    ChildProcess guardian;
    pid_t program = 0;
    std::vector<pid_t> members;  // the agent and the descendants that left its group
    pid_t outliving = 0;         // started to outlive the program
    pid_t ended_early = 0;       // started to outlive the program, and ends at once when asked
};

// With `close_job`, the program closes the agent's job before it reports.
std::optional<GuardedTree> start_guarded_tree(corvane::tests::TempFolder const& folder, bool close_job = false) {
    // Orphans of the guardian come to us once it has exited, so we can reap them.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto const script = folder.write("escape.jsonl", "{\"escape\": true}\n{\"hang\": true}\n");
    SpawnRequest request{.program = GUARDED_TREE_PATH, .args = {FAKE_AGENT_PATH, script},
                         .environment = current_environment()};
    if (close_job) request.args.emplace_back("close");
    auto guardian = spawn(request);
    EXPECT_TRUE(guardian) << guardian.error().message();
    if (!guardian) return std::nullopt;
    UniqueFd out = guardian->take_stdout();
    int pids[8] = {};
    std::string const line = read_line(out);
    bool const read = std::sscanf(line.c_str(), "%d %d %d %d %d %d %d %d", &pids[0], &pids[1], &pids[2], &pids[3],
                                  &pids[4], &pids[5], &pids[6], &pids[7]) == 8;
    EXPECT_TRUE(read) << line;
    if (!read) return std::nullopt;
    // The process started is the guardian; the program is its child.
    EXPECT_EQ(pids[0], guardian->pid());
    EXPECT_EQ(corvane::testing::read_proc_stat(pids[1])->ppid, guardian->pid());
    GuardedTree tree{std::move(*guardian), pids[1], {pids[2], pids[3], pids[4], pids[5]}, pids[6], pids[7]};
    if (!close_job) {
        for (pid_t pid : tree.members) EXPECT_TRUE(corvane::testing::is_live(pid)) << pid;
    }
    return tree;
}

// The program is killed with SIGKILL: its guardian (its parent) takes down every member of its
// jobs, those that left the agent's group included, and leaves what was started to outlive it.
TEST(Guardian, KillsEveryJobMemberWhenTheProgramIsKilledAndNothingElse) {
    corvane::tests::TempFolder folder;
    auto tree = start_guarded_tree(folder);
    ASSERT_TRUE(tree);
    // The program is the guardian's fork, not a new start of its file with a heap setting added.
    if (std::getenv("GLIBC_TUNABLES") == nullptr) {
        EXPECT_FALSE(std::ranges::any_of(start_environment(tree->program),
                                         [](std::string const& line) { return line.starts_with("GLIBC_TUNABLES="); }));
    }

    // A process started to outlive the program ends while the program runs: no zombie is left.
    EXPECT_EQ(corvane::testing::read_proc_stat(tree->ended_early)->ppid, tree->guardian.pid());
    ::kill(tree->ended_early, SIGKILL);
    EXPECT_TRUE(corvane::testing::wait_until_reaped(tree->ended_early));

    ::kill(tree->program, SIGKILL);
    EXPECT_EQ(tree->guardian.wait()->code(), 128u + SIGKILL);  // the guardian ends as its program did
    // Looked at before this test's own job (the guardian's) closes: it would end them all too.
    EXPECT_EQ(corvane::testing::still_running(tree->members), std::vector<pid_t>{});
    for (pid_t pid : tree->members) EXPECT_TRUE(corvane::testing::wait_until_reaped(pid)) << pid;
    // What was started to outlive the program is still running.
    EXPECT_TRUE(corvane::testing::is_live(tree->outliving));
    ::kill(tree->outliving, SIGKILL);
    EXPECT_TRUE(corvane::testing::wait_until_reaped(tree->outliving));
    tree->guardian.close();
}

// Killing the launched process (the guardian, what a task manager or `kill` of the started pid
// hits) ends the program, which first kills every member of its jobs itself, the descendants that
// left the agent's group included; what was started to outlive it stays.
TEST(Guardian, ItsDeathEndsEveryJobMemberThroughTheProgramAndNothingElse) {
    corvane::tests::TempFolder folder;
    auto tree = start_guarded_tree(folder);
    ASSERT_TRUE(tree);

    ::kill(tree->guardian.pid(), SIGKILL);
    (void)tree->guardian.wait();
    // Every member ends (the program's own kill; this test, a subreaper, reaps them), then the program.
    for (pid_t pid : tree->members) EXPECT_TRUE(corvane::testing::wait_until_reaped(pid)) << pid;
    EXPECT_TRUE(corvane::testing::wait_until_reaped(tree->program));
    for (pid_t pid : {tree->outliving, tree->ended_early}) {
        EXPECT_TRUE(corvane::testing::is_live(pid)) << pid;
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(corvane::testing::wait_until_reaped(pid));
    }
    tree->guardian.close();
}

// Below a guardian, a job's close reads only the job's own tree and the guardian's children (where
// orphans come back to), not the whole machine: it still ends every descendant that left the
// agent's group, the orphaned daemon among them, and leaves what was started to outlive the program.
TEST(Guardian, AJobClosedBelowItEndsTheDescendantsThatLeftAndNothingElse) {
    corvane::tests::TempFolder folder;
    auto tree = start_guarded_tree(folder, true);
    ASSERT_TRUE(tree);
    // The program still runs: its own close did this, not the guardian's sweep at its end.
    EXPECT_TRUE(corvane::testing::is_live(tree->program));
    EXPECT_EQ(corvane::testing::still_running(tree->members), std::vector<pid_t>{});
    for (pid_t pid : {tree->outliving, tree->ended_early}) EXPECT_TRUE(corvane::testing::is_live(pid)) << pid;
    ::kill(tree->program, SIGKILL);
    (void)tree->guardian.wait();
    for (pid_t pid : {tree->outliving, tree->ended_early}) {
        ::kill(pid, SIGKILL);
        EXPECT_TRUE(corvane::testing::wait_until_reaped(pid));
    }
    tree->guardian.close();
}

}  // namespace
}  // namespace corvane::platform
