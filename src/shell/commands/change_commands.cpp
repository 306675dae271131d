/*
 * Connects the page's commands on changes, pull requests and landed sessions to the functions that
 * carry them out on the supervisor. Each handler reads its arguments in turn, and TRY returns the
 * first failure as the command's answer, so the supervisor's functions are not called with
 * incomplete input.
 */
#include "shell/commands/change_commands.hpp"

#include <string>

#include "mcp/openers.hpp"
#include "model/commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/projects/changes.hpp"
#include "supervisor/projects/landed_sessions.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_change_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    // The captured shared pointer keeps the supervisor alive for as long as the dispatcher holds
    // the handler.
    dispatcher.add("sessions_change_patch", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        // The scope goes through a reader of its own instead of being taken as plain text, so a
        // value that reader rejects ends the command here.
        auto scope = TRY(call.arg_with<ChangeScope>(read_change_scope_arg, "scope"));
        auto repository = TRY(call.text("repository"));
        auto path = TRY(call.text("path"));
        return answer_of(change_patch(*supervisor, session_id, scope, repository, path));
    });
    dispatcher.add("sessions_change", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(session_change(*supervisor, session_id));
    });
    dispatcher.add("sessions_changes", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto scope = TRY(call.arg_with<ChangeScope>(read_change_scope_arg, "scope"));
        return answer_of(session_changes(*supervisor, session_id, scope));
    });
    dispatcher.add("sessions_open_pull_request", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto pull_request_id = TRY(call.text("pullRequestId"));
        return answer_of(open_pull_request(*supervisor, session_id, pull_request_id));
    });
    dispatcher.add("sessions_clear_landed", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        return answer_of(clear_landed(*supervisor, project_id));
    });
    dispatcher.add("sessions_check_landed", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        // This call gives no result to pass on, so the page gets null once it returns, whatever
        // the check found.
        check_landed(*supervisor, project_id);
        return answer_null();
    });
    dispatcher.add("sessions_archive", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        return answer_of(archive_session(*supervisor, session_id));
    });
}

}  // namespace corvane::shell
