#pragma once
// Where a session's folder is, and where its agent works, from what the session's record says,
// checked against the disk: the session folder must be one made inside ".sessions", a recorded
// working folder must lie inside it, and the folder must still be there. Nothing is created or
// repaired here.
//
//   auto folder = TRY(session_working_folder(slot.working_folder, slot.live.session, slot.cwd));

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/cards.hpp"
#include "model/commands.hpp"
#include "model/session.hpp"

namespace corvane {

// 1 to 128 ASCII letters, digits, '-' and '_'.
[[nodiscard]] bool is_session_folder_name(std::string_view name);
// 1 to 128 ASCII letters, digits, spaces, '-', '.' and '_', the first not '.'.
[[nodiscard]] bool is_repository_folder_name(std::string_view name);

// The session's own folder: "{root}/.sessions/{name}" for a session in worktrees of its own,
// else the root folder itself (then without a look at the disk).
[[nodiscard]] std::expected<std::filesystem::path, CommandError> session_folder_path(std::filesystem::path const& root,
                                                                                     Session const& session);

// The folder the agent works in: the recorded one when it lies inside the session folder, else
// the worktree of the session's only repository, else the session folder.
[[nodiscard]] std::expected<std::filesystem::path, CommandError> session_working_folder(
    std::filesystem::path const& root, Session const& session, std::optional<std::filesystem::path> const& recorded);

[[nodiscard]] std::vector<std::string> folder_repository_names(std::vector<FolderRepository> const& repositories);

}  // namespace corvane
