#pragma once
// The page's commands over a project's workspace on this PC, each run on the blocking pool:
// `sessions_workspace`, `sessions_choose_working_folder`, `sessions_set_sessions_in`,
// `sessions_add_local_repository`, `sessions_github_repositories`, `sessions_add_github_repository`,
// `sessions_remove_repository` and `sessions_branches`. Six answer the whole workspace as it is
// after the call, so the page redraws a project from the answer alone.
//
//   register_project_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_project_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
