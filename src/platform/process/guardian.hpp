#pragma once
// The guardian: the program's parent, a small process that ends every job's member when the
// program ends, however it ends (even by SIGKILL). Call it first thing in main(), before any thread
// starts (or fork it earlier still with `fork_guardian_early`, below); it forks, the original
// process stays behind as the guardian and the call returns in the child, which runs the program:
//   int main(int argc, char** argv) {
//       if (auto started = corvane::platform::start_guardian(); !started)
//           log_line(fmt::format("no guardian: {}", started.error().message()));   // everything else still works
//       ...
//   }
// The guardian is a child subreaper, so every orphan below the program comes back to it. It reaps
// them as they end (what the program started to outlive it leaves no zombie), passes the polite
// signals the program quits on (SIGHUP, SIGINT, SIGTERM; SIGQUIT as SIGTERM) on to it, drops
// SIGUSR1 and SIGUSR2 (which would end the program without its shut-down), and once
// the program has ended kills every member of the program's jobs still below it (the holders of
// this run's job marker, the registered groups, and their descendants), leaves every other
// process alone, and exits with the program's status (128 + the signal when it was killed).
// The program dies with its guardian (SIGKILL as its parent-death signal).

#include <sys/types.h>

#include <expected>

#include "platform/process/sys_error.hpp"

namespace corvane::platform {

// Forks the guardian and returns its process id in the program. Must run while the program has
// one thread: refused once a spawner thread runs or any other thread does (a fork taken while
// another thread holds a lock leaves that lock held for good in the child, which here goes on to
// run the whole program), and a second call is refused too. After `fork_guardian_early` it forks
// nothing: it finishes the program's side and returns the guardian's process id.
[[nodiscard]] std::expected<pid_t, SysError> start_guardian();

// A library may start a thread before main (the web engine's allocator starts its scavenger from
// an initialiser), so a program that links one forks its guardian earlier, from its
// pre-initialisation array, before any library's initialiser has run: then the process is sure to
// have one thread. The launched process becomes the guardian right there and never returns (it
// runs no initialiser and no main beside the program); only the program returns, and
// `start_guardian`, in main, finishes its side. Call it after `hold_guardian_signals`: the
// guardian keeps them blocked for its wait. A failure is kept for `start_guardian` to report.
void fork_guardian_early();

// A library may start a thread before main (the web engine does), and a thread that does not block
// the guardian's signals takes them by their default action: SIGTERM would end the guardian
// outright instead of being passed on, and its SIGCHLD would be lost. `hold_guardian_signals`
// blocks them before any library's initialiser runs (the program's entry calls it from its
// pre-initialisation array), so every such thread inherits the block; `release_guardian_signals`,
// first thing in main, gives the main thread its own mask back (the hook mode and a program
// without a guardian see every signal as before; `start_guardian` blocks them again itself).
void hold_guardian_signals();
void release_guardian_signals();

// Whether a guardian was started by this program, and its process id (0 without one).
[[nodiscard]] bool guardian_running();
[[nodiscard]] pid_t guardian_pid();

// Tell the guardian about a group to kill when the program ends, or that it is gone. Without a
// guardian these do nothing; a guardian that has died is ignored.
void guardian_register(pid_t group);
void guardian_unregister(pid_t group);

}  // namespace corvane::platform
