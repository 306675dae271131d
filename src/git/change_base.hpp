#pragma once
// Where a session's changes in one repository are measured from: the merge-base of HEAD with the
// branch its work goes to (an open pull request's base, the branch it started from, origin's
// default, "main", "master", the configured default), moved to the start commit when that lies
// between, and past a merge commit that took the work in. Also the commits ahead of it, and which
// recorded pull requests belong to a repository. Every git run is background work.
//
//   auto base = TRY(change_base(folder, environment, open_base, merged, start));
//   auto ahead = count_commits_since(folder, base.commit, environment).value_or(0);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "util/run_captured.hpp"

namespace corvane {

// Where a repository of a session started: a commit (stored ids only when they read as ids) and
// the branch it was on.
struct ChangeStart {
    std::string commit;
    std::optional<std::string> branch;

    bool operator==(ChangeStart const&) const = default;
};

struct ChangeBase {
    std::optional<std::string> branch;  // a short name such as "main"
    std::string commit;                 // a commit id, "HEAD", or the empty tree

    bool operator==(ChangeBase const&) const = default;
};

inline constexpr char const* missing_start_text = "The branch this session started from is not in this repository.";

[[nodiscard]] std::expected<ChangeBase, std::string> change_base(std::filesystem::path const& folder,
                                                                 Environment const& environment,
                                                                 std::optional<std::string> const& open_base,
                                                                 std::optional<std::string> const& merge_commit,
                                                                 std::optional<ChangeStart> const& start);

// HEAD's commit, or the empty tree when there is none.
[[nodiscard]] std::string head_or_empty_tree(std::filesystem::path const& folder, Environment const& environment);

// Commits in "{base}..HEAD" ("HEAD" alone from the empty tree).
[[nodiscard]] std::expected<std::uint64_t, std::string> count_commits_since(std::filesystem::path const& folder,
                                                                            std::string const& base,
                                                                            Environment const& environment);

// The recorded pull requests of origin's repository: those whose owner and name both match
// (ASCII case aside), else those whose name alone does; none without a name.
[[nodiscard]] std::vector<PullRequest const*> repository_pull_requests(std::vector<PullRequest> const& pull_requests,
                                                                       std::optional<GitHubName> const& origin);
// The base of the first draft or open match that has one.
[[nodiscard]] std::optional<std::string> open_pull_request_base(std::vector<PullRequest> const& pull_requests,
                                                                std::optional<GitHubName> const& origin);
// The merge commit of the first merged match that has one that reads as a commit id.
[[nodiscard]] std::optional<std::string> merged_pull_request_commit(std::vector<PullRequest> const& pull_requests,
                                                                    std::optional<GitHubName> const& origin);
// A merged match with a merge commit, or any match with a base.
[[nodiscard]] bool session_has_pull_request_for(std::vector<PullRequest> const& pull_requests,
                                                std::optional<GitHubName> const& origin);

// The path as text, invalid sequences replaced.
[[nodiscard]] std::string path_to_text(std::filesystem::path const& path);

}  // namespace corvane
