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
// session folder, then `note` (the add's note, below; empty: none); failures are ignored. While
// the program quits (the runs' stop is asked) it only starts that clean-up in a process of its
// own, which outlives the program, and returns at once.
void undo_session_worktrees(std::vector<MadeWorktree> const& made, std::string_view branch,
                            std::filesystem::path const& session_folder, Environment const& environment,
                            std::filesystem::path const& note = {});

// What a session's worktree add has begun, noted in a file of its own before each `git worktree
// add` starts and removed once the add is kept or undone, so that what a run killed outright
// (SIGKILL, a power cut) leaves begun is undone at the next start-up:
//
//   note_worktree_adds_in(data_folder / worktree_notes_folder);   // at start-up, before any add
//   auto left = pending_worktree_adds(data_folder / worktree_notes_folder);
//   ...on a thread of its own: undo_pending_worktree_adds(std::move(left), environment);
struct PendingWorktreeAdd {
    std::filesystem::path session_folder;  // absolute: "{workspace}/.sessions/{name}"
    std::string branch;
    std::size_t repositories = 0;          // how many worktrees the add makes in all
    std::vector<MadeWorktree> worktrees;   // those begun, in order; the last may be half made
};

struct WorktreeNote {
    std::filesystem::path file;
    PendingWorktreeAdd add;
};

// The data folder's folder of the notes.
inline constexpr std::string_view worktree_notes_folder = "worktree-adds";

// Where every later `add_session_worktree` of this process notes what it begins (none: nowhere).
void note_worktree_adds_in(std::optional<std::filesystem::path> folder);

// Writes the note atomically: into `file` when it names one, else into a new file of `folder`;
// the note's file, or none when it could not be written (a line says so).
[[nodiscard]] std::optional<std::filesystem::path> write_worktree_note(std::filesystem::path const& folder,
                                                                       PendingWorktreeAdd const& add,
                                                                       std::filesystem::path const& file = {});

// The notes in the folder, read with the store's checked reader. A file that is not a note, or
// whose paths are not a session's folder under ".sessions" and its worktrees in it, is left where
// it is, with a line.
[[nodiscard]] std::vector<WorktreeNote> pending_worktree_adds(std::filesystem::path const& folder);

// For each note, in turn: an add that finished (all its worktrees made, each whole and unlocked on
// the branch, as git lists them) is kept and only its note goes; any other is undone as
// `undo_session_worktrees` undoes a start that fails, note and all. A repository whose worktrees
// git cannot list keeps its note for the next start-up. Takes the runs' stop: once it is asked, what
// is left of the add met goes on in a process of its own, and later notes wait for the next start.
// Never `git worktree prune`: it would drop the person's own worktrees whose folders are away.
void undo_pending_worktree_adds(std::vector<WorktreeNote> notes, Environment const& environment);

// Brings the repository up to its origin and decides where a session starts in it, under the
// repository's lock: the requested branch as origin has it (else origin's default), the local
// branch fast-forwarded when that is safe (no hooks run), and what was asked and could not be used
// in `gone` or `unfetched`. Falls back to the folder's own HEAD; fails only when HEAD names no
// commit. A requested branch git would not accept counts as none.
[[nodiscard]] std::expected<StartPoint, std::string> catch_up_repository(
    std::filesystem::path const& folder, Environment const& environment,
    std::optional<std::string> const& requested_branch, std::optional<std::string> const& known_default = std::nullopt);

}  // namespace corvane
