/*
 * Works out the commit that a session's changes are measured from and counts the commits made
 * since. The main path gathers possible base branches, takes the first that shares history with
 * HEAD, then moves the fork point for work already merged or for a later recorded start. The pull
 * request helpers run no git: they narrow a list to origin's repository and yield a base branch
 * and a merge commit of the kind that path accepts. No state is kept between calls, so each answer
 * follows the refs as they stand.
 */
#include "git/change_base.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "git/repository_state.hpp"
#include "git/snapshots.hpp"
#include "git/worktrees.hpp"
#include "json/ascii.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr GitPass background = GitPass::Background;

// A commit counts as its own ancestor. A failed git run also reads as false, so an unknown id is
// treated like an unrelated one.
[[nodiscard]] bool is_ancestor(fs::path const& folder, Environment const& environment, std::string const& older,
                               std::string const& newer) {
    return run_git_bytes(folder, environment, {"merge-base", "--is-ancestor", older, newer}, std::nullopt, background)
        .has_value();
}

}  // namespace

std::string path_to_text(fs::path const& path) { return to_valid_utf8(path.string()); }

std::expected<ChangeBase, std::string> change_base(fs::path const& folder, Environment const& environment,
                                                   std::optional<std::string> const& open_base,
                                                   std::optional<std::string> const& merge_commit,
                                                   std::optional<ChangeStart> const& start) {
    // A repository without a commit ends here with the error, even when a start is given.
    auto const head = TRY(resolve_commit(folder, environment, "HEAD", background));

    // Order is preference, since the loop below stops at the first name that works. Duplicates and
    // invalid branch names are dropped on the way in.
    std::vector<std::string> candidates;
    auto consider = [&](std::optional<std::string> name) {
        if (!name || !is_valid_branch_name(*name)) return;
        if (std::ranges::find(candidates, *name) == candidates.end()) candidates.push_back(std::move(*name));
    };
    consider(open_base);
    if (start && start->branch) consider(short_ref_name(*start->branch));
    if (auto const origin_head =
            run_git_text(folder, environment, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"}, background))
        consider(short_ref_name(*origin_head));
    consider(std::string("main"));
    consider(std::string("master"));
    if (auto const configured = run_git_text(folder, environment, {"config", "--get", "init.defaultBranch"}, background))
        consider(*configured);

    std::optional<std::string> const merged =
        merge_commit && is_commit_id(*merge_commit) ? merge_commit : std::nullopt;
    std::optional<std::string> const start_commit =
        start && is_commit_id(start->commit) ? std::optional<std::string>(start->commit) : std::nullopt;

    for (auto const& name : candidates) {
        // Origin's copy goes first because a local branch may lag behind it. Full ref names keep a
        // tag of the same name from being picked.
        auto tip = resolve_commit(folder, environment, fmt::format("refs/remotes/origin/{}", name), background);
        if (!tip) tip = resolve_commit(folder, environment, fmt::format("refs/heads/{}", name), background);
        if (!tip) continue;
        auto const fork = run_git_text(folder, environment, {"merge-base", head, *tip}, background);
        if (!fork) continue;
        std::string base = *fork;
        // A fork point equal to HEAD means the branch already contains all the work, which would
        // leave nothing to show. With main at M1-M2, work F1-F2 from M1 and merge X of both, HEAD
        // F2 against X gives F2, but against X^1 (M2) it gives M1. Once HEAD itself contains X,
        // the base stays at HEAD.
        if (base == head && merged && !is_ancestor(folder, environment, *merged, head)) {
            // The work went in through a merge commit: measure from where its first parent was.
            if (auto const parent = resolve_commit(folder, environment, fmt::format("{}^1", *merged), background)) {
                auto const before = run_git_text(folder, environment, {"merge-base", head, *parent}, background);
                if (!before) continue;
                base = *before;
            }
        }
        // The start replaces the fork point only when it lies between that point and HEAD: fork A,
        // start C, head E gives C, leaving out commits that were there before the session.
        if (start_commit && is_ancestor(folder, environment, *start_commit, head) &&
            is_ancestor(folder, environment, base, *start_commit))
            base = *start_commit;
        return ChangeBase{name, std::move(base)};
    }
    // Reached when no candidate both exists and shares history with HEAD.
    if (start_commit && resolve_commit(folder, environment, *start_commit, background)) {
        std::optional<std::string> branch;
        if (start->branch) branch = short_ref_name(*start->branch);
        return ChangeBase{std::move(branch), *start_commit};
    }
    return std::unexpected(std::string(missing_start_text));
}

// Gives a repository without commits something to compare against, so that all its files count as
// added.
std::string head_or_empty_tree(fs::path const& folder, Environment const& environment) {
    auto head = resolve_commit(folder, environment, "HEAD", background);
    return head ? std::move(*head) : std::string(empty_tree_id);
}

std::expected<std::uint64_t, std::string> count_commits_since(fs::path const& folder, std::string const& base,
                                                              Environment const& environment) {
    // The empty tree is no commit to exclude, so everything reachable from HEAD is counted.
    std::string const range = base == empty_tree_id ? std::string("HEAD") : fmt::format("{}..HEAD", base);
    auto const out = TRY(run_git_text(folder, environment, {"rev-list", "--count", range}, background));
    std::string_view text = out;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t count = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The whole text must be one number that fits 64 bits; leftover characters or an overflow are
    // errors, not a partial count.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::unexpected(fmt::format("git rev-list gave no count: {}", out));
    return count;
}

// The pointers refer into `pull_requests`, so they last only as long as that vector is left
// unchanged.
std::vector<PullRequest const*> repository_pull_requests(std::vector<PullRequest> const& pull_requests,
                                                         std::optional<GitHubName> const& origin) {
    std::vector<PullRequest const*> matches;
    if (!origin) return matches;
    for (auto const& pr : pull_requests)
        if (json::equals_ignoring_ascii_case(pr.repository.owner, origin->owner) &&
            json::equals_ignoring_ascii_case(pr.repository.name, origin->name))
            matches.push_back(&pr);
    if (!matches.empty()) return matches;
    // Only without an exact match does the name alone decide: origin alice/tool then accepts a
    // pull request on acme/tool, as with a fork.
    for (auto const& pr : pull_requests)
        if (json::equals_ignoring_ascii_case(pr.repository.name, origin->name)) matches.push_back(&pr);
    return matches;
}

std::optional<std::string> open_pull_request_base(std::vector<PullRequest> const& pull_requests,
                                                  std::optional<GitHubName> const& origin) {
    for (auto const* pr : repository_pull_requests(pull_requests, origin))
        if ((pr->state == PullRequestState::Draft || pr->state == PullRequestState::Open) && pr->base)
            return pr->base;
    return std::nullopt;
}

std::optional<std::string> merged_pull_request_commit(std::vector<PullRequest> const& pull_requests,
                                                      std::optional<GitHubName> const& origin) {
    for (auto const* pr : repository_pull_requests(pull_requests, origin))
        if (pr->state == PullRequestState::Merged && pr->merge_commit && is_commit_id(*pr->merge_commit))
            return pr->merge_commit;
    return std::nullopt;
}

// Any state counts here, closed included, as long as a base is recorded.
bool session_has_pull_request_for(std::vector<PullRequest> const& pull_requests,
                                  std::optional<GitHubName> const& origin) {
    if (merged_pull_request_commit(pull_requests, origin)) return true;
    auto const matches = repository_pull_requests(pull_requests, origin);
    return std::ranges::any_of(matches, [](PullRequest const* pr) { return pr->base.has_value(); });
}

}  // namespace corvane
