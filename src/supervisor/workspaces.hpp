#pragma once
// A project's workspace on this PC: the record of `workspaces.json` that names the project's
// folder, its repositories and where its sessions work. A session start or the page opening a
// project makes sure the project has one.
//
//   WorkspaceRecord workspace = TRY(ensure_workspace(*supervisor, "p1", "Shop", "Acme"));
//
// The table changes under the supervisor's lock and goes whole to the store writer; nothing here
// creates or moves a folder on disk.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/commands.hpp"
#include "model/store_records.hpp"

namespace corvane {

class Supervisor;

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

}  // namespace corvane
