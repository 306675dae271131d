/*
 * Registers the handlers for a session's terminal, remote access, Chrome setting and MCP servers.
 * Most work on one session named by its id, while the remote default is set per agent and the
 * Chrome default is read without arguments. Arguments are read in order and the first failure is
 * the answer, so no switch is changed by a half-read call. The results and errors of the
 * supervisor functions pass through unaltered in meaning.
 */
#include "shell/commands/remote_commands.hpp"

#include <string>

#include "conversation/mcp_servers.hpp"
#include "mcp/remote_switches.hpp"
#include "mcp/terminals.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_remote_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    dispatcher.add("sessions_open_in_terminal", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(open_session_in_terminal(*supervisor, session_id));
    });
    dispatcher.add("sessions_open_remote", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(open_remote(*supervisor, session_id));
    });
    dispatcher.add("sessions_set_remote_default", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        // The default is keyed by agent, not by session, so no sessionId is read;
        // sessions_set_remote below is the switch for one session.
        auto agent = TRY(call.arg<AgentId>("agent"));
        auto on = TRY(call.arg<bool>("on"));
        return answer_of(set_remote_default(*supervisor, agent, on));
    });
    dispatcher.add("sessions_chrome_on", Runs::OnPool, [supervisor](CommandContext const&) -> Answer {
        // Reading the default yields a plain value with no failure to report, so it goes through
        // answer_value.
        return answer_value(chrome_default(*supervisor));
    });
    dispatcher.add("sessions_set_chrome", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        // The page sends the wanted state and not a request to flip it, so repeating a call asks
        // for the same state again.
        auto on = TRY(call.arg<bool>("on"));
        return answer_of(set_chrome(*supervisor, session_id, on));
    });
    dispatcher.add("sessions_set_remote", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto on = TRY(call.arg<bool>("on"));
        return answer_of(set_remote(*supervisor, session_id, on));
    });
    dispatcher.add("sessions_mcp_servers", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(mcp_servers(*supervisor, session_id));
    });
    dispatcher.add("sessions_mcp_toggle", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto name = TRY(call.text("name"));
        // A server is addressed by session and name together, and enabled carries the wanted state
        // despite the word toggle in the command.
        auto enabled = TRY(call.arg<bool>("enabled"));
        return answer_of(mcp_toggle(*supervisor, session_id, name, enabled));
    });
    dispatcher.add("sessions_mcp_reconnect", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto name = TRY(call.text("name"));
        return answer_of(mcp_reconnect(*supervisor, session_id, name));
    });
}

}  // namespace corvane::shell
