#include "supervisor/workspaces.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t project_id_limit = 128;

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether the folder's file information can be read: a folder that cannot counts as not there yet.
bool folder_is_there(fs::path const& folder) {
    std::error_code error;
    auto const status = fs::status(folder, error);
    return !error && status.type() != fs::file_type::not_found;
}

// One folder that is not valid UTF-8 would fail every later write of the whole table.
std::expected<fs::path, CommandError> writable_folder(fs::path folder) {
    if (!is_valid_utf8(folder.native())) return std::unexpected(CommandError::invalid("path contains invalid UTF-8 characters"));
    return folder;
}

std::vector<fs::path> other_folders(std::vector<WorkspaceRecord> const& workspaces, std::string const& project_id) {
    std::vector<fs::path> folders;
    for (auto const& workspace : workspaces)
        if (workspace.project_id != project_id) folders.push_back(workspace.folder);
    return folders;
}

}  // namespace

bool is_project_id(std::string_view id) {
    return !id.empty() && id.size() <= project_id_limit && std::ranges::all_of(id, is_id_byte);
}

std::expected<WorkspaceRecord, CommandError> ensure_workspace(Supervisor& supervisor, std::string const& project_id,
                                                             std::string_view project_name,
                                                             std::optional<std::string> const& organisation) {
    if (!is_project_id(project_id)) return std::unexpected(CommandError::not_found("No such project"));
    fs::path const home = supervisor.home_folder();
    std::string_view const trimmed = trim_white_space(project_name);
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
    auto found = std::ranges::find(workspaces, project_id, &WorkspaceRecord::project_id);
    if (found == workspaces.end()) {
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

}  // namespace corvane
