#pragma once
// Every page command over the supervisor, registered in one call right after the supervisor
// starts and before any window opens. Each file of this folder gives one group of commands
// through its own `register_<group>_commands`; this calls them all.
//
//   register_page_commands(commands.dispatcher(), supervisor.supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_page_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor);

}  // namespace corvane::shell
