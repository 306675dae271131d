#pragma once
// Running a short-lived program for its answer (git, gh, version probes, sqlite3, lsof, ...):
//   Command command{.program = git_path, .args = {"-C", folder, "status"}, .environment = env};
//   if (auto out = run_captured(command, git_time_limit)) {
//       if (out->exit_code == 0) parse(out->out);
//   }
// Standard input is the null device; standard output and error are read to their end (of standard
// error, the first `run_error_keep` bytes are kept). Nothing comes back when the program cannot
// start or its time limit passes. The program runs in a job: at its end and at a time-out every
// process it started is killed, those that left its process group or session included, so none
// outlives the call or holds its answer. Blocks: run it on a worker thread.
//
// The calling thread waits for everything at once in one poll: the program's end (its pidfd), both
// streams, the limit and the stop request. A program that ends is answered as soon as its pipes
// close, with no polling step between.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/process/spawn.hpp"
#include "util/clock.hpp"

namespace corvane {

using Environment = platform::Environment;

struct Command {
    std::string program{};                        // a path, or a name searched in the environment's PATH
    std::vector<std::string> args{};
    std::optional<std::string> working_folder{};
    Environment environment{};                    // the program's whole environment
    bool new_session = false;                     // a session of its own: no controlling terminal
    // Standard output goes to the null device, unread: for a program whose output must never
    // enter this process (a token it prints), when only its exit code matters.
    bool discard_stdout = false;
};

// How much of standard error a run keeps: the rest is read and dropped.
inline constexpr std::size_t run_error_keep = std::size_t{1} << 20;
// A cap for the standard output of a probe whose answer is a line or two.
inline constexpr std::size_t short_answer_cap = std::size_t{1} << 20;

struct CapturedOutput {
    std::string out;  // standard output, bytes as written
    std::string err;  // standard error, bytes as written (its first `run_error_keep` bytes)
    std::uint32_t exit_code = 0;  // the exit code, or 128 + the signal that ended the program
};

struct RunOptions {
    // Read at most this many bytes of standard output, then close the pipe; the program's exit
    // code means nothing then (it may die of SIGPIPE).
    std::optional<std::size_t> stdout_cap{};
    // None: the real clock. A clock that moves only when told to is followed move by move: the
    // limit is looked at again after each.
    Clock* clock = nullptr;
    // Once asked, the program's job is killed and the run gives nothing, as past its limit.
    std::stop_token stop{};
};

// Once the program has ended and its job is killed, its pipes close at once; this bounds the wait
// for their end when a process that could not be killed still holds one.
inline constexpr std::chrono::seconds run_drain_limit{1};

// The stop that every program this process runs for an answer ends with when its caller gives
// none (the runs' stop): tied to the running supervisor's, so that quitting kills what the page's
// commands, the agent checks and the background passes still run (a clone, a version probe that
// never answers, a status of a huge tree) instead of waiting for their limits. A run whose caller
// passes a stop of its own keeps that one.
//
// The runs' stop exists before any tie: a run that starts before it is tied (a start-up check that
// begins while the supervisor is still being set up) ends when the stop tied later is asked, as
// does one that starts once it was asked (it gives nothing at once). Tying to no stop (`{}`) ends
// the tie: runs from then on take a fresh stop that nothing asks, and those that took the old one
// keep it.
//
//   stop_runs_with(supervisor->stop_token());   // once the supervisor runs
//   run_captured(command, limit, with_runs_stop({.stdout_cap = cap}));
void stop_runs_with(std::stop_token stop);

// `options` with the runs' stop filled in when it names none.
[[nodiscard]] RunOptions with_runs_stop(RunOptions options);

[[nodiscard]] std::optional<CapturedOutput> run_captured(Command const& command, std::chrono::nanoseconds time_limit,
                                                         RunOptions const& options = {});

}  // namespace corvane
