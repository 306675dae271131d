#pragma once
// A project's workspace on this PC: the record of `workspaces.json` that names the project's
// folder, its repositories and where its sessions work. A session start or the page opening a
// project makes sure the project has one.
//
//   WorkspaceRecord workspace = TRY(ensure_workspace(*supervisor, "p1", "Shop", "Acme"));
//   WorkspaceView view = workspace_view(*supervisor, workspace);   // runs git: never under the lock
//   auto state = supervisor->lock();
//   WorkspaceRecord settled = TRY(project_workspace(*supervisor, *state, "p1"));
//
// The table changes under the supervisor's lock and goes whole to the store writer; nothing here
// creates or moves a folder on disk. The folder dialog and git run with the lock released.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "model/project_views.hpp"
#include "model/store_records.hpp"

namespace corvane {

class Supervisor;
struct SupervisorState;

// 1 to 128 bytes, each an ASCII letter, an ASCII digit, '-' or '_'.
[[nodiscard]] bool is_project_id(std::string_view id);

// The project's workspace, created with a new folder when there is none: a changed (trimmed,
// non-empty) project name is stored, and an organisation given for a workspace made without one
// settles it, with a new folder under the organisation while the old one does not exist yet. A
// project id of another form fails with "not-found" "No such project".
[[nodiscard]] std::expected<WorkspaceRecord, CommandError> ensure_workspace(Supervisor& supervisor,
                                                                           std::string const& project_id,
                                                                           std::string_view project_name,
                                                                           std::optional<std::string> const& organisation);

// A copy of the project's workspace, its folder settled from now on (a workspace made without an
// organisation no longer moves under one); "no-workspace" when the project has none. The caller
// holds the supervisor's lock and passes its state.
[[nodiscard]] std::expected<WorkspaceRecord, CommandError> project_workspace(Supervisor& supervisor,
                                                                            SupervisorState& state,
                                                                            std::string const& project_id);

// Where the project's sessions work from now on.
[[nodiscard]] std::expected<WorkspaceView, CommandError> set_sessions_in(Supervisor& supervisor,
                                                                        std::string const& project_id,
                                                                        SessionsIn place);

// Asks the person for the project's folder (making the workspace when there is none); nothing when
// they cancel. Nothing on disk moves: repositories keep their paths.
[[nodiscard]] std::expected<std::optional<WorkspaceView>, CommandError> choose_working_folder(
    Supervisor& supervisor, std::string const& project_id);

// Forgets a repository of the workspace; its folders on disk stay.
[[nodiscard]] std::expected<WorkspaceView, CommandError> remove_repository(Supervisor& supervisor,
                                                                          std::string const& project_id,
                                                                          std::string const& repository_id);

// The page's view of a workspace: each repository's origin and branches read with git (two reads
// each), so never under the supervisor's lock. Never fails.
[[nodiscard]] WorkspaceView workspace_view(Supervisor& supervisor, WorkspaceRecord const& workspace);

// One repository's view from its record, its origin's kind and its default branch; runs nothing.
[[nodiscard]] RepositoryView repository_view(RepositoryRecord const& record, RemoteKind remote,
                                             std::optional<std::string> const& default_branch,
                                             std::optional<std::string_view> home = std::nullopt);

// Adds the git repository the person picks (its top folder, when they pick a folder inside it);
// nothing when they cancel.
[[nodiscard]] std::expected<std::optional<WorkspaceView>, CommandError> add_local_repository(
    Supervisor& supervisor, std::string const& project_id);

// Clones one of the person's GitHub repositories into the workspace folder and adds it. The
// person's repositories are listed first when this one is not among those listed last.
[[nodiscard]] std::expected<WorkspaceView, CommandError> add_github_repository(Supervisor& supervisor,
                                                                              std::string const& project_id,
                                                                              std::string const& owner,
                                                                              std::string const& name);

// Records a cloned GitHub repository in the workspace (looked up again: the clone took a while).
[[nodiscard]] std::expected<WorkspaceView, CommandError> add_github_repository_locked(
    Supervisor& supervisor, std::string const& project_id, GitHubName const& repository,
    std::filesystem::path const& destination, std::string const& name);

// The person's GitHub repositories, remembered as the ones a repository may be added from.
[[nodiscard]] std::expected<std::vector<GitHubRepository>, CommandError> list_github_repositories(
    Supervisor& supervisor);

// The branches of a repository of the project for the page, and what they tell of its record:
// origin's default branch, and whether the last branch used is gone.
[[nodiscard]] std::expected<BranchesReply, CommandError> repository_branches(Supervisor& supervisor,
                                                                            std::string const& project_id,
                                                                            std::string const& repository_id);

// "no-workspace" "This project has no workspace on this PC yet."
[[nodiscard]] CommandError no_workspace_error();

}  // namespace corvane
