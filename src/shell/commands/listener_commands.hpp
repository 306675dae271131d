#pragma once
// The page's commands that reach outside the page for a session or a project, each run on the
// blocking pool: the local servers a session started (`sessions_listeners`, a fresh scan per
// call, and `sessions_open_listener`), a terminal in a project's folder (`sessions_open_terminal`,
// `sessions_open_agent_in_terminal`) and a session artifact's address (`sessions_open_artifact`).
//
//   register_listener_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_listener_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
