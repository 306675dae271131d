#pragma once
// What a session changed in git, for the page: a one-glance summary of the first repository with
// changes, the changed files of every repository for a scope, and one file's patch. The session's
// repositories are found under the lock; every git and gh run happens after it is released.
//
//   auto summary = TRY(session_change(supervisor, id));                       // none: nothing to show
//   ChangesReply files = TRY(session_changes(supervisor, id, ChangeScope::Branch));
//   auto patch = TRY(change_patch(supervisor, id, ChangeScope::Uncommitted, "web", "src/app.ts"));

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/change_base.hpp"
#include "model/commands.hpp"
#include "model/project_views.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane {

// How long a branch's open pull request is taken from `Supervisor::pull_request_cache()`.
inline constexpr std::chrono::seconds pull_request_cache_age{120};

// One repository of a session whose changes are read.
struct ChangeTarget {
    std::string name;  // the repository's folder name
    std::filesystem::path path;
    std::optional<ChangeStart> start;

    bool operator==(ChangeTarget const&) const = default;
};

struct SessionRepositories {
    std::vector<ChangeTarget> targets;
    std::vector<PullRequest> pull_requests;
};

// The pull requests one command measures with, refreshed at most once per command.
struct PullRequestLookup {
    std::vector<PullRequest> list;
    bool refreshed = false;
};

[[nodiscard]] std::expected<SessionRepositories, CommandError> collect_session_repositories(
    Supervisor& supervisor, std::string const& session_id);

// One target per listed name that follows the repository folder name rule, in list order.
[[nodiscard]] std::vector<ChangeTarget> build_change_targets(std::vector<std::string> const& names,
                                                             std::filesystem::path const& session_folder,
                                                             std::map<std::string, Base> const& starts);

[[nodiscard]] std::expected<ChangeBase, std::string> repository_change_base(
    ChangeTarget const& target, std::optional<GitHubName> const& origin, std::vector<PullRequest> const& pull_requests,
    Supervisor& supervisor);

[[nodiscard]] std::expected<ChangeBase, std::string> scoped_change_base(Supervisor& supervisor,
                                                                        std::string const& session_id,
                                                                        ChangeTarget const& target, ChangeScope scope,
                                                                        PullRequestLookup& pull_requests);

[[nodiscard]] std::expected<std::optional<SessionChange>, CommandError> session_change(Supervisor& supervisor,
                                                                                      std::string const& session_id);

[[nodiscard]] std::expected<ChangesReply, CommandError> session_changes(Supervisor& supervisor,
                                                                        std::string const& session_id,
                                                                        ChangeScope scope);

// The patch text, or none when the change is too large to show.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> change_patch(
    Supervisor& supervisor, std::string const& session_id, ChangeScope scope, std::string const& repository,
    std::string const& path);

}  // namespace corvane
