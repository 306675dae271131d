/*
 * Registers the handlers that show and change a project's workspace: its folder, where its
 * sessions work, its repositories and their branches. Each handler reads and checks its arguments
 * first, then calls the supervisor, so a bad argument leaves the workspace untouched. The
 * supervisor functions return either a value or an error, which answer_of turns into the page's
 * answer. The workspace command unpacks that result itself, because a second step needs the value.
 */
#include "shell/commands/project_commands.hpp"

#include <optional>
#include <string>

#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/projects/workspaces.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_project_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    dispatcher.add("sessions_workspace", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        auto project_name = TRY(call.text("projectName"));
        // The organisation is read as an optional, so a project without one is still passed to
        // ensure_workspace, with std::nullopt.
        auto organisation = TRY(call.arg<std::optional<std::string>>("organisation"));
        // Two steps in one job: the view runs git, so it is made from the record the first step
        // answered, after its lock is gone.
        auto workspace = ensure_workspace(*supervisor, project_id, project_name, organisation);
        // A failed first step is answered here, so workspace_view is never given a record that
        // does not exist.
        if (!workspace) return std::unexpected(reject(workspace.error()));
        // The view is a plain value with no error to unpack, hence answer_value where the other
        // handlers use answer_of.
        return answer_value(workspace_view(*supervisor, *workspace));
    });
    dispatcher.add("sessions_choose_working_folder", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        return answer_of(choose_working_folder(*supervisor, project_id));
    });
    dispatcher.add("sessions_set_sessions_in", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        // The place goes through its own reader into a SessionsIn, so set_sessions_in receives a
        // typed choice and not the page's raw text.
        auto place = TRY(call.arg_with<SessionsIn>(read_sessions_in_arg, "place"));
        return answer_of(set_sessions_in(*supervisor, project_id, place));
    });
    dispatcher.add("sessions_add_local_repository", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        return answer_of(add_local_repository(*supervisor, project_id));
    });
    // The context is unnamed because the list depends on no project or other argument.
    dispatcher.add("sessions_github_repositories", Runs::OnPool, [supervisor](CommandContext const&) -> Answer {
        return answer_of(list_github_repositories(*supervisor));
    });
    dispatcher.add("sessions_add_github_repository", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        auto owner = TRY(call.text("owner"));
        auto name = TRY(call.text("name"));
        return answer_of(add_github_repository(*supervisor, project_id, owner, name));
    });
    dispatcher.add("sessions_remove_repository", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto project_id = TRY(call.text("projectId"));
        auto repository_id = TRY(call.text("repositoryId"));
        return answer_of(remove_repository(*supervisor, project_id, repository_id));
    });
    dispatcher.add("sessions_branches", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        // Both ids are passed on, so the repository is looked up together with its project and not
        // by its own id alone.
        auto project_id = TRY(call.text("projectId"));
        auto repository_id = TRY(call.text("repositoryId"));
        return answer_of(repository_branches(*supervisor, project_id, repository_id));
    });
}

}  // namespace corvane::shell
