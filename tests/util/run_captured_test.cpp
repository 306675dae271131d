#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "followed_clock.hpp"
#include "platform/process/process_probe.hpp"
#include "../support/temp_folder.hpp"
#include "util/run_captured.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command shell(std::string script, std::vector<std::string> more = {}) {
    Command command{.program = "/bin/sh", .args = {"-c", std::move(script)}, .environment = platform::current_environment()};
    command.args.insert(command.args.end(), more.begin(), more.end());
    return command;
}

class RunCaptured : public ::testing::Test {
protected:
    // The pids the script wrote into the file, one a line; waits (outside any clock, with the hang
    // guard) until `count` are there, and fails the test when they never come.
    std::vector<pid_t> pids_in(fs::path const& file, std::size_t count) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(corvane::testing::hang_guard_ms);
        for (;;) {
            std::ifstream in(file);
            std::vector<pid_t> pids;
            for (pid_t pid; in >> pid;) pids.push_back(pid);
            if (pids.size() >= count) return pids;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the script never wrote " << count << " pids into " << file;
                pids.resize(count, -1);
                return pids;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    tests::TempFolder m_temp{"corvane-run-test"};
    fs::path m_folder = m_temp.path();
};

// Standard error past its keep is read and dropped: the program runs to its own end.
TEST_F(RunCaptured, CapturesMegabytesOfOutputWholeAndTheFirstMegabyteOfErrors) {
    auto const out = run_captured(
        shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o; exit 4"), 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->err, std::string(run_error_keep, 'e'));
    EXPECT_EQ(out->out, std::string(5'000'000, 'o'));
    EXPECT_EQ(out->exit_code, 4u);
}

TEST_F(RunCaptured, ExitCodeAndBytesAsWritten) {
    // The end is an event: the run never sleeps on its clock waiting for it.
    ManualClock clock;
    auto const quiet = run_captured(shell("exit 3"), 60s, {.clock = &clock});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->exit_code, 3u);
    EXPECT_EQ(quiet->out, "");
    EXPECT_EQ(clock.sleeps(), 0u);
    auto const bytes = run_captured(shell("printf '\\377\\376'; printf 'e\\n' >&2"), 60s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->out, "\xFF\xFE");
    EXPECT_EQ(bytes->err, "e\n");
    EXPECT_EQ(bytes->exit_code, 0u);
}

TEST_F(RunCaptured, StandardInputIsTheNullDevice) {
    auto const out = run_captured(shell("cat; echo end"), 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "end\n");
}

TEST_F(RunCaptured, AMissingProgramGivesNothingAtOnce) {
    ManualClock clock;
    Command missing{.program = "corvane-no-such-program", .environment = {{"PATH", "/usr/bin:/bin"}}};
    EXPECT_FALSE(run_captured(missing, 10s, {.clock = &clock}));
    Command missing_path{.program = "/nonexistent/tool", .environment = {}};
    EXPECT_FALSE(run_captured(missing_path, 10s, {.clock = &clock}));
    EXPECT_EQ(clock.sleeps(), 0u);
}

// A test's clock is followed move by move: the run looks at the limit after every move, and
// never waits by sleeping on the clock.
TEST_F(RunCaptured, TimeOutKillsTheWholeGroupAtTheFirstMovePastTheLimit) {
    fs::path const pid_file = m_folder / "pids";
    corvane::testing::FollowedClock clock;
    // The grandchild holds both pipes open: killing only the shell would leave the streams open.
    std::jthread mover([&] {
        EXPECT_TRUE(clock.wait_followed());
        pids_in(pid_file, 2);  // let the tree start before time runs
        clock.advance(100ms);
        clock.advance(1ns);
    });
    auto const out = run_captured(shell("echo $$ > \"$0\"; sleep 1000 & echo $! >> \"$0\"; wait", {pid_file}),
                                  100ms, {.clock = &clock});
    EXPECT_FALSE(out);
    EXPECT_EQ(clock.sleeps(), 0u);
    auto const pids = pids_in(pid_file, 2);
    pid_t const shell_pid = pids[0];
    pid_t const sleeper = pids[1];
    EXPECT_FALSE(corvane::testing::read_proc_stat(shell_pid)) << "the direct child is reaped";
    EXPECT_TRUE(corvane::testing::wait_until_gone(sleeper));
    EXPECT_EQ(corvane::testing::leftover_members(shell_pid), std::vector<pid_t>{});
}

TEST_F(RunCaptured, AProgramEndingExactlyAtTheLimitIsAnswered) {
    fs::path const pid_file = m_folder / "pid";
    fs::path const fifo = m_folder / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for writing here, so that neither end of the fifo ever waits for the other.
    int const writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    corvane::testing::FollowedClock clock;
    std::jthread mover([&] {
        EXPECT_TRUE(clock.wait_followed());
        pids_in(pid_file, 1);
        clock.advance(25ms);
        clock.advance(15ms);  // exactly the limit: not past it
        EXPECT_EQ(::write(writer, "go\n", 3), 3);
    });
    auto const out = run_captured(shell("echo $$ > \"$0\"; read line < \"$1\"; echo \"$line\"; exit 7",
                                        {pid_file, fifo}),
                                  40ms, {.clock = &clock});
    mover.join();
    ::close(writer);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "go\n");
    EXPECT_EQ(out->exit_code, 7u);
}

TEST_F(RunCaptured, AStopRequestEndsTheRunAndTheWholeJob) {
    fs::path const pid_file = m_folder / "pids";
    std::stop_source stop;
    std::jthread stopper([&] {
        pids_in(pid_file, 2);
        stop.request_stop();
    });
    auto const out = run_captured(shell("echo $$ > \"$0\"; setsid sleep 1000 & echo $! >> \"$0\"; wait", {pid_file}),
                                  std::chrono::hours(1), {.stop = stop.get_token()});
    EXPECT_FALSE(out);
    auto const pids = pids_in(pid_file, 2);
    EXPECT_FALSE(corvane::testing::read_proc_stat(pids[0])) << "the direct child is reaped";
    EXPECT_TRUE(corvane::testing::wait_until_gone(pids[1]));

    // Asked before the start: nothing runs past the first look.
    std::stop_source asked;
    asked.request_stop();
    EXPECT_FALSE(run_captured(shell("sleep 1000"), std::chrono::hours(1), {.stop = asked.get_token()}));
}

// The runs' stop is there before the supervisor's is tied to it: a check that starts while the
// program is still being set up ends with the quit, as does one that starts after the quit.
TEST_F(RunCaptured, RunsWithoutAStopOfTheirOwnEndWithTheStopTiedLater) {
    struct Untie {
        ~Untie() { stop_runs_with({}); }
    } const untie;
    stop_runs_with({});
    fs::path const pid_file = m_folder / "pids";
    // Twice the hang guard: on a run the tie does not reach, the wait below fails first.
    auto const limit = 2 * std::chrono::milliseconds(corvane::testing::hang_guard_ms);
    std::promise<bool> answered;
    auto ended = answered.get_future();
    std::jthread early([&] {
        answered.set_value(run_captured(shell("echo $$ > \"$0\"; exec sleep 1000", {pid_file}), limit,
                                        with_runs_stop({}))
                               .has_value());
    });
    pid_t const sleeper = pids_in(pid_file, 1)[0];

    std::stop_source quit;
    stop_runs_with(quit.get_token());
    quit.request_stop();
    ASSERT_EQ(ended.wait_for(std::chrono::milliseconds(corvane::testing::hang_guard_ms)), std::future_status::ready)
        << "a run started before the tie did not end with the quit";
    EXPECT_FALSE(ended.get());
    EXPECT_TRUE(corvane::testing::wait_until_gone(sleeper));

    // Started after the quit: nothing runs past the first look.
    EXPECT_TRUE(with_runs_stop({}).stop.stop_requested());
    EXPECT_FALSE(run_captured(shell("sleep 1000"), limit, with_runs_stop({})));
    // Tied to a stop already asked: asked at once.
    stop_runs_with({});
    EXPECT_FALSE(with_runs_stop({}).stop.stop_requested()) << "untied, the runs take a fresh stop";
    std::stop_source asked;
    asked.request_stop();
    stop_runs_with(asked.get_token());
    EXPECT_TRUE(with_runs_stop({}).stop.stop_requested());
    // A stop of the run's own is kept.
    std::stop_source own;
    EXPECT_FALSE(with_runs_stop({.stop = own.get_token()}).stop.stop_requested());
}

TEST_F(RunCaptured, ABackgroundChildLeftBehindDoesNotHoldTheAnswer) {
    auto const out = run_captured(shell("sleep 1000 & echo $!"), 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0u);
    pid_t const sleeper = std::stoi(out->out);
    EXPECT_TRUE(corvane::testing::wait_until_gone(sleeper));
}

TEST_F(RunCaptured, ProcessesThatLeftTheGroupEndWithTheRunAndHoldNoAnswer) {
    // A process in a new session holds both pipes: the limit holds, and nothing is left behind.
    fs::path const pid_file = m_folder / "pids";
    auto const out = run_captured(shell("setsid sleep 1000 & echo $! > \"$0\"; echo started; exit 0", {pid_file}), 1s);
    pid_t const sleeper = pids_in(pid_file, 1)[0];
    ASSERT_TRUE(out) << "the run gave nothing";
    EXPECT_EQ(out->out, "started\n");
    EXPECT_EQ(out->exit_code, 0u);
    EXPECT_TRUE(corvane::testing::wait_until_gone(sleeper));

    // The same at a time-out: a double-forked daemon in a new session goes with the job.
    fs::path const daemon_file = m_folder / "daemon";
    corvane::testing::FollowedClock clock;
    std::jthread mover([&] {
        EXPECT_TRUE(clock.wait_followed());
        pids_in(daemon_file, 1);
        clock.advance(101ms);
    });
    auto const timed_out = run_captured(
        shell("(setsid sh -c 'echo $$ > \"$0\"; exec sleep 1000' \"$0\" &); sleep 1000", {daemon_file}), 100ms,
        {.clock = &clock});
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(corvane::testing::wait_until_gone(pids_in(daemon_file, 1)[0]));
}

TEST_F(RunCaptured, TheCapGivesExactlyTheFirstBytes) {
    auto const out = run_captured(shell("yes abc"), 60s, {.stdout_cap = 10});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "abc\nabc\nab");
    auto const bigger = run_captured(shell("head -c 300000 /dev/zero | tr '\\0' z; echo tail"), 60s, {.stdout_cap = 200001});
    ASSERT_TRUE(bigger);
    EXPECT_EQ(bigger->out, std::string(200001, 'z'));
    auto const under = run_captured(shell("printf short"), 60s, {.stdout_cap = 100});
    ASSERT_TRUE(under);
    EXPECT_EQ(under->out, "short");
}

}  // namespace
}  // namespace corvane
