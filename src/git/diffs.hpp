#pragma once
// What changed in one repository folder against a base commit, as the page lists it: tracked
// changes with their line counts (renames with their old path), untracked files counted from the
// disk, one path's change, and one change's patch. Knows nothing of sessions. Every git run is
// background work through the readers (15 s each).
//
//   auto files = TRY(list_changes(folder, base, environment));           // sorted by path
//   auto change = TRY(find_change(folder, base, "src/app.cpp", environment));
//   if (change) auto patch = TRY(file_patch(folder, base, *change, environment));  // none: too large

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/project_views.hpp"
#include "util/run_captured.hpp"

namespace corvane {

inline constexpr std::uint64_t patch_line_limit = 20000;
inline constexpr std::size_t patch_byte_limit = 1048576;
inline constexpr std::size_t check_attr_chunk = 500;
inline constexpr std::size_t binary_probe_bytes = 8000;

// What git's "diff" attribute says of an untracked path.
enum class DiffAttribute : std::uint8_t { Set, Unset, Unspecified };

using ChangesResult = std::expected<std::vector<ChangedFile>, std::string>;

// Tracked changes against `base`, in git's order; counts only when asked.
[[nodiscard]] ChangesResult diff_changes(std::filesystem::path const& folder, std::string const& base, bool with_counts,
                                         std::vector<std::string> const& pathspecs, Environment const& environment);

// Untracked files that are not ignored, in git's order (folders git does not descend into left out).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> untracked_files(
    std::filesystem::path const& folder, std::optional<std::string> const& pathspec, Environment const& environment);

[[nodiscard]] ChangesResult untracked_changes(std::filesystem::path const& folder, std::vector<std::string> const& paths,
                                              Environment const& environment);

// Reads the file, runs no git; nothing for a folder or a file that cannot be read.
[[nodiscard]] std::optional<ChangedFile> untracked_change(std::filesystem::path const& folder, std::string const& path,
                                                          std::map<std::string, DiffAttribute> const& classes);

// Tracked and untracked changes, sorted by path (bytes).
[[nodiscard]] ChangesResult list_changes(std::filesystem::path const& folder, std::string const& base,
                                         Environment const& environment);

// The change of one path; none when the path is not among the changes (a path that is empty,
// absolute or holds "." or ".." parts is not, and runs no git).
[[nodiscard]] std::expected<std::optional<ChangedFile>, std::string> find_change(std::filesystem::path const& folder,
                                                                                 std::string const& base,
                                                                                 std::string const& path,
                                                                                 Environment const& environment);

// The change's patch; none when it has more than `patch_line_limit` counted lines or its text more
// than `patch_byte_limit` bytes.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> file_patch(std::filesystem::path const& folder,
                                                                                std::string const& base,
                                                                                ChangedFile const& change,
                                                                                Environment const& environment);

}  // namespace corvane
