#pragma once
// The page's readiness command: `sessions_runner` answers what can run here (each agent's status,
// git, gh, the limits, the agents that could be installed) for the calling window, on the pool,
// because it may probe programs.
//   register_readiness_commands(dispatcher, supervisor);

#include <memory>

#include "shell/commands/dispatcher.hpp"

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

void register_readiness_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
