/*
 * Measures a session's git changes at three depths: a summary, a file list per repository, and one
 * file's patch. All three first copy the session's repositories out of the supervisor's state,
 * then choose a base commit for a repository and compare against it. The summary takes the open
 * pull request from a cache keyed by branch, while the list and the patch use the session's
 * recorded pull requests, which may be refreshed on the way. Failures are treated differently: the
 * summary skips a repository it cannot snapshot, the list reports the error in that repository's
 * entry, and the patch fails as a whole.
 */
#include "supervisor/projects/changes.hpp"

#include <fmt/format.h>

#include "git/diffs.hpp"
#include "git/git_runner.hpp"
#include "git/pull_requests.hpp"
#include "git/repository_state.hpp"
#include "git/session_folders.hpp"
#include "git/snapshots.hpp"
#include "supervisor/projects/pull_request_refresh.hpp"
#include "util/paths.hpp"
#include "util/try.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The open pull request of the branch: from the cache while it is young, else asked of gh (never
// with the cache's lock held) and cached, an answer of none included.
[[nodiscard]] std::optional<CachedPullRequest::Open> cached_open_pull_request(Supervisor& supervisor,
                                                                              std::string const& session_id,
                                                                              ChangeTarget const& target,
                                                                              std::string const& branch,
                                                                              Environment const& environment) {
    // The branch is part of the key, so switching branches leads to a new lookup instead of the
    // previous branch's pull request.
    auto const key = std::make_tuple(session_id, target.name, branch);
    auto const fresh = [&](CachedPullRequest const& entry, Clock::Instant now) {
        // The cast cuts off fractions: an entry 119.9 seconds old counts as 119 and is still
        // fresh, one of 120 seconds is not.
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.filled_at) < pull_request_cache_age;
    };
    // The outer optional tells whether the cache had a fresh entry, the inner one whether that
    // entry has an open pull request. Flattening them would make a cached "none" look like a miss
    // and ask gh every time.
    auto hit = supervisor.pull_request_cache().with_locked(
        [&](PullRequestCache& cache) -> std::optional<std::optional<CachedPullRequest::Open>> {
            auto const found = cache.find(key);
            if (found == cache.end() || !fresh(found->second, supervisor.clock().now())) return std::nullopt;
            return found->second.open;
        });
    if (hit) return *hit;
    std::optional<CachedPullRequest::Open> open;
    if (auto const view = pull_request_view(target.path, branch, environment))
        open = CachedPullRequest::Open{view->number, view->draft, view->base};
    // The time is read again because the gh call may have been slow. Stale entries of every
    // session are dropped here, so branches nobody asks about again do not pile up. The lock was
    // free during the call, so two callers may both have missed; the later one to store wins.
    supervisor.pull_request_cache().with_locked([&](PullRequestCache& cache) {
        Clock::Instant const now = supervisor.clock().now();
        std::erase_if(cache, [&](auto const& entry) { return !fresh(entry.second, now); });
        cache.insert_or_assign(key, CachedPullRequest{now, open});
    });
    return open;
}

// A detached HEAD is no symbolic ref, so git fails and the result is none. A new branch without
// commits still gives its name.
[[nodiscard]] std::optional<std::string> current_branch(fs::path const& folder, Environment const& environment) {
    auto const out = run_git_text(folder, environment, {"symbolic-ref", "--quiet", "--short", "HEAD"},
                                  GitPass::Background);
    if (!out || out->empty()) return std::nullopt;
    return *out;
}

}  // namespace

std::vector<ChangeTarget> build_change_targets(std::vector<std::string> const& names, fs::path const& session_folder,
                                               std::map<std::string, Base> const& starts) {
    std::vector<ChangeTarget> targets;
    for (auto const& name : names) {
        if (!is_repository_folder_name(name)) continue;
        ChangeTarget target{name, session_folder / name, std::nullopt};
        // A repository without a recorded base stays in the list; its base is then worked out with
        // no start to go by.
        if (auto const found = starts.find(name); found != starts.end())
            target.start = ChangeStart{found->second.commit, found->second.refname};
        targets.push_back(std::move(target));
    }
    return targets;
}

std::expected<SessionRepositories, CommandError> collect_session_repositories(Supervisor& supervisor,
                                                                              std::string const& session_id) {
    fs::path folder;
    std::vector<std::string> names;
    std::map<std::string, Base> starts;
    SessionRepositories found;
    {
        // Only copies leave this block: `slot` is reached through the locked state and must not be
        // used after the lock is released. `TRY` may return early, which releases the lock as
        // well.
        auto state = supervisor.lock();
        auto slot = TRY(find_session(*state, session_id));
        folder = TRY(session_folder_path(slot->working_folder, slot->live.session));
        names = folder_repository_names(slot->live.session.folder.repositories);
        starts = slot->bases;
        found.pull_requests = slot->live.session.pull_requests;
    }
    // Listed names settle the matter, even if the name rule then rejects them all and no target is
    // left; the check of the folder itself is not tried in that case.
    if (!names.empty()) {
        found.targets = build_change_targets(names, folder, starts);
        return found;
    }
    // No repository listed: the folder may be one itself, at its top level.
    auto const environment = supervisor.environment();
    auto const top = run_git_background(folder, *environment, {"rev-parse", "--show-toplevel"}, git_read_limit);
    if (!top) return found;
    // Git also answers from inside a larger repository: for a session folder /work/app/s1 in the
    // repository /work/app it prints /work/app, which must not be taken for the session's own.
    // Both paths are made canonical first, since a symbolic link could make the same folder look
    // like two. A path that cannot be resolved gives no target rather than an error.
    auto const real_top = canonical_path(fs::path(*top));
    auto const real_folder = canonical_path(folder);
    if (!real_top || !real_folder || *real_top != *real_folder) return found;
    found.targets.push_back(ChangeTarget{path_to_text(folder.filename()), folder, std::nullopt});
    return found;
}

std::expected<ChangeBase, std::string> repository_change_base(ChangeTarget const& target,
                                                              std::optional<GitHubName> const& origin,
                                                              std::vector<PullRequest> const& pull_requests,
                                                              Supervisor& supervisor) {
    auto const environment = supervisor.environment();
    // All the candidates are handed over together; which of them decides the base is up to
    // `change_base`.
    return change_base(target.path, *environment, open_pull_request_base(pull_requests, origin),
                       merged_pull_request_commit(pull_requests, origin), target.start);
}

std::expected<ChangeBase, std::string> scoped_change_base(Supervisor& supervisor, std::string const& session_id,
                                                          ChangeTarget const& target, ChangeScope scope,
                                                          PullRequestLookup& pull_requests) {
    // Uncommitted work is measured from HEAD alone, so neither pull requests nor the recorded
    // start matter and no refresh can happen.
    if (scope == ChangeScope::Uncommitted) return ChangeBase{std::nullopt, "HEAD"};
    auto const environment = supervisor.environment();
    auto const origin = origin_github_name(target.path, *environment);
    auto base = repository_change_base(target, origin, pull_requests.list, supervisor);
    if (!base) return base;
    // A refresh can only help when the list has a pull request for this origin, and it is not
    // repeated once one has been tried.
    if (pull_requests.refreshed || !session_has_pull_request_for(pull_requests.list, origin)) return base;
    auto const head = resolve_commit(target.path, *environment, "HEAD", GitPass::Background);
    // A base other than HEAD stands as it is. Only when both are the same commit, so that the
    // branch has no commits of its own to show, is the slower refresh worth it.
    if (!head || *head != base->commit) return base;
    // The branch shows nothing: its pull request may have been merged since it was recorded.
    pull_requests.refreshed = true;
    // The flag is set before the call, so a failed refresh is not tried again for the command's
    // next repository; the base already found is used instead.
    auto fresh = refresh_pull_requests(supervisor, session_id);
    if (!fresh) return base;
    // The new list goes into the shared lookup, so repositories handled later are measured with it
    // too.
    pull_requests.list = std::move(*fresh);
    return repository_change_base(target, origin, pull_requests.list, supervisor);
}

// Walks the targets in order and returns the first with something to show. With a clean "api"
// before a changed "web" the answer is "web"; with both clean it is "api", the first one that
// could be read. None means there was no target or no snapshot succeeded.
std::expected<std::optional<SessionChange>, CommandError> session_change(Supervisor& supervisor,
                                                                         std::string const& session_id) {
    auto const repositories = TRY(collect_session_repositories(supervisor, session_id));
    std::optional<SessionChange> kept;
    for (auto const& target : repositories.targets) {
        auto const environment = supervisor.environment();
        auto const branch = current_branch(target.path, *environment);
        std::optional<CachedPullRequest::Open> open;
        // Without a branch there is nothing to look up, so a detached HEAD has no pull request in
        // its summary.
        if (branch) open = cached_open_pull_request(supervisor, session_id, target, *branch, *environment);
        auto const origin = origin_github_name(target.path, *environment);
        auto const merged = merged_pull_request_commit(repositories.pull_requests, origin);
        auto const base = change_base(target.path, *environment, open ? open->base : std::nullopt, merged,
                                      target.start);
        // A missing base does not end the summary: the diff is taken from the fallback commit or
        // tree, and `change.base` stays unset.
        std::string const base_commit = base ? base->commit : head_or_empty_tree(target.path, *environment);
        auto snapshot = snapshot_diff(target.path, base_commit, *environment);
        if (!snapshot) continue;
        SessionChange change;
        change.branch = branch;
        if (base) change.base = base->branch;
        // A count that fails is taken as 0, so the repository then has to qualify by its diff or
        // its untracked files.
        change.ahead = count_commits_since(target.path, base_commit, *environment).value_or(0);
        change.tree_hash = std::move(snapshot->tree);
        if (open) change.pr = SessionChangePr{open->number, open->draft};
        change.diffstat = std::move(snapshot->diffstat);
        change.diff = std::move(snapshot->diff);
        change.diff_truncated = snapshot->diff_truncated;
        change.untracked = std::move(snapshot->untracked);
        // Commits count even when the diff is empty: a change and its revert give `ahead` 2 with
        // no diff, and that is still shown.
        if (change.ahead > 0 || !change.diff.empty() || !change.untracked.empty()) return change;
        if (!kept) kept = std::move(change);
    }
    return kept;
}

std::expected<ChangesReply, CommandError> session_changes(Supervisor& supervisor, std::string const& session_id,
                                                          ChangeScope scope) {
    auto const repositories = TRY(collect_session_repositories(supervisor, session_id));
    // One lookup serves the whole loop; a separate one per repository would allow a refresh for
    // each.
    PullRequestLookup pull_requests{repositories.pull_requests, false};
    ChangesReply reply;
    reply.scope = scope;
    for (auto const& target : repositories.targets) {
        RepositoryChanges entry;
        entry.repository = target.name;
        auto const base = scoped_change_base(supervisor, session_id, target, scope, pull_requests);
        if (!base) {
            // The error stays with its own repository, and the others are still listed.
            entry.error = base.error();
            reply.repositories.push_back(std::move(entry));
            continue;
        }
        auto const environment = supervisor.environment();
        auto files = list_changes(target.path, base->commit, *environment);
        if (!files) {
            entry.error = files.error();
            reply.repositories.push_back(std::move(entry));
            continue;
        }
        entry.base = base->branch;
        for (auto& file : *files) {
            // Where no time can be read, `modified` keeps its default and the file is listed all
            // the same.
            if (auto const ms = file_modified_ms(target.path, file.path))
                file.modified = static_cast<std::uint64_t>(*ms);
        }
        entry.files = std::move(*files);
        reply.repositories.push_back(std::move(entry));
    }
    return reply;
}

std::expected<std::optional<std::string>, CommandError> change_patch(Supervisor& supervisor,
                                                                     std::string const& session_id, ChangeScope scope,
                                                                     std::string const& repository,
                                                                     std::string const& path) {
    auto const repositories = TRY(collect_session_repositories(supervisor, session_id));
    auto const target = std::ranges::find(repositories.targets, repository, &ChangeTarget::name);
    if (target == repositories.targets.end())
        return std::unexpected(CommandError::not_found(fmt::format("This session has no repository {}", repository)));
    PullRequestLookup pull_requests{repositories.pull_requests, false};
    // The base is worked out afresh, not carried over from an earlier file list. If a listed file
    // has been committed since, an `Uncommitted` request compares with the new HEAD and can end as
    // not found.
    auto const base = scoped_change_base(supervisor, session_id, *target, scope, pull_requests);
    if (!base) return std::unexpected(CommandError::make(ErrorCode::Git, base.error()));
    auto const environment = supervisor.environment();
    // The path is looked up among the actual changes before a patch is made, so a path outside
    // them gets no patch. The answer has two layers: a failed lookup is a `Git` error, an empty
    // one means the path is not changed.
    auto const change = find_change(target->path, base->commit, path, *environment);
    if (!change) return std::unexpected(CommandError::make(ErrorCode::Git, change.error()));
    if (!*change)
        return std::unexpected(CommandError::not_found(fmt::format("{} is not among this session's changes", path)));
    auto const again = supervisor.environment();
    auto patch = file_patch(target->path, base->commit, **change, *again);
    if (!patch) return std::unexpected(CommandError::make(ErrorCode::Git, patch.error()));
    return std::move(*patch);
}

}  // namespace corvane
