#pragma once
// Whether a session's work in its worktrees has landed on origin (pushed and on origin's branches,
// or merged through a pull request whose branch origin has since deleted), removing the worktrees
// whose work has, and freeing the ignored cache folders of idle sessions' worktrees. Nothing that
// may hold unpushed work is deleted. Every git run is background work: no hooks, no file-system
// monitor.
//
//   FetchCache cache;                                      // one per pass: each main folder fetched once
//   PullRequestSource source{.recorded = session.pull_requests};
//   LandedVerdict verdict = session_landed(folder, names, branch, source, cache, environment);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/cards.hpp"
#include "util/run_captured.hpp"

namespace corvane {

inline constexpr std::chrono::seconds landed_fetch_limit{30};
inline constexpr std::chrono::seconds worktree_remove_limit{600};

enum class LandedVerdict : std::uint8_t { NotLanded, Landed, Unknown };

// What one pass learns of each repository, asked of git once per pass however many sessions'
// worktrees use it: whether its main folder's fetch from origin succeeded, the GitHub name of its
// origin, and the main folder its worktrees belong to. The answers are the pass's: a later pass
// asks again.
class FetchCache {
public:
    // Fetches the folder once per pass; true when that fetch succeeded.
    [[nodiscard]] bool fetched(std::filesystem::path const& main_folder, Environment const& environment);
    // `main_repository_folder` of the worktree, asked once for all the worktrees of one repository.
    [[nodiscard]] std::optional<std::filesystem::path> main_folder(std::filesystem::path const& worktree,
                                                                   Environment const& environment);
    // `origin_github_name` of the main folder, asked once per main folder.
    [[nodiscard]] std::optional<GitHubName> origin(std::filesystem::path const& main_folder,
                                                   Environment const& environment);
    // The last path component of every main folder whose fetch failed, sorted by bytes.
    [[nodiscard]] std::vector<std::string> unreached() const;
    [[nodiscard]] std::size_t size() const { return m_fetched.size(); }

private:
    // Keys are canonical folders (as given when they have none).
    std::map<std::string, bool> m_fetched;                                    // main folder → fetched
    std::map<std::string, std::optional<GitHubName>> m_origins;               // main folder → origin's name
    std::map<std::string, std::optional<std::filesystem::path>> m_main_folders;  // common git folder → main folder
};

// The pull requests one session's check may use, and a one-shot refresher for the current ones.
struct PullRequestSource {
    std::vector<PullRequest> recorded;
    std::function<std::optional<std::vector<PullRequest>>()> refresher{};

    // The refresher, gone for the rest of the check once taken.
    [[nodiscard]] std::function<std::optional<std::vector<PullRequest>>()> take_refresher() {
        return std::exchange(refresher, nullptr);
    }
};

[[nodiscard]] LandedVerdict repository_landed(std::filesystem::path const& worktree,
                                              std::filesystem::path const& main_folder, std::string const& branch,
                                              PullRequestSource& source, FetchCache& cache,
                                              Environment const& environment);

// Every worktree of the session landed (deleted ones skipped); not-landed for an invalid branch or
// repository name and for a session folder that holds anything else than its worktrees and
// ".DS_Store"; unknown when origin could not be reached or a worktree could not be examined.
[[nodiscard]] LandedVerdict session_landed(std::filesystem::path const& session_folder,
                                           std::vector<std::string> const& repositories, std::string const& branch,
                                           PullRequestSource& source, FetchCache& cache,
                                           Environment const& environment);

// Removes each landed worktree (never forced) and its branch, then the session folder when nothing
// was kept and it is empty but for ".DS_Store"; true when the session folder went.
[[nodiscard]] bool remove_session_worktree(std::filesystem::path const& session_folder,
                                           std::vector<std::string> const& repositories, std::string const& branch,
                                           PullRequestSource& source, FetchCache& cache,
                                           Environment const& environment);

// A folder a sweep may delete: named "node_modules", or tagged as a cache with "CACHEDIR.TAG".
inline constexpr std::string_view cache_dir_signature = "Signature: 8a477f597d28d172789f06886806bc55";

// Asked under the supervisor's lock right before each deletion: false once the session was
// resumed, archived or removed, which stops the sweep.
struct SweepContext {
    std::function<bool()> still_idle;
};

// Sweeps every worktree of the session; true when every sweep succeeded to the end.
[[nodiscard]] bool sweep_idle_repositories(std::filesystem::path const& session_folder,
                                           std::vector<std::string> const& repositories, SweepContext const& context,
                                           Environment const& environment);

// Deletes, below `folder`, the cache folders git ignores and tracks nothing in; nested
// repositories and links are never entered. False when the walk must stop; `succeeded` is cleared
// by anything that could not be checked or deleted.
[[nodiscard]] bool sweep_ignored_folders(std::filesystem::path const& repository, std::filesystem::path const& folder,
                                         SweepContext const& context, Environment const& environment,
                                         bool& succeeded);

}  // namespace corvane
