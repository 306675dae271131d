#pragma once
// Paths and folders:
//   display_path("/home/ann/src/app") == "~/src/app"          (HOME=/home/ann)
//   auto real = TRY(canonical_path(folder));
//   TRY(remove_folder(worktree));                              // a missing folder is fine
//   folder_name_from("My App: beta/2") == "My App beta 2"
//   free_workspace_folder(home, project_id, "Shop", "Acme", used) == home/"Corvane/Acme/Shop 2"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

// The path as text (invalid UTF-8 replaced), with the home folder ($HOME of the program) written
// "~" when the path is the home folder or lies inside it.
[[nodiscard]] std::string display_path(std::filesystem::path const& path);
// The same against a given home: "~" replaces it only when a separator follows it or the path
// ends there; trailing separators of the home are ignored, and a home of "/" is never replaced.
[[nodiscard]] std::string display_path_with_home(std::filesystem::path const& path, std::optional<std::string_view> home);

[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical_path(std::filesystem::path const& path);

// The file a chain of symbolic links at the path ends in (the path itself when it is no link; a
// relative link counts from its own folder); a link whose target is missing names that target, so
// a write creates it there.
[[nodiscard]] std::filesystem::path link_target(std::filesystem::path path);

// Removes the folder and everything in it, after making its folders writable (links are never
// followed). A folder that does not exist counts as removed.
[[nodiscard]] std::expected<void, std::error_code> remove_folder(std::filesystem::path const& folder);

// A folder name made of the text: letters and digits of any script, spaces, '-', '.' and '_'; at
// most 80 characters; nothing when nothing usable is left.
[[nodiscard]] std::optional<std::string> folder_name_from(std::string_view text);

// The folder of a new workspace: home/Corvane[/organisation]/project, numbered " 2", " 3", ...
// until it is free of the used folders (compared in lower case, component by component).
[[nodiscard]] std::filesystem::path free_workspace_folder(std::filesystem::path const& home, std::string_view fallback_name,
                                                          std::string_view project_name,
                                                          std::optional<std::string_view> organisation_name,
                                                          std::vector<std::filesystem::path> const& used_folders);

}  // namespace corvane
