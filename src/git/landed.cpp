/*
 * Decides whether a session's worktrees hold work that origin lacks, and deletes worktrees or
 * ignored cache folders on the strength of such checks. session_landed and remove_session_worktree
 * both put each worktree through repository_landed, which fetches first and then compares against
 * what the fetch brought. A FetchCache shared between calls keeps git's answers for each
 * repository, while a PullRequestSource carries the recorded pull requests and is updated in place
 * when they are refreshed. The sweep is separate: it walks worktrees for removable folders and
 * asks before each deletion whether the session is still idle. Doubt at any step leaves things in
 * place.
 */
#include "git/landed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "git/repository_state.hpp"
#include "git/session_folders.hpp"
#include "json/ascii.hpp"
#include "util/checked_files.hpp"
#include "git/worktrees.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr char const* finder_file = ".DS_Store";

// What a worktree folder's own metadata says: there, gone ("does not exist" only), or unreadable.
enum class Presence : std::uint8_t { There, Gone, Unreadable };

// Only ENOENT counts as gone. Other errors, such as a denied permission, become Unreadable, so
// that a worktree that merely can't be examined is not skipped as if it had been deleted.
[[nodiscard]] Presence presence(fs::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return Presence::There;
    return errno == ENOENT ? Presence::Gone : Presence::Unreadable;
}

// Tells whether a fresh look at GitHub could change the verdict: the pull request was still open
// when recorded, or was recorded as merged without its head commit. One without a base is left
// out; list_pull_requests clears the base of those it finds by address alone.
[[nodiscard]] bool pending(PullRequest const& pr) {
    if (!pr.base) return false;
    return pr.state == PullRequestState::Draft || pr.state == PullRequestState::Open ||
           (pr.state == PullRequestState::Merged && !pr.head_commit);
}

[[nodiscard]] bool has_pending_pull_request(std::vector<PullRequest> const& recorded, GitHubName const& origin) {
    if (std::ranges::any_of(recorded, [&](PullRequest const& pr) {
            return pending(pr) && json::equals_ignoring_ascii_case(pr.repository.owner, origin.owner) &&
                   json::equals_ignoring_ascii_case(pr.repository.name, origin.name);
        }))
        return true;
    // The repository name alone is enough here, so a pull request recorded under another owner
    // still counts. A match only leads to a refresh, never straight to a landed verdict.
    return std::ranges::any_of(recorded, [&](PullRequest const& pr) {
        return pending(pr) && json::equals_ignoring_ascii_case(pr.repository.name, origin.name);
    });
}

// A folder counts as tagged only when CACHEDIR.TAG is a regular file, not a link, whose first
// bytes equal the signature. Text after the signature is not looked at, and a shorter file doesn't
// match.
[[nodiscard]] bool is_cache_tagged(fs::path const& folder) {
    fs::path const tag = folder / "CACHEDIR.TAG";
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(tag, error))) return false;
    // Opened without blocking and looked at again once opened: the name may have changed meanwhile.
    auto file = CheckedFile::open(tag, FinalLink::Refuse);
    if (!file) return false;
    auto const head = file->read_at(0, cache_dir_signature.size());
    return head && *head == cache_dir_signature;
}

// Looks at the path itself without following it, so a link to a directory gives false, as does a
// path that can't be examined.
[[nodiscard]] bool is_real_directory(fs::path const& path) {
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return !error && fs::is_directory(status);
}

// Failed is kept apart from No, so that a git error is reported by the sweep instead of passing
// for a folder that is simply not ignored.
enum class Ignored : std::uint8_t { Yes, No, Failed };

[[nodiscard]] Ignored check_ignored(fs::path const& repository, std::string const& relative,
                                    Environment const& environment) {
    // check-ignore refuses literal pathspecs; a leading "./" keeps a name that begins with ":"
    // from reading as pathspec magic.
    Command command{.program = "git",
                    .args = {"-C", repository.string(), "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                             "check-ignore", "-q", "--", "./" + relative}};
    // Keeps git from asking for credentials on a terminal, where nobody would answer a background
    // run.
    command.environment = with_fixed_values(environment, {{"GIT_TERMINAL_PROMPT", "0"}});
    auto const ran = run_prepared_git(std::move(command), git_read_limit);
    if (!ran) return Ignored::Failed;
    // git check-ignore exits with 0 when the path is ignored and 1 when it is not; other codes
    // mean that it failed.
    if (ran->exit_code == 0) return Ignored::Yes;
    if (ran->exit_code == 1) return Ignored::No;
    return Ignored::Failed;
}

// Canonical form lets different spellings of one folder, for example through a link, share one
// cache entry.
[[nodiscard]] std::string folder_key(fs::path const& folder) {
    auto const canonical = canonical_path(folder);
    return canonical ? canonical->string() : folder.string();
}

// A small file's bytes, nothing when it is not a regular file or is too long to be git's own.
[[nodiscard]] std::optional<std::string> small_file(fs::path const& path) {
    constexpr std::uintmax_t limit = 4096;
    std::error_code error;
    // The link itself is examined, not its target, and the size is checked before reading. The
    // read then applies the same limit and refuses a link again, in case the file changed in
    // between.
    auto const status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status) || fs::file_size(path, error) > limit || error) return std::nullopt;
    auto text = read_checked_file(path, limit, FinalLink::Refuse);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The text of a one-line git file, its line end dropped; relative paths in it are relative to
// the file's own folder.
[[nodiscard]] std::optional<fs::path> path_in(fs::path const& file, std::string_view prefix) {
    auto const text = small_file(file);
    if (!text || !text->starts_with(prefix)) return std::nullopt;
    std::string_view line = std::string_view(*text).substr(prefix.size());
    // Without a line end, find gives npos and the whole rest is kept.
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    fs::path const path(line);
    return path.is_absolute() ? path : file.parent_path() / path;
}

// Which repository a linked worktree belongs to, read from the files git keeps for it (the
// worktree's ".git" file names its git folder, whose "commondir" names the repository's): only a
// key under which git's own answer for one worktree is kept for the others. Nothing for anything
// else (a main checkout, a pruned or broken worktree): those ask git themselves.
[[nodiscard]] std::optional<std::string> common_folder_key(fs::path const& worktree) {
    // In a main checkout ".git" is a directory, so small_file refuses it and there is no key. For
    // a worktree whose ".git" says "gitdir: /r/.git/worktrees/w", a commondir of "../.." is
    // resolved against that folder, and its canonical form "/r/.git" is the key shared by the
    // repository's other worktrees.
    auto const git_folder = path_in(worktree / ".git", "gitdir: ");
    if (!git_folder) return std::nullopt;
    auto const common = path_in(*git_folder / "commondir", "");
    if (!common) return std::nullopt;
    auto const canonical = canonical_path(*common);
    if (!canonical) return std::nullopt;
    return canonical->string();
}

}  // namespace

std::optional<fs::path> FetchCache::main_folder(fs::path const& worktree, Environment const& environment) {
    auto const key = common_folder_key(worktree);
    // Without a key the answer can't be shared, so git is asked on each call and nothing is
    // stored.
    if (!key) return main_repository_folder(worktree, environment);
    if (auto const found = m_main_folders.find(*key); found != m_main_folders.end()) return found->second;
    auto answer = main_repository_folder(worktree, environment);
    // An empty answer is stored too, so the repository's other worktrees get the same nothing
    // without another git run.
    m_main_folders.emplace(*key, answer);
    return answer;
}

std::optional<GitHubName> FetchCache::origin(fs::path const& main_folder, Environment const& environment) {
    std::string const key = folder_key(main_folder);
    if (auto const found = m_origins.find(key); found != m_origins.end()) return found->second;
    auto answer = origin_github_name(main_folder, environment);
    m_origins.emplace(key, answer);
    return answer;
}

bool FetchCache::fetched(fs::path const& main_folder, Environment const& environment) {
    std::string const key = folder_key(main_folder);
    if (auto const found = m_fetched.find(key); found != m_fetched.end()) return found->second;
    // Pruning matters to repository_landed, which takes a missing origin ref as a sign that the
    // branch was deleted there. Without it, stale refs would remain.
    bool const ok = run_git_background(main_folder, environment, {"fetch", "--quiet", "--prune", "origin"},
                                       landed_fetch_limit)
                        .has_value();
    // Failure is remembered like success, so an origin that doesn't answer costs its 30-second
    // limit once per cache, not once per worktree.
    m_fetched.emplace(key, ok);
    return ok;
}

std::vector<std::string> FetchCache::unreached() const {
    std::vector<std::string> names;
    // Names are not made unique: two failed folders "/a/app" and "/b/app" give "app" twice.
    for (auto const& [folder, ok] : m_fetched)
        if (!ok) names.push_back(to_valid_utf8(fs::path(folder).filename().string()));
    std::ranges::sort(names);
    return names;
}

LandedVerdict repository_landed(fs::path const& worktree, fs::path const& main_folder, std::string const& branch,
                                PullRequestSource& source, FetchCache& cache, Environment const& environment) {
    // Must come before every other check, since they read the origin refs this fetch updates. If
    // it fails those refs may be out of date, so the verdict is Unknown and not a guess.
    if (!cache.fetched(main_folder, environment)) return LandedVerdict::Unknown;
    auto const origin = cache.origin(main_folder, environment);
    auto const state = worktree_state(main_folder, worktree, branch, origin, environment, source.recorded);
    if (state == WorktreeState::Clean) return LandedVerdict::Landed;
    if (state == WorktreeState::Changed) return LandedVerdict::NotLanded;
    // Unpushed: it may still have gone in through a pull request whose branch origin deleted.
    if (!origin || source.recorded.empty()) return LandedVerdict::NotLanded;
    // Refreshing is worth its cost only when a recorded pull request may have moved on since it
    // was recorded.
    if (!has_pending_pull_request(source.recorded, *origin)) return LandedVerdict::NotLanded;
    // While origin still has the branch, the unpushed commits can't be explained by a merge that
    // deleted it.
    if (resolve_commit(main_folder, environment, fmt::format("refs/remotes/origin/{}", branch), GitPass::Background))
        return LandedVerdict::NotLanded;
    // The refresher can be taken once per source, so a session with several repositories refreshes
    // at most once. The new list is stored in the source, where the repositories checked later
    // find it.
    auto const refresher = source.take_refresher();
    if (!refresher) return LandedVerdict::NotLanded;
    auto fresh = refresher();
    if (!fresh) return LandedVerdict::NotLanded;
    source.recorded = std::move(*fresh);
    return worktree_state(main_folder, worktree, branch, origin, environment, source.recorded) == WorktreeState::Clean
               ? LandedVerdict::Landed
               : LandedVerdict::NotLanded;
}

LandedVerdict session_landed(fs::path const& session_folder, std::vector<std::string> const& repositories,
                             std::string const& branch, PullRequestSource& source, FetchCache& cache,
                             Environment const& environment) {
    // Branch and repository names go into git arguments and paths below, so they are validated
    // before either use.
    if (!is_valid_branch_name(branch)) return LandedVerdict::NotLanded;
    if (!std::ranges::all_of(repositories, [](std::string const& name) { return is_repository_folder_name(name); }))
        return LandedVerdict::NotLanded;
    std::error_code error;
    fs::directory_iterator entries(session_folder, error);
    if (error) return LandedVerdict::NotLanded;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return LandedVerdict::NotLanded;
        std::string const name = entries->path().filename().string();
        // An entry that is neither a listed repository nor Finder's file may be somebody's work,
        // so it settles the verdict.
        if (name == finder_file || std::ranges::find(repositories, name) != repositories.end()) continue;
        return LandedVerdict::NotLanded;
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run; the error has to be tested again here.
    if (error) return LandedVerdict::NotLanded;
    // An unknown doesn't end the loop, because a later NotLanded outweighs it: Unknown then
    // NotLanded gives NotLanded, while Unknown then Landed gives Unknown. When all the worktrees
    // are gone the result is Landed.
    bool unknown = false;
    for (auto const& name : repositories) {
        fs::path const worktree = session_folder / name;
        Presence const there = presence(worktree);
        if (there == Presence::Gone) continue;
        if (there == Presence::Unreadable) {
            unknown = true;
            continue;
        }
        auto const main_folder = cache.main_folder(worktree, environment);
        if (!main_folder) return LandedVerdict::NotLanded;
        switch (repository_landed(worktree, *main_folder, branch, source, cache, environment)) {
        case LandedVerdict::NotLanded: return LandedVerdict::NotLanded;
        case LandedVerdict::Unknown: unknown = true; break;
        case LandedVerdict::Landed: break;
        }
    }
    return unknown ? LandedVerdict::Unknown : LandedVerdict::Landed;
}

bool remove_session_worktree(fs::path const& session_folder, std::vector<std::string> const& repositories,
                             std::string const& branch, PullRequestSource& source, FetchCache& cache,
                             Environment const& environment) {
    if (!is_valid_branch_name(branch)) return false;
    // One worktree that must stay doesn't stop the others from being removed; it only keeps the
    // session folder and makes the result false.
    bool kept = false;
    for (auto const& name : repositories) {
        if (!is_repository_folder_name(name)) {
            kept = true;
            continue;
        }
        fs::path const worktree = session_folder / name;
        Presence const there = presence(worktree);
        if (there == Presence::Gone) continue;
        if (there == Presence::Unreadable) {
            kept = true;
            continue;
        }
        auto const main_folder = cache.main_folder(worktree, environment);
        // The verdict is worked out again for each worktree, and Unknown keeps it just as
        // NotLanded does.
        if (!main_folder ||
            repository_landed(worktree, *main_folder, branch, source, cache, environment) != LandedVerdict::Landed) {
            kept = true;
            continue;
        }
        // No force: git itself refuses a worktree that is not clean.
        if (!run_git_background(*main_folder, environment, {"worktree", "remove", worktree.string()},
                                worktree_remove_limit)) {
            kept = true;
            continue;
        }
        // The branch goes after its worktree, because git refuses to delete a branch that is
        // checked out in one. A capital -D is used since -d would refuse work that landed by a
        // squash merge. The result is dropped: a branch left behind doesn't count as something
        // kept.
        auto const lock = repository_lock(*main_folder);
        std::lock_guard held(*lock);
        (void)run_git_background(*main_folder, environment, {"branch", "-D", branch}, git_read_limit);
    }
    if (kept) return false;
    std::error_code error;
    // Finder's file would otherwise keep the folder from being empty. An error here is not
    // checked, as the removal below fails by itself if the file is still there.
    fs::remove(session_folder / finder_file, error);
    // Never recursive: only an empty folder goes.
    return fs::remove(session_folder, error) && !error;
}

bool sweep_idle_repositories(fs::path const& session_folder, std::vector<std::string> const& repositories,
                             SweepContext const& context, Environment const& environment) {
    // Stays true for names and paths that are merely skipped, such as a deleted worktree or a
    // link; it is cleared only by the walk.
    bool succeeded = true;
    for (auto const& name : repositories) {
        if (!is_repository_folder_name(name)) continue;
        fs::path const worktree = session_folder / name;
        if (!is_real_directory(worktree)) continue;
        if (!sweep_ignored_folders(worktree, worktree, context, environment, succeeded)) return false;
    }
    return succeeded;
}

bool sweep_ignored_folders(fs::path const& repository, fs::path const& folder, SweepContext const& context,
                           Environment const& environment, bool& succeeded) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An unreadable folder ends only this branch of the walk: the failure goes into succeeded, and
    // returning true lets the caller go on with the siblings.
    if (error) {
        succeeded = false;
        return true;
    }
    // Children are collected before anything is deleted, because a directory iterator doesn't
    // specify what it shows of entries removed while it runs.
    std::vector<fs::path> children;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        auto const status = entries->symlink_status(entry_error);
        if (entry_error) {
            succeeded = false;
            continue;
        }
        // The status is that of the entry itself, so a link to a directory is not collected and
        // the walk can't leave the worktree through one.
        if (fs::is_directory(status)) children.push_back(entries->path());
    }
    if (error) succeeded = false;

    for (auto const& child : children) {
        std::string const name = child.filename().string();
        if (name == ".git") continue;
        std::error_code nested_error;
        // A ".git" entry of whatever kind marks another repository or worktree, whose files this
        // repository's ignore rules don't speak for.
        if (fs::exists(fs::symlink_status(child / ".git", nested_error))) continue;
        bool const removable = name == "node_modules" || is_cache_tagged(child);
        // Only folders that are not candidates are entered. A candidate that is kept further down,
        // say a node_modules that is not ignored, is left whole and not searched.
        if (!removable) {
            if (!sweep_ignored_folders(repository, child, context, environment, succeeded)) return false;
            continue;
        }
        // For repository "/s/app" and child "/s/app/web/node_modules" this gives
        // "web/node_modules". A path that leads out of the repository or is not valid UTF-8 is
        // passed over without counting as a failure.
        fs::path const relative = child.lexically_relative(repository);
        std::string const relative_text = relative.generic_string();
        if (relative.empty() || *relative.begin() == ".." || !is_valid_utf8(relative_text)) continue;
        switch (check_ignored(repository, relative_text, environment)) {
        case Ignored::No: continue;
        case Ignored::Failed: succeeded = false; continue;
        case Ignored::Yes: break;
        }
        // Ignore rules don't apply to files already tracked, so an ignored folder can still hold
        // files added by force. Any output here names such a file and keeps the folder.
        auto const tracked =
            run_git_background(repository, environment, {"--literal-pathspecs", "ls-files", "--", relative_text},
                               git_read_limit);
        if (!tracked) {
            succeeded = false;
            continue;
        }
        if (!tracked->empty()) continue;
        // Asked after the slower git checks, so that the answer is as recent as possible when the
        // deletion starts. A missing callback counts as not idle, and false ends the walk at every
        // level.
        if (!context.still_idle || !context.still_idle()) return false;
        // Looked at again just before: a folder swapped for a link is never followed.
        if (!is_real_directory(child) || !remove_folder(child)) succeeded = false;
    }
    return true;
}

}  // namespace corvane
