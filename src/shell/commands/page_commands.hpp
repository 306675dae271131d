#pragma once
// Every page command over the supervisor, registered in one call right after the supervisor
// starts and before any window opens. Each file of this folder gives one group of commands
// through its own `register_<group>_commands`; this calls them all.
//
//   register_page_commands(commands.dispatcher(), supervisor.supervisor, framework, side_chats);
//
// Besides the supervisor, some commands need the shell's windows (titles) and the side chats the
// shell keeps.

#include <memory>

namespace corvane {
class SideChats;
class Supervisor;
}  // namespace corvane

namespace corvane::platform {
class WindowFramework;
}

namespace corvane::shell {

class Dispatcher;

void register_page_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor,
                            platform::WindowFramework& framework, std::shared_ptr<SideChats> const& side_chats);

}  // namespace corvane::shell
