/*
 * Registers the handlers that start a session from a request and restart one by its id, handing
 * back the supervisor's result or error.
 */
#include "shell/commands/session_commands.hpp"

#include <string>
#include <utility>

#include "shell/commands/dispatcher.hpp"
#include "supervisor/start/restarts.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_session_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    dispatcher.add("sessions_start", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto request = TRY(call.arg_with<StartSession>(read_start_session_arg, "req"));
        // The window's label is copied into a string of its own, and the request is moved since
        // the handler has no further use for it.
        return answer_of(start_session_from_request(*supervisor, std::string(call.window()), std::move(request)));
    });
    dispatcher.add("sessions_restart", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(restart_session(*supervisor, session_id));
    });
}

}  // namespace corvane::shell
