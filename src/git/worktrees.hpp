#pragma once
// A session's worktrees: its branch name, and one git worktree per repository on that branch in
// the session's folder under the workspace's ".sessions" folder. A start that fails halfway
// leaves no worktree, branch or session folder behind.
//
//   std::string const branch = session_branch_name(card_id, prompt);
//   auto folder = add_session_worktree(workspace, "fix-login-3f2a", branch,
//                                      {{"web", "/home/me/acme/web", commit}}, environment);

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/repository_state.hpp"
#include "util/clock.hpp"
#include "util/run_captured.hpp"

namespace corvane {

inline constexpr std::chrono::seconds worktree_add_limit{120};
inline constexpr std::chrono::seconds worktree_undo_limit{15};

// Lower-cased words of ASCII letters and digits, at most `words` of them, joined by "-"; a word
// is not taken once the words so far and it would pass 32 characters (the hyphens not counted).
[[nodiscard]] std::string branch_slug(std::string_view text, std::size_t words);

// The slug of the card id (two words) or of the prompt (five words), "-" and four hexadecimal
// digits of a new id; "session-" and the digits when the slug is empty.
[[nodiscard]] std::string session_branch_name(std::optional<std::string_view> card_id, std::string_view prompt,
                                              Clock const& clock = real_clock());

// A name git accepts for a branch: no "..", "@{", "//", control characters, spaces or any of
// "~^:?*[\\"; no part beginning with "." or ending with ".lock"; not "@" or "HEAD", neither beginning
// with "-" or "/" nor ending with "/" or ".".
[[nodiscard]] bool is_valid_branch_name(std::string_view name);

struct WorktreeItem {
    std::string name;             // the repository's folder name, also the worktree folder's name
    std::filesystem::path folder;  // the repository, where git runs
    std::string commit;           // where the session's branch starts
};

struct MadeWorktree {
    std::filesystem::path repository;
    std::filesystem::path worktree;
    bool branch_made = true;  // the session's branch was made by this worktree's add
};

// Makes "{workspace}/.sessions/{session_folder}" and one worktree per item on the new `branch`;
// the session folder, or the sentence of the first failure (everything made is undone first).
[[nodiscard]] std::expected<std::filesystem::path, std::string> add_session_worktree(
    std::filesystem::path const& workspace, std::string_view session_folder, std::string_view branch,
    std::vector<WorktreeItem> const& items, Environment const& environment);

// Removes the worktrees made (a locked, half-made one too) and the branches they made, then the
// session folder; failures are ignored. While the program quits (the runs' stop is asked) it only
// starts that clean-up in a process of its own, which outlives the program, and returns at once.
void undo_session_worktrees(std::vector<MadeWorktree> const& made, std::string_view branch,
                            std::filesystem::path const& session_folder, Environment const& environment);

// Brings the repository up to its origin and decides where a session starts in it, under the
// repository's lock: the requested branch as origin has it (else origin's default), the local
// branch fast-forwarded when that is safe (no hooks run), and what was asked and could not be used
// in `gone` or `unfetched`. Falls back to the folder's own HEAD; fails only when HEAD names no
// commit. A requested branch git would not accept counts as none.
[[nodiscard]] std::expected<StartPoint, std::string> catch_up_repository(
    std::filesystem::path const& folder, Environment const& environment,
    std::optional<std::string> const& requested_branch, std::optional<std::string> const& known_default = std::nullopt);

}  // namespace corvane
