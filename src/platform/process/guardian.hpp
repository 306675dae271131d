#pragma once
// The guardian: a small process that kills every live child process group when the program ends,
// however it ends (even by SIGKILL). Call it first thing in main(), before any thread starts:
//   int main(int argc, char** argv) {
//       if (auto started = corvane::platform::start_guardian(); !started)
//           fmt::print(stderr, "no guardian: {}\n", started.error().message());   // everything else still works
//       ...
//   }
// The process layer registers each child's group with it (spawn) and withdraws it (Job::close).

#include <sys/types.h>

#include <expected>

#include "platform/process/sys_error.hpp"

namespace corvane::platform {

// Forks the guardian. Must run while the program has one thread; refused once the spawner thread
// runs, and a second call is refused too.
[[nodiscard]] std::expected<pid_t, SysError> start_guardian();

// Whether a guardian was started by this program.
[[nodiscard]] bool guardian_running();

// Tell the guardian about a group to kill when the program ends, or that it is gone. Without a
// guardian these do nothing; a guardian that has died is ignored.
void guardian_register(pid_t group);
void guardian_unregister(pid_t group);

}  // namespace corvane::platform
