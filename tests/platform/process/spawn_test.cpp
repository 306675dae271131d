/*
 * Starts real child processes with spawn and checks both what the child sees and what its handle
 * reports: streams, exit status, environment, descriptors, signals, group and session. A typical
 * test builds a SpawnRequest, takes the pipe ends out of the returned child, reads them to the end
 * and then waits. An ended child stays a zombie until it is closed, so its pid can still be looked
 * up after wait. The guardian test rests on process-wide order: once a spawn has happened, a
 * guardian can no longer be started.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/guardian.hpp"
#include "platform/process/spawn.hpp"
#include "platform/process/process_probe.hpp"

namespace corvane::platform {
namespace {

// Returns when the other end has no holder left, so the child and whatever inherited the stream
// from it must have let go. An interrupted read is tried again; any other read error ends the loop
// like end of file and keeps the text read so far.
std::string read_all(UniqueFd const& fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t const got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The stream modes stay at their defaults, which give pipes for standard output and error. The
// environment has to be passed along, because a request without one gives the script no PATH.
SpawnRequest shell(std::string script) {
    return SpawnRequest{.program = "/bin/sh", .args = {"-c", std::move(script)}, .environment = current_environment()};
}

TEST(Spawn, PipesBothStreamsAndReportsTheExitCode) {
    auto child = spawn(shell("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(child) << child.error().message();
    // Draining one stream before the other works because the script writes three bytes to each. A
    // script that filled the pipe of standard error would block there, and this read of standard
    // output would not end.
    EXPECT_EQ(read_all(child->take_stdout()), "out");
    EXPECT_EQ(read_all(child->take_stderr()), "err");
    auto const status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
    EXPECT_EQ(status->code(), 3u);
}

TEST(Spawn, ReportsADeathBySignal) {
    auto child = spawn(shell("kill -TERM $$"));
    ASSERT_TRUE(child);
    auto const status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, ExitStatus::Kind::Signaled);
    // SIGTERM is 15, so the code is 143, the number a shell reports for the same death.
    EXPECT_EQ(status->code(), 128u + SIGTERM);
}

TEST(Spawn, FailsAtOnceWhenTheProgramOrFolderIsMissing) {
    struct Case {
        char const* what;
        SpawnRequest request;
    };
    // A failed start must show in the result of spawn itself, not later as an exit code. With no
    // PATH at all even "sh" is not found, so no default folders stand in for it.
    Case const cases[] = {
        {"bare name not on PATH", {.program = "corvane-no-such-program", .environment = {{"PATH", "/usr/bin:/bin"}}}},
        {"no PATH at all", {.program = "sh", .environment = {}}},
        {"missing path", {.program = "/nonexistent/program", .environment = current_environment()}},
        {"not executable", {.program = "/etc/hostname", .environment = current_environment()}},
        {"missing working folder",
         {.program = "/bin/true", .working_folder = "/nonexistent/folder", .environment = current_environment()}},
    };
    for (auto const& c : cases) {
        auto const child = spawn(c.request);
        EXPECT_FALSE(child) << c.what;
    }
    // Index 2 is the "missing path" row; a row added above it would shift which error is checked
    // here.
    auto const missing = spawn(cases[2].request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(Spawn, FindsABareNameInTheGivenPathAndRunsInTheWorkingFolder) {
    // The empty entries and the missing folder at the front must not stop the search, which goes
    // on to the folders that do hold pwd.
    SpawnRequest request{.program = "pwd", .working_folder = "/usr", .environment = {{"PATH", "::/nonexistent:/usr/bin:/bin"}}};
    auto child = spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(read_all(child->take_stdout()), "/usr\n");
}

TEST(Spawn, GivesTheEnvironmentExactly) {
    SpawnRequest request{.program = "/usr/bin/env",
                         .environment = {{"ONE", "1"}, {"PATH", "/bin"}, {"ONE", "again"}, {"one", "lower"}}};
    auto child = spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    // Nothing of ours leaks in; of two pairs spelled exactly alike the last wins; the job's marker
    // comes last.
    EXPECT_EQ(read_all(child->take_stdout()), "PATH=/bin\nONE=again\none=lower\nCORVANE_JOB=" + child->job_name() + "\n");
}

TEST(Spawn, TheChildKeepsNoDescriptorOfOurs) {
    int const leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // A descriptor below 3 would be hidden by the child's own standard streams, and the listing
    // could not show a leak.
    ASSERT_GE(leaky, 3);
    // $$ is the pid of the shell, so the listing shows the descriptors of the very process that
    // spawn started.
    auto child = spawn(shell("ls /proc/$$/fd"));
    ASSERT_TRUE(child);
    EXPECT_EQ(read_all(child->take_stdout()), "0\n1\n2\n");
    ::close(leaky);
}

TEST(Spawn, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // The program ignores SIGPIPE; its children must not.
    ::signal(SIGPIPE, SIG_IGN);
    // head leaves after one byte and SIGPIPE then ends yes silently. With the signal still
    // ignored, the write of yes would fail instead and yes would complain on standard error.
    auto pipeline = spawn(shell("yes | head -c1 >/dev/null"));
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(read_all(pipeline->take_stderr()), "");  // no "Broken pipe" from yes
    // A pipeline reports the status of its last command, so this is the code of head, not of yes.
    EXPECT_EQ(pipeline->wait()->code(), 0u);

    // Read by the exec'd program itself: a shell blocks signals around its own forks.
    SpawnRequest request{.program = "/bin/grep", .args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"},
                         .environment = current_environment()};
    auto child = spawn(request);
    ASSERT_TRUE(child);
    std::string const out = read_all(child->take_stdout());
    unsigned long long ignored = ~0ULL;
    unsigned long long blocked = ~0ULL;
    // The kernel lists SigBlk before SigIgn and grep keeps that order, which the format relies on.
    ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk: %llx\nSigIgn: %llx", &blocked, &ignored), 2) << out;
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the bit tested is 0x1000.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << out;
    // The spawner thread blocks every signal; the child must not inherit that.
    EXPECT_EQ(blocked, 0u) << out;
}

// The child's group (or session) exists by the time spawn returns, made by the child itself
// before its program ran: read by the program from its own /proc entry.
TEST(Spawn, TheChildLeadsItsOwnGroupOrSessionFromItsStart) {
    for (bool const new_session : {false, true}) {
        SpawnRequest request{.program = "/bin/cat", .args = {"/proc/self/stat"}, .environment = current_environment(),
                             .new_session = new_session};
        auto child = spawn(request);
        ASSERT_TRUE(child) << child.error().message();
        // This works even if cat has already ended, since the child is not reaped before close.
        EXPECT_EQ(::getpgid(child->pid()), child->pid()) << new_session;
        std::string const stat = read_all(child->take_stdout());
        // pid (comm) state ppid pgrp session
        int pid = 0, ppid = 0, group = 0, session = 0;
        auto const after_comm = stat.rfind(')');
        ASSERT_NE(after_comm, std::string::npos) << stat;
        ASSERT_EQ(std::sscanf(stat.c_str(), "%d", &pid), 1) << stat;
        // The state letter is matched but not stored, so four fields are passed and three
        // conversions are counted.
        ASSERT_EQ(std::sscanf(stat.c_str() + after_comm + 1, " %*c %d %d %d", &ppid, &group, &session), 3) << stat;
        EXPECT_EQ(pid, child->pid());
        EXPECT_EQ(ppid, ::getpid());
        EXPECT_EQ(group, child->pid());
        // Without a new session the child stays in the session of this test process, though it
        // leads a group of its own.
        EXPECT_EQ(session, new_session ? child->pid() : ::getsid(0)) << new_session;
        EXPECT_EQ(child->wait()->code(), 0u);
    }
}

TEST(Spawn, AChildStartedForAThreadThatEndedKeepsRunning) {
    ChildProcess child;
    std::thread([&] {
        SpawnRequest request{.program = "/bin/cat", .environment = current_environment(), .stdin_mode = Stdio::Pipe};
        auto started = spawn(request);
        ASSERT_TRUE(started);
        // Moved out because the local result dies with the thread's function, while the child has
        // to outlive the thread.
        child = std::move(*started);
    }).join();
    UniqueFd in = child.take_stdin();
    UniqueFd out = child.take_stdout();
    ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
    // cat ends when its input does; without this close the read below would wait forever.
    in.reset();
    EXPECT_EQ(read_all(out), "ping\n");
    EXPECT_EQ(child.wait()->code(), 0u);
}

// More starts at once than there are threads to start them: each is taken, none waits forever,
// and each child is the one its caller asked for.
TEST(Spawn, ManyStartsAtOnceEachRunTheirOwnChild) {
    constexpr int callers = 150;
    std::vector<std::future<int>> codes;
    for (int i = 0; i < callers; ++i)
        codes.push_back(std::async(std::launch::async, [i] {
            // The remainder keeps codes within 0 to 99, which an exit status can hold: start 149
            // exits with 49. A failed start gives -1, which matches no expected code.
            auto child = spawn(shell("exit " + std::to_string(i % 100)));
            return child ? static_cast<int>(child->wait()->code()) : -1;
        }));
    for (int i = 0; i < callers; ++i) {
        auto& code = codes[static_cast<std::size_t>(i)];
        ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "start " << i << " was never taken";
        EXPECT_EQ(code.get(), i % 100) << i;
    }
}

TEST(Spawn, TryWaitDoesNotBlockAndLeavesTheChildToClose) {
    SpawnRequest request{.program = "/bin/cat", .environment = current_environment(), .stdin_mode = Stdio::Pipe};
    auto child = spawn(request);
    ASSERT_TRUE(child);
    auto const running = child->try_wait();
    ASSERT_TRUE(running);
    // Two layers: the outer result says the query worked, and the empty optional inside says the
    // child still runs. cat cannot have ended, as its input is still open.
    EXPECT_EQ(*running, std::nullopt);
    child->take_stdin().reset();
    EXPECT_EQ(child->wait()->code(), 0u);
    auto const ended = child->try_wait();
    ASSERT_TRUE(ended && *ended);
    pid_t const pid = child->pid();
    // Neither wait nor try_wait reaps the child, so its pid cannot pass to another process while
    // the handle is open.
    EXPECT_EQ(corvane::testing::read_proc_stat(pid)->state, 'Z');  // kept until close
    child->close();
    EXPECT_FALSE(corvane::testing::read_proc_stat(pid));
}

TEST(Spawn, NullAndInheritedStreams) {
    SpawnRequest request{.program = "/bin/sh",
                         .args = {"-c", "cat; echo done"},
                         .environment = current_environment(),
                         .stdin_mode = Stdio::Null,
                         .stdout_mode = Stdio::Pipe,
                         .stderr_mode = Stdio::Null};
    // cat meets the end of its null input at once, so the script goes on to echo. A stream that is
    // not a pipe leaves its take function with an empty descriptor.
    auto child = spawn(request);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->take_stdin());
    EXPECT_FALSE(child->take_stderr());
    EXPECT_EQ(read_all(child->take_stdout()), "done\n");
}

TEST(Spawn, OneSocketServesStandardInputAndOutput) {
    SpawnRequest request = shell("read line; echo \"got $line\"");
    request.stdin_mode = Stdio::Socket;
    request.stdout_mode = Stdio::Socket;
    auto child = spawn(request);
    ASSERT_TRUE(child) << child.error().message();
    // The one socket is handed out through take_stdout and carries both directions, so nothing is
    // left to take here.
    EXPECT_FALSE(child->take_stdin());
    UniqueFd const socket = child->take_stdout();
    ASSERT_TRUE(socket);
    ASSERT_EQ(::write(socket.get(), "hello\n", 6), 6);
    EXPECT_EQ(read_all(socket), "got hello\n");
    ASSERT_TRUE(child->wait());

    // Half of it, or standard error on it, is refused before anything starts.
    for (auto const modes : {std::array{Stdio::Socket, Stdio::Pipe, Stdio::Pipe},
                             std::array{Stdio::Null, Stdio::Socket, Stdio::Pipe},
                             std::array{Stdio::Socket, Stdio::Socket, Stdio::Socket}}) {
        // Input and output must both be Socket or neither, and standard error may not be one. The
        // three rows break this in turn: input alone, output alone, all three.
        SpawnRequest refused = shell("exit 0");
        refused.stdin_mode = modes[0];
        refused.stdout_mode = modes[1];
        refused.stderr_mode = modes[2];
        auto const started = spawn(refused);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().code, EINVAL);
    }
}

TEST(Guardian, IsRefusedOnceTheSpawnerRuns) {
    // This spawn makes sure the spawner runs, whichever tests ran before. A program that wants a
    // guardian has to start it ahead of its first spawn.
    auto child = spawn(shell("exit 0"));
    ASSERT_TRUE(child);
    auto const guardian = start_guardian();
    EXPECT_FALSE(guardian);
    EXPECT_FALSE(guardian_running());
}

}  // namespace
}  // namespace corvane::platform
