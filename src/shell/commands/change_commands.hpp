#pragma once
// The page's commands over what a session did in its git repositories, each run on the blocking
// pool: the one-glance change (`sessions_change`), the changed files per repository
// (`sessions_changes`), one file's patch (`sessions_change_patch`), opening one of the session's
// pull requests (`sessions_open_pull_request`), a project's landed-branch check and clean-up
// (`sessions_check_landed`, `sessions_clear_landed`) and archiving (`sessions_archive`).
//
//   register_change_commands(layer.dispatcher(), supervisor);

#include <memory>

namespace corvane {
class Supervisor;
}

namespace corvane::shell {

class Dispatcher;

void register_change_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor);

}  // namespace corvane::shell
