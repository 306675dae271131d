#pragma once
// What state a repository is in, read without changing it: the kind of its origin and the GitHub
// name behind it, origin's branches and default branch, the main checkout behind a worktree, the
// point a session starts from, and whether a session worktree still holds work that removing it
// would lose. Every read goes through the git runners with the caller's environment list; a read
// that only informs turns a failure into nothing.
//
//   RemoteKind kind = remote_kind(folder, environment);
//   std::optional<GitHubName> name = parse_github_remote("git@github.com:me/tool.git");  // me, tool
//   if (auto heads = ls_remote_heads(folder, environment)) use(heads->branches, heads->default_branch);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "util/pull_request_links.hpp"  // is_github_name_part
#include "util/run_captured.hpp"

namespace corvane {

// What origin answered when asked for its branches: valid names, once each, in origin's order.
struct RemoteHeads {
    std::vector<std::string> branches{};
    std::optional<std::string> default_branch{};

    bool operator==(RemoteHeads const&) const = default;
};

// What a repository looked like when a session started from it.
struct StartPoint {
    std::string commit{};
    std::optional<std::string> start_ref{};       // "refs/remotes/origin/{}" or "refs/heads/{}"; none: detached
    std::optional<std::string> branch{};          // the short branch name
    std::optional<std::string> gone{};            // asked for, but not where it was looked for
    std::optional<std::string> unfetched{};       // asked for, with no remote-tracking ref here
    std::optional<std::string> default_branch{};  // origin's, as far as known; without origin the current one
    bool local = false;                          // from the folder's own HEAD although there is an origin
    bool origin_answered = false;                // origin answered, or there was nothing to ask
    RemoteKind remote = RemoteKind::None;

    bool operator==(StartPoint const&) const = default;
};

// clean: removing the worktree loses nothing; changed: uncommitted changes (or unreadable);
// unpushed: commits neither on origin nor the head of a merged pull request.
enum class WorktreeState : std::uint8_t { Clean, Changed, Unpushed };

[[nodiscard]] RemoteKind remote_kind(std::filesystem::path const& folder, Environment const& environment);
[[nodiscard]] std::optional<GitHubName> origin_github_name(std::filesystem::path const& folder,
                                                           Environment const& environment);

// Owner and name from a GitHub address ("https://{host}/o/n", "http://…", "git@{host}:o/n",
// "ssh://git@{host}/o/n"; trailing "/" and ".git" dropped, later path parts ignored). Each 1–100
// ASCII letters, digits, "-", "." or "_", not beginning with "-" or ".".
[[nodiscard]] std::optional<GitHubName> parse_github_remote(std::string_view address);

// "refs/remotes/origin/x" → "x", "refs/heads/x" → "x", "refs/remotes/up/x" → "up/x"; others unchanged.
[[nodiscard]] std::string short_ref_name(std::string_view ref);

// The local copy of origin's HEAD, as last fetched; never asks origin.
[[nodiscard]] std::optional<std::string> origin_head_branch(std::filesystem::path const& folder,
                                                            Environment const& environment);

// Asks origin (30 s) for its default branch and branches; the runner's sentence when it did not answer.
[[nodiscard]] std::expected<RemoteHeads, std::string> ls_remote_heads(std::filesystem::path const& folder,
                                                                      Environment const& environment);
// The branch lines of `ls-remote --symref origin HEAD refs/heads/*` output.
[[nodiscard]] RemoteHeads parse_remote_heads(std::string_view output);

struct BaseBranch {
    RemoteKind remote = RemoteKind::None;
    std::optional<std::string> branch{};
};
// Without origin the current branch, with one origin's default as last fetched.
[[nodiscard]] BaseBranch repository_base_branch(std::filesystem::path const& folder, Environment const& environment);

// The main checkout a worktree belongs to (a bare repository's own folder).
[[nodiscard]] std::optional<std::filesystem::path> main_repository_folder(std::filesystem::path const& folder,
                                                                           Environment const& environment);

// The folder's current branch and commit as a start point; nothing when detached or unreadable.
[[nodiscard]] std::optional<StartPoint> repository_head_state(std::filesystem::path const& folder,
                                                              Environment const& environment);

// The start from the folder's own HEAD, with the caller's findings; the runner's sentence when
// HEAD names no commit (an empty repository).
[[nodiscard]] std::expected<StartPoint, std::string> start_point_from_head(
    std::filesystem::path const& folder, Environment const& environment, RemoteKind remote,
    std::optional<std::string> gone, std::optional<std::string> unfetched, std::optional<std::string> default_branch,
    bool origin_answered);

// The head commits of the merged pull requests of origin's repository (name compared without
// ASCII case, owner not compared), in the pull requests' order.
[[nodiscard]] std::vector<std::string> merged_pull_request_heads(std::vector<PullRequest> const& pull_requests,
                                                                 GitHubName const& origin);

// Under the repository's lock.
[[nodiscard]] WorktreeState worktree_state(std::filesystem::path const& repository, std::filesystem::path const& worktree,
                                           std::string_view branch, std::optional<GitHubName> const& origin,
                                           Environment const& environment,
                                           std::vector<PullRequest> const& pull_requests);

// The file's modification time in whole milliseconds since 1970; nothing when unreadable or before 1970.
[[nodiscard]] std::optional<std::int64_t> file_modified_ms(std::filesystem::path const& folder,
                                                           std::filesystem::path const& relative);

}  // namespace corvane
