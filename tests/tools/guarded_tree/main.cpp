// Starts the guardian, then a two-level tree (a shell and its sleeping child) in a job, prints
// "guardian shell sleeper" pids on one line and waits to be killed. The process tests kill it with
// SIGKILL and check that the guardian took the tree down with it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/guardian.hpp"
#include "platform/process/spawn.hpp"

int main() {
    using namespace corvane::platform;
    auto const guardian = start_guardian();
    if (!guardian) {
        std::fprintf(stderr, "guarded_tree: %s\n", guardian.error().message().c_str());
        return 2;
    }
    SpawnRequest request{.program = "/bin/sh",
                         .args = {"-c", "sleep 1000 & echo $!; wait"},
                         .environment = current_environment(),
                         .stdout_mode = Stdio::Pipe,
                         .stderr_mode = Stdio::Inherit};
    auto child = spawn(request);
    if (!child) {
        std::fprintf(stderr, "guarded_tree: %s\n", child.error().message().c_str());
        return 2;
    }
    auto const out = child->take_stdout();
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    std::printf("%d %d %s\n", static_cast<int>(*guardian), static_cast<int>(child->pid()), line.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
