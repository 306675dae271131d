#pragma once
// The page's Show me commands, each run on the blocking pool: `choose_renderer` records which
// drawing the session shows, `show_me` reads what is kept, `redraw_session` makes a new drawing
// (telling every window its stages) and answers when it is done, `redraw_stop` stops one.
//
//   register_show_me_commands(layer.dispatcher(), supervisor, framework);

#include <memory>
#include <string>
#include <string_view>

#include "model/enums.hpp"

namespace corvane {
class Supervisor;
}

namespace corvane::platform {
class WindowFramework;
}

namespace corvane::shell {

class Dispatcher;

// The payload of "sessions:show-me-stage": {"renderer","sessionId","stage"}.
[[nodiscard]] std::string show_me_stage_json(std::string_view session_id, Renderer renderer, bool fixing);

// Announces a "Show me" stage ("fixing" when true, else "checking") to every
// window; queued to the main loop.
void emit_show_me_stage(platform::WindowFramework& framework, std::string const& session_id, Renderer renderer,
                        bool fixing);

void register_show_me_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor,
                               platform::WindowFramework& framework);

}  // namespace corvane::shell
