#pragma once
// The guardian: the program's parent, a small process that ends every job's member when the
// program ends, however it ends (even by SIGKILL). Call it first thing in main(), before any thread
// starts; it forks, the original process stays behind as the guardian and the call returns in the
// child, which runs the program:
//   int main(int argc, char** argv) {
//       if (auto started = corvane::platform::start_guardian(argv); !started)
//           fmt::print(stderr, "no guardian: {}\n", started.error().message());   // everything else still works
//       ...
//   }
// The guardian is a child subreaper, so every orphan below the program comes back to it. It reaps
// them as they end (what the program started to outlive it leaves no zombie), passes the polite
// signals it gets (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2) on to the program, and once
// the program has ended kills every member of the program's jobs still below it (the holders of
// this run's job marker, the registered groups, and their descendants), leaves every other
// process alone, and exits with the program's status (128 + the signal when it was killed).
// The program dies with its guardian (SIGKILL as its parent-death signal).
//
// Given the program's arguments, the guardian first starts the program's file again with the heap
// settings below (`program_heap_tunables`): malloc reads them only when a process starts. The
// program then takes its environment back as it was given, so nothing it starts (agents, git,
// terminals) inherits them. Without arguments, or when the person already set that tunable, or
// when the new start fails, the program runs on as it is.

#include <sys/types.h>

#include <expected>

#include "platform/process/sys_error.hpp"

namespace corvane::platform {

// What the program's heap runs with. On a virtual machine the first touch of every fresh 4 KiB
// page costs tens of microseconds, and that, not the work, dominated reading a transcript at
// start-up (tens of megabytes of fresh heap) and a flood of agent messages (glibc gave each
// thread's freed top back at every batch and took the pages again for the next):
// - transparent huge pages for malloc's memory: one fault takes 512 pages;
// - up to 16 MiB free at the top of a heap is kept, not given back at once;
// - blocks under 4 MiB come from the heap and are reused, not mapped afresh each time;
// - each thread keeps up to 4,096 freed small blocks of a size for its next ones (7 by default): a
//   slice of agent messages read into parsed values and let go takes thousands of blocks of a few
//   sizes, and without the cache most of them went through the arena's bins and their merging
//   (about a quarter of reading a message).
inline constexpr char const* program_heap_tunables =
    "glibc.malloc.hugetlb=1:glibc.malloc.trim_threshold=16777216:glibc.malloc.mmap_threshold=4194304:"
    "glibc.malloc.tcache_count=4096";
inline constexpr char const* heap_tunables_variable = "GLIBC_TUNABLES";

// Starts this program's file again (same arguments) with `program_heap_tunables` added to its
// environment, unless this is that start; that start takes its environment back as it was given
// and returns. Also returns when the person set that tunable already, or the new start failed.
// Call it before any thread starts. `start_guardian(argv)` calls it first.
void run_with_program_heap(char* const* argv);

// Forks the guardian and returns its process id in the program. Must run while the program has
// one thread; refused once the spawner thread runs, and a second call is refused too. With `argv`
// (main's, ended by a null pointer) the program is first started again with the heap settings;
// that call does not return, and the call in the new start forks the guardian.
[[nodiscard]] std::expected<pid_t, SysError> start_guardian(char* const* argv = nullptr);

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
