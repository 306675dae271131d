#pragma once
// A snapshot of a repository's whole working tree as a git tree, made without touching the
// repository: a scratch index and a scratch object folder in the program's private scratch folder,
// the repository's objects read through an alternate. Also how the tracked part differs from a
// base: a diffstat and a diff cut to what the page can show. Git LFS filters are off; hooks and the
// file-system monitor never run.
//
//   auto snapshot = TRY(snapshot_diff(folder, base_commit, environment));
//   if (snapshot.tree != last_tree) redraw(snapshot.diffstat, snapshot.diff);

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/run_captured.hpp"

namespace corvane {

// Git's empty tree, the base of a repository without commits.
inline constexpr char const* empty_tree_id = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// The diff text the page gets, in UTF-16 code units, and the bytes of git's output read for it
// (3 × (limit + 1): an output that fills the cap is always longer than the limit).
inline constexpr std::size_t diff_text_limit = 48000;
inline constexpr std::size_t diff_output_cap = 144003;
inline constexpr std::size_t snapshot_untracked_limit = 100;

struct SnapshotDiff {
    std::string tree;  // the whole working tree, untracked files that are not ignored included
    std::string diffstat;
    std::string diff;
    std::vector<std::string> untracked;  // at most `snapshot_untracked_limit`
    bool diff_truncated = false;
};

[[nodiscard]] std::expected<SnapshotDiff, std::string> snapshot_diff(std::filesystem::path const& folder,
                                                                     std::string const& base,
                                                                     Environment const& environment);

[[nodiscard]] std::expected<std::string, std::string> git_diffstat(std::filesystem::path const& folder,
                                                                   std::string const& base, std::string const& tree,
                                                                   Environment const& environment);

// The diff text and whether it was cut.
[[nodiscard]] std::expected<std::pair<std::string, bool>, std::string> git_diff_lines(
    std::filesystem::path const& folder, std::string const& base, std::string const& tree,
    Environment const& environment);

// The text cut to `diff_text_limit` UTF-16 code units: after the last newline before the first
// character that passes it, or just before that character without one; the flag says it was cut.
[[nodiscard]] std::pair<std::string, bool> cut_diff_text(std::string text);

// GIT_ALTERNATE_OBJECT_DIRECTORIES's value for one folder: quoted (with "\\" and "\"" escaped)
// when it holds the list separator ":" or a quote.
[[nodiscard]] std::string alternate_objects_value(std::string const& folder);

}  // namespace corvane
