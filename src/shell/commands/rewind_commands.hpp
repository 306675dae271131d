#pragma once
// The page's commands that go back in a session's conversation or files and stop its agent's
// work: sessions_take_rewound, sessions_rewind, sessions_rewind_files, sessions_interrupt and
// sessions_cancel. (sessions_restart is a session command.)
//
//   register_rewind_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_rewind_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
