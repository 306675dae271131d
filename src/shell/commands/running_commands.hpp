#pragma once
// The page's commands about the work an agent does inside a turn: sessions_background_call,
// sessions_running_output, sessions_call_detail, sessions_command_output and
// sessions_stop_command.
//
//   register_running_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_running_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
