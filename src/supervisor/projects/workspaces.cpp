/*
 * Keeps one workspace record per project: a folder, the repositories in it and a few settings.
 * Slow work such as dialogs, git and cloning runs with the supervisor's lock free, so functions
 * copy what they need, do that work, then take the lock again and repeat the lookups and duplicate
 * tests before they store anything. Each stored change is followed by queue_workspaces under the
 * same lock. The views sent back are built last, from a copy of the record, because building one
 * asks git about the repositories.
 */
#include "supervisor/projects/workspaces.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "git/branches.hpp"
#include "git/git_runner.hpp"
#include "git/github.hpp"
#include "git/repository_state.hpp"
#include "json/ascii.hpp"
#include "util/ids.hpp"
#include "supervisor/host.hpp"
#include "supervisor/supervisor.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t project_id_limit = 128;

// ASCII only: the bytes of a multi-byte UTF-8 character fail. Project ids use this set as it is,
// and is_usable_folder_name adds the space and the dot.
bool is_id_byte(char c) {
    return json::is_ascii_alnum(c) || c == '-' || c == '_';
}

// Whether the folder's file information can be read: a folder that cannot counts as not there yet.
bool folder_is_there(fs::path const& folder) {
    // With an error_code the call reports a failure instead of throwing. status follows links, so
    // a link whose target is missing counts as not there.
    std::error_code error;
    auto const status = fs::status(folder, error);
    return !error && status.type() != fs::file_type::not_found;
}

// One folder that is not valid UTF-8 would fail every later write of the whole table.
std::expected<fs::path, CommandError> writable_folder(fs::path folder) {
    if (!is_valid_utf8(folder.native())) return std::unexpected(CommandError::invalid("path contains invalid UTF-8 characters"));
    return folder;
}

// Leaves out the project's own folder, so only the places of other projects are passed to
// free_workspace_folder.
std::vector<fs::path> other_folders(std::vector<WorkspaceRecord> const& workspaces, std::string const& project_id) {
    std::vector<fs::path> folders;
    for (auto const& workspace : workspaces)
        if (workspace.project_id != project_id) folders.push_back(workspace.folder);
    return folders;
}

// The pointer leads into the workspaces vector: it holds only under the lock, and only until a
// record is added or removed.
WorkspaceRecord* find_workspace(SupervisorState& state, std::string const& project_id) {
    auto const found = std::ranges::find(state.workspaces, project_id, &WorkspaceRecord::project_id);
    return found == state.workspaces.end() ? nullptr : &*found;
}

// A local repository's folder name: 1 to 128 bytes of ASCII letters, digits, spaces, "-", "." and
// "_", not beginning with ".".
bool is_usable_folder_name(std::string_view name) {
    // "my repo-1.2" passes, ".git" fails on its first byte, and a name with an accented letter
    // fails on its bytes outside ASCII.
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    return std::ranges::all_of(name, [](char c) {
        return is_id_byte(c) || c == ' ' || c == '.';
    });
}

CommandError git_error(std::string message) { return CommandError::make(ErrorCode::Git, std::move(message)); }

CommandError name_taken(std::string_view name) {
    return git_error(fmt::format("A repository named {} is already in this project.", name));
}

// Output used as a path loses one trailing line break only: a folder named "proj " keeps its name.
std::string without_line_break(std::string text) {
    // The line feed stands last in a two-byte line break, so it has to go first for the carriage
    // return to be found.
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    return text;
}

}  // namespace

CommandError no_workspace_error() {
    return CommandError::make(ErrorCode::NoWorkspace, "This project has no workspace on this PC yet.");
}

// An id of 128 bytes passes, one of 129 does not. ensure_workspace and choose_working_folder ask
// this because they can create a record; elsewhere an unusable id simply finds no workspace.
bool is_project_id(std::string_view id) {
    return !id.empty() && id.size() <= project_id_limit && std::ranges::all_of(id, is_id_byte);
}

// Returns the project's record, made on first use. A record made without an organisation is
// provisional: the first later call that names one settles it, and moves the folder only if
// nothing is on disk at the old place. The result is a copy taken under the lock and may go out of
// date.
std::expected<WorkspaceRecord, CommandError> ensure_workspace(Supervisor& supervisor, std::string const& project_id,
                                                             std::string_view project_name,
                                                             std::optional<std::string> const& organisation) {
    if (!is_project_id(project_id)) return std::unexpected(CommandError::not_found("No such project"));
    fs::path const home = supervisor.home_folder();
    std::string_view const trimmed = trim_white_space(project_name);
    // A blank name becomes none, so it cannot overwrite a name recorded earlier.
    std::optional<std::string> const name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);

    // The folder of a workspace made without an organisation is looked at on disk before the
    // lock is taken: nothing waits on the disk while the whole supervisor waits.
    std::optional<fs::path> looked_at;
    if (organisation) {
        auto state = supervisor.lock();
        auto const found = std::ranges::find(state->workspaces, project_id, &WorkspaceRecord::project_id);
        if (found != state->workspaces.end() && found->without_organisation) looked_at = found->folder;
    }
    bool const looked_at_is_there = looked_at && folder_is_there(*looked_at);

    auto state = supervisor.lock();
    auto& workspaces = state->workspaces;
    // Looked up afresh, because the table may have changed while the lock was free.
    auto found = std::ranges::find(workspaces, project_id, &WorkspaceRecord::project_id);
    if (found == workspaces.end()) {
        // TRY leaves before the record is added, so a folder that is not valid UTF-8 puts nothing
        // in the table.
        auto folder =
            TRY(writable_folder(free_workspace_folder(home, project_id, project_name, organisation, other_folders(workspaces, project_id))));
        workspaces.push_back(WorkspaceRecord{
            .project_id = project_id,
            .folder = std::move(folder),
            .repositories = {},
            .sessions_in = std::nullopt,
            .without_organisation = !organisation.has_value(),
            .project_name = name,
        });
        supervisor.queue_workspaces(*state);
        return workspaces.back();
    }

    // A folder not looked at before the lock (the record changed meanwhile) is kept, as one that
    // is there: nothing is moved on a guess.
    bool const settles = organisation && found->without_organisation;
    // Say the record holds folder A and A was looked at. If A is missing on disk, a new folder is
    // worked out; if it exists, it stays and only the flag is cleared. If the record holds B by
    // now, the look at A says nothing about it and B stays. A failing TRY returns before a field
    // is touched.
    std::optional<fs::path> moved;
    if (settles && looked_at && *looked_at == found->folder && !looked_at_is_there)
        moved = TRY(writable_folder(
            free_workspace_folder(home, project_id, project_name, *organisation, other_folders(workspaces, project_id))));

    bool changed = false;
    if (name && found->project_name != name) {
        found->project_name = name;
        changed = true;
    }
    if (settles) {
        if (moved) found->folder = std::move(*moved);
        found->without_organisation = false;
        changed = true;
    }
    if (changed) supervisor.queue_workspaces(*state);
    return *found;
}

// Called with the lock held. Clearing without_organisation pins the folder: add_github_repository
// is about to clone into it, and a later ensure_workspace that names an organisation then no
// longer moves it.
std::expected<WorkspaceRecord, CommandError> project_workspace(Supervisor& supervisor, SupervisorState& state,
                                                              std::string const& project_id) {
    WorkspaceRecord* const workspace = find_workspace(state, project_id);
    if (workspace == nullptr) return std::unexpected(no_workspace_error());
    if (workspace->without_organisation) {
        workspace->without_organisation = false;
        supervisor.queue_workspaces(state);
    }
    return *workspace;
}

std::expected<WorkspaceView, CommandError> set_sessions_in(Supervisor& supervisor, std::string const& project_id,
                                                          SessionsIn place) {
    WorkspaceRecord copy;
    {
        auto state = supervisor.lock();
        WorkspaceRecord* const workspace = find_workspace(*state, project_id);
        if (workspace == nullptr) return std::unexpected(no_workspace_error());
        workspace->sessions_in = place;
        supervisor.queue_workspaces(*state);
        copy = *workspace;
    }
    return workspace_view(supervisor, copy);
}

// The dialog may stay open long, so the workspace is looked up only afterwards. A cancelled dialog
// is a success without a view, not an error. A project without a record gets one here, whereas
// add_local_repository needs one to exist.
std::expected<std::optional<WorkspaceView>, CommandError> choose_working_folder(Supervisor& supervisor,
                                                                              std::string const& project_id) {
    if (!is_project_id(project_id)) return std::unexpected(CommandError::not_found("No such project"));
    auto const chosen = supervisor.host().choose_folder("Choose this project's working folder");
    if (!chosen) return std::optional<WorkspaceView>();
    fs::path const folder = TRY(writable_folder(fs::path(*chosen)));
    WorkspaceRecord copy;
    {
        auto state = supervisor.lock();
        if (WorkspaceRecord* const workspace = find_workspace(*state, project_id)) {
            // The repositories keep their recorded paths; only the folder changes. With the flag
            // cleared, ensure_workspace does not move a folder the user chose.
            workspace->folder = folder;
            workspace->without_organisation = false;
            copy = *workspace;
        } else {
            state->workspaces.push_back(WorkspaceRecord{.project_id = project_id, .folder = folder});
            copy = state->workspaces.back();
        }
        supervisor.queue_workspaces(*state);
    }
    return std::optional<WorkspaceView>(workspace_view(supervisor, copy));
}

std::expected<WorkspaceView, CommandError> remove_repository(Supervisor& supervisor, std::string const& project_id,
                                                            std::string const& repository_id) {
    WorkspaceRecord copy;
    {
        auto state = supervisor.lock();
        WorkspaceRecord* const workspace = find_workspace(*state, project_id);
        if (workspace == nullptr) return std::unexpected(no_workspace_error());
        // Only the record is erased; nothing on disk is touched. erase_if returns how many went,
        // so 0 means the id was not in this project.
        if (std::erase_if(workspace->repositories, [&](auto const& r) { return r.id == repository_id; }) == 0)
            return std::unexpected(CommandError::not_found("That repository is not in this project."));
        supervisor.queue_workspaces(*state);
        copy = *workspace;
    }
    return workspace_view(supervisor, copy);
}

// Works from what the caller already knows, without asking git. start_branch is the last branch
// unless that is gone, else the default: with "main" as the default, a last branch "fix" gives
// "fix", and "main" once last_gone is set.
RepositoryView repository_view(RepositoryRecord const& record, RemoteKind remote,
                               std::optional<std::string> const& default_branch, std::optional<std::string_view> home) {
    bool const gone = record.last_gone && record.last_branch;
    return RepositoryView{
        .id = record.id,
        .name = record.name,
        .source = record.source,
        .github = record.github,
        .display_path = home ? display_path_with_home(record.path, home) : display_path(record.path),
        .remote = remote,
        .default_branch = default_branch,
        .last_branch = record.last_branch,
        .last_gone = gone,
        .start_branch = record.last_branch && !record.last_gone ? record.last_branch : default_branch,
    };
}

// Asks git about each repository, so call it with the lock free and with a copy of the record.
WorkspaceView workspace_view(Supervisor& supervisor, WorkspaceRecord const& workspace) {
    auto const environment = supervisor.environment();
    std::string const home = supervisor.home_folder().string();
    WorkspaceView view{.project_id = workspace.project_id,
                       .name = to_valid_utf8(workspace.folder.filename().native()),
                       .display_path = display_path_with_home(workspace.folder, home),
                       .repositories = {},
                       .sessions_in = workspace.sessions_in};
    for (auto const& repository : workspace.repositories) {
        auto const base = repository_base_branch(repository.path, *environment);
        // The stored default branch counts only where there is a remote. With no remote, "main"
        // stored and "dev" as the base branch, the view shows "dev"; with a remote but nothing
        // stored, the base branch fills in too.
        std::optional<std::string> const default_branch =
            base.remote == RemoteKind::None || !repository.default_branch ? base.branch : repository.default_branch;
        view.repositories.push_back(repository_view(repository, base.remote, default_branch, home));
    }
    return view;
}

std::expected<std::optional<WorkspaceView>, CommandError> add_local_repository(Supervisor& supervisor,
                                                                             std::string const& project_id) {
    {
        // Tested before the dialog opens, so nobody picks a folder for a project that cannot take
        // it. The test is repeated below, as the record may go while the dialog is open.
        auto state = supervisor.lock();
        if (find_workspace(*state, project_id) == nullptr) return std::unexpected(no_workspace_error());
    }
    auto const chosen = supervisor.host().choose_folder("Choose a git repository for this project");
    if (!chosen) return std::optional<WorkspaceView>();
    fs::path const picked = TRY(writable_folder(fs::path(*chosen)));
    auto const environment = supervisor.environment();
    std::string const home = supervisor.home_folder().string();
    // The top folder as git prints it, not trimmed of white space: only its line break goes.
    auto const ran = run_git_bytes(picked, *environment, {"rev-parse", "--show-toplevel"});
    if (!ran) return std::unexpected(git_error(fmt::format("{} is not a git repository.", display_path_with_home(picked, home))));
    // A folder picked inside a repository is replaced by the repository's top: picking
    // /src/app/lib records /src/app under the name app.
    fs::path const top = TRY(writable_folder(fs::path(without_line_break(*ran))));
    std::string const name = to_valid_utf8(top.filename().native());
    // The top can be the root of a file system, which has no last name part and so cannot name a
    // repository.
    if (top.filename().empty() || !is_usable_folder_name(name))
        return std::unexpected(
            git_error(fmt::format("{} has a folder name corvane cannot use.", display_path_with_home(top, home))));
    auto const github = origin_github_name(top, *environment);

    WorkspaceRecord copy;
    {
        auto state = supervisor.lock();
        WorkspaceRecord* const workspace = find_workspace(*state, project_id);
        if (workspace == nullptr) return std::unexpected(no_workspace_error());
        // The path is tested before the name to give the closer message: the same folder again is
        // already in the project, while another folder with the same last part is a name clash.
        if (std::ranges::find(workspace->repositories, top, &RepositoryRecord::path) != workspace->repositories.end())
            return std::unexpected(git_error(fmt::format("{} is already in this project.", name)));
        if (std::ranges::find(workspace->repositories, name, &RepositoryRecord::name) != workspace->repositories.end())
            return std::unexpected(name_taken(name));
        workspace->repositories.push_back(RepositoryRecord{.id = "repo-" + new_random_id(supervisor.clock()),
                                                           .name = name,
                                                           .source = RepositorySource::Local,
                                                           .github = github,
                                                           .path = top});
        supervisor.queue_workspaces(*state);
        copy = *workspace;
    }
    return std::optional<WorkspaceView>(workspace_view(supervisor, copy));
}

// The remembered names are replaced only after a successful listing, so a failed one leaves the
// earlier names in place.
std::expected<std::vector<GitHubRepository>, CommandError> list_github_repositories(Supervisor& supervisor) {
    auto const environment = supervisor.environment();
    auto rows = list_user_repositories(*environment);
    if (!rows) return std::unexpected(CommandError::make(ErrorCode::GithubUnavailable, rows.error()));
    auto state = supervisor.lock();
    state->listed_github_repositories.clear();
    for (auto const& row : *rows) state->listed_github_repositories.emplace_back(row.owner, row.name);
    return std::move(*rows);
}

// The tests that can refuse the request come before the clone, which may take long. As the clone
// runs with the lock free, add_github_repository_locked looks for the project and for a name clash
// again before it records anything.
std::expected<WorkspaceView, CommandError> add_github_repository(Supervisor& supervisor, std::string const& project_id,
                                                                std::string const& owner, std::string const& name) {
    if (!is_github_name_part(owner) || !is_github_name_part(name))
        return std::unexpected(CommandError::not_found(fmt::format("{}/{} is not a GitHub repository name.", owner, name)));
    // A repository absent from the remembered list may be newer than that list, so it is read
    // again once before the request is refused.
    if (!supervisor.github_repository_listed(owner, name)) {
        TRY(list_github_repositories(supervisor));
        if (!supervisor.github_repository_listed(owner, name))
            return std::unexpected(
                CommandError::not_found(fmt::format("{}/{} is not one of your GitHub repositories.", owner, name)));
    }
    WorkspaceRecord workspace;
    {
        auto state = supervisor.lock();
        workspace = TRY(project_workspace(supervisor, *state, project_id));
    }
    if (std::ranges::find(workspace.repositories, name, &RepositoryRecord::name) != workspace.repositories.end())
        return std::unexpected(name_taken(name));
    // Made from the copied record and stored as the repository's path later, so the path stays
    // right even if the workspace folder is changed during the clone.
    fs::path const destination = workspace.folder / name;
    GitHubName const repository{owner, name};
    auto const environment = supervisor.environment();
    auto cloned = clone_github_repository(repository, destination, *environment);
    if (!cloned) {
        // The cause is told from the wording alone, so a change to these sentences can change the
        // error code. A message with neither phrase, such as "access denied", is reported as Git.
        std::string const& sentence = cloned.error();
        // The runner's sentence for a missing gh, and gh's own advice when it is not signed in.
        bool const unavailable = sentence != "Git is not installed on this PC." &&
                                 (sentence.find("not installed") != std::string::npos ||
                                  sentence.find("gh auth login") != std::string::npos);
        return std::unexpected(CommandError::make(unavailable ? ErrorCode::GithubUnavailable : ErrorCode::Git, sentence));
    }
    return add_github_repository_locked(supervisor, project_id, repository, destination, name);
}

// Takes the lock itself, so callers must not hold it. The clone has to be at destination already;
// only its record is added here.
std::expected<WorkspaceView, CommandError> add_github_repository_locked(Supervisor& supervisor,
                                                                       std::string const& project_id,
                                                                       GitHubName const& repository,
                                                                       fs::path const& destination,
                                                                       std::string const& name) {
    WorkspaceRecord copy;
    {
        auto state = supervisor.lock();
        WorkspaceRecord* const workspace = find_workspace(*state, project_id);
        if (workspace == nullptr) return std::unexpected(no_workspace_error());
        if (std::ranges::find(workspace->repositories, name, &RepositoryRecord::name) != workspace->repositories.end())
            return std::unexpected(name_taken(name));
        workspace->repositories.push_back(RepositoryRecord{.id = "repo-" + new_random_id(supervisor.clock()),
                                                           .name = name,
                                                           .source = RepositorySource::Github,
                                                           .github = repository,
                                                           .path = destination});
        supervisor.queue_workspaces(*state);
        copy = *workspace;
    }
    return workspace_view(supervisor, copy);
}

// The repository is looked up both before and after the git call. If it was removed in between,
// nothing is stored and the reply is built from the first copy.
std::expected<BranchesReply, CommandError> repository_branches(Supervisor& supervisor, std::string const& project_id,
                                                              std::string const& repository_id) {
    auto const not_here = [] { return CommandError::not_found("That repository is not in this project."); };
    // A missing workspace and a missing repository both give null, and so the same error. The
    // pointer holds only while the lock is held.
    auto const find_repository = [&](SupervisorState& state) -> RepositoryRecord* {
        WorkspaceRecord* const workspace = find_workspace(state, project_id);
        if (workspace == nullptr) return nullptr;
        auto const found = std::ranges::find(workspace->repositories, repository_id, &RepositoryRecord::id);
        return found == workspace->repositories.end() ? nullptr : &*found;
    };
    RepositoryRecord record;
    {
        auto state = supervisor.lock();
        RepositoryRecord const* const found = find_repository(*state);
        if (found == nullptr) return std::unexpected(not_here());
        record = *found;
    }
    auto const environment = supervisor.environment();
    auto listing = list_branches(record.path, record.default_branch, *environment);
    if (!listing) return std::unexpected(git_error(listing.error()));
    {
        auto state = supervisor.lock();
        if (RepositoryRecord* const found = find_repository(*state)) {
            // A listing that did not reach the remote says nothing certain about it, so it must
            // not mark a branch as gone or replace the stored default.
            if (listing->reached) {
                if (listing->remote != RemoteKind::None) found->default_branch = listing->default_branch;
                // With "fix" as the last branch and only "main" and "dev" listed, last_gone
                // becomes true; it returns to false once "fix" is listed again. Without a last
                // branch it is false, and the name is not read.
                found->last_gone = found->last_branch && std::ranges::find(listing->branches, *found->last_branch,
                                                                           &BranchItem::name) == listing->branches.end();
            }
            supervisor.queue_workspaces(*state);
            // Copied again so that the view in the reply shows the marks just stored.
            record = *found;
        }
    }
    std::string const home = supervisor.home_folder().string();
    return BranchesReply{.branches = std::move(listing->branches),
                         .reached = listing->reached,
                         .repository = repository_view(record, listing->remote, listing->default_branch, home)};
}

}  // namespace corvane
