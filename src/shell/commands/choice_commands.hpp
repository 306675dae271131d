#pragma once
// The page's commands for modes and models and the person's agent choices, each run on the
// blocking pool: `sessions_set_mode`, `sessions_set_model`, `sessions_set_agents`,
// `sessions_set_default_agent`, `sessions_set_default_choices`, `sessions_want_agent` and
// `sessions_ask_choices`. Each answers null, or the operation's error.
//
//   register_choice_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_choice_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
