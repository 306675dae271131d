/*
 * Registers five handlers that turn a page call into work on the supervisor beyond the page
 * itself. Each handler reads its named arguments, passes them to a supervisor function and hands
 * the result back as an Answer. An argument that fails to read ends the handler before that work
 * starts. Opening a project terminal is the one command here made of two dependent steps.
 */
#include "shell/commands/listener_commands.hpp"

#include <cstdint>
#include <string>

#include "mcp/openers.hpp"
#include "mcp/terminals.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_listener_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    // The handler holds its own copy of the shared pointer, so the Supervisor lives at least as
    // long as the registered command.
    dispatcher.add("sessions_listeners", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(session_listeners(*supervisor, session_id));
    });
    dispatcher.add("sessions_open_listener", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        // The uint16_t type holds 0 to 65535, so open_listener cannot be handed a negative or
        // larger port.
        auto port = TRY(call.arg<std::uint16_t>("port"));
        return answer_of(open_listener(*supervisor, session_id, port));
    });
    dispatcher.add("sessions_open_terminal", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        // The folder is made first; only a folder that is there gets a terminal.
        auto folder = project_terminal_folder(*supervisor, project_id);
        // This check must precede the dereference below, since folder holds a value only on
        // success.
        if (!folder) return std::unexpected(reject(folder.error()));
        return answer_of(open_terminal_at(*supervisor, *folder));
    });
    dispatcher.add("sessions_open_agent_in_terminal", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        auto agent = TRY(call.arg<AgentId>("agent"));
        return answer_of(open_agent_in_terminal(*supervisor, project_id, agent));
    });
    dispatcher.add("sessions_open_artifact", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto artifact_id = TRY(call.text("artifactId"));
        return answer_of(open_artifact(*supervisor, session_id, artifact_id));
    });
}

}  // namespace corvane::shell
