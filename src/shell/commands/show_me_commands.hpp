#pragma once
// The page's Show me commands, each run on the blocking pool: `choose_renderer` records which
// drawing the session shows, `show_me` reads what is kept, `redraw_session` makes a new drawing
// (telling every window its stages) and answers when it is done, `redraw_stop` stops one.
//
//   register_show_me_commands(layer.dispatcher(), supervisor, framework);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::platform {
class WindowFramework;
}

namespace corvane::shell {

class Dispatcher;

void register_show_me_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor,
                               platform::WindowFramework& framework);

}  // namespace corvane::shell
