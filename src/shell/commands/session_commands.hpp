#pragma once
// The page's commands that start a session and restart its process.
//
//   register_session_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_session_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
