// A program that owns an agent the way the application does, to be killed with SIGKILL by the
// process tests: it starts the guardian first (which stays behind as its parent), then the fake
// agent given on the command line in a job (its script makes it start descendants that leave its
// group), and two processes started to outlive it (detached, in no job). It prints
//   "guardian program agent a b c detached-1 detached-2"
// on one line once the agent has reported its descendants, and waits to be killed. With "close",
// it closes the agent's job first, as a finished run does below the guardian.
//   guarded_tree FAKE_AGENT SCRIPT [close]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/guardian.hpp"
#include "platform/process/spawn.hpp"

int main(int argc, char** argv) {
    using namespace corvane::platform;
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "close")) {
        std::fprintf(stderr, "usage: guarded_tree FAKE_AGENT SCRIPT [close]\n");
        return 2;
    }
    auto const guardian = start_guardian();  // as the application starts it
    if (!guardian) {
        std::fprintf(stderr, "guarded_tree: %s\n", guardian.error().message().c_str());
        return 2;
    }
    SpawnRequest request{.program = argv[1],
                         .args = {argv[2]},
                         .environment = current_environment(),
                         .stdin_mode = Stdio::Pipe,
                         .stdout_mode = Stdio::Pipe,
                         .stderr_mode = Stdio::Inherit};
    auto agent = spawn(request);
    if (!agent) {
        std::fprintf(stderr, "guarded_tree: %s\n", agent.error().message().c_str());
        return 2;
    }
    auto const in = agent->take_stdin();  // held open: the agent runs until killed
    auto const out = agent->take_stdout();
    // The agent's first line: {"jsonrpc":"2.0","method":"escaped","params":{"pids":[a,b,c]}}
    std::string line;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    int pids[3] = {0, 0, 0};
    auto const at = line.find('[');
    if (at == std::string::npos || std::sscanf(line.c_str() + at, "[%d,%d,%d]", &pids[0], &pids[1], &pids[2]) != 3) {
        std::fprintf(stderr, "guarded_tree: unexpected agent line: %s\n", line.c_str());
        return 2;
    }
    if (argc == 4) agent->close();
    SpawnRequest outliving{.program = "/bin/sleep", .args = {"1000"}, .environment = current_environment()};
    auto const first = spawn_detached(outliving);
    auto const second = spawn_detached(outliving);
    if (!first || !second) {
        std::fprintf(stderr, "guarded_tree: a detached start failed\n");
        return 2;
    }
    std::printf("%d %d %d %d %d %d %d %d\n", static_cast<int>(*guardian), static_cast<int>(::getpid()),
                static_cast<int>(agent->pid()), pids[0], pids[1], pids[2], static_cast<int>(*first),
                static_cast<int>(*second));
    std::fflush(stdout);
    for (;;) ::pause();
}
