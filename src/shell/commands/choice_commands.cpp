/*
 * Ties the page's choice commands to operations on the supervisor. Each body reads its arguments
 * first, and TRY leaves at the first one that fails with that read's rejection, so the operation
 * runs only when they have all been read. The bodies hold their own shared pointer, which keeps
 * the supervisor alive for as long as the dispatcher holds them.
 */
#include "shell/commands/choice_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "shell/commands/dispatcher.hpp"
#include "supervisor/runner/choice_flows.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_choice_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    // The two switches differ only in argument key and SwitchLine. The key is moved into the
    // stored body because the body runs long after this helper has returned; the helper's
    // by-reference captures are used during registration only.
    auto const switch_command = [&](std::string_view name, std::string key, SwitchLine what) {
        dispatcher.add(name, Runs::OnPool, [supervisor, key = std::move(key), what](CommandContext const& call) -> Answer {
            auto session_id = TRY(call.text("sessionId"));
            auto id = TRY(call.text(key));
            return answer_of(set_mode_or_model(*supervisor, session_id, what, id));
        });
    };
    switch_command("sessions_set_mode", "modeId", SwitchLine::Mode);
    switch_command("sessions_set_model", "modelId", SwitchLine::Model);

    dispatcher.add("sessions_set_agents", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto list = TRY(call.arg<std::vector<AgentId>>("list"));
        return answer_of(set_agents(*supervisor, std::move(list)));
    });
    dispatcher.add("sessions_set_default_agent", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto agent = TRY(call.arg<AgentId>("agent"));
        set_default_agent(*supervisor, agent);
        return answer_null();
    });
    dispatcher.add("sessions_set_default_choices", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto agent = TRY(call.arg<AgentId>("agent"));
        auto model = TRY(call.text("model"));
        auto mode = TRY(call.text("mode"));
        return answer_of(set_default_choices(*supervisor, agent, model, mode));
    });
    dispatcher.add("sessions_want_agent", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto agent = TRY(call.arg<AgentId>("agent"));
        want_agent(*supervisor, agent);
        return answer_null();
    });
    // The page gets null here, not the choices themselves.
    dispatcher.add("sessions_ask_choices", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto agent = TRY(call.arg<AgentId>("agent"));
        agent_choices(*supervisor, agent);
        return answer_null();
    });
}

}  // namespace corvane::shell
