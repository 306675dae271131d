/*
 * Answers questions about a repository by running short git commands in a folder and parsing what
 * they print; no answer is kept here, so a repeated question runs git again. Origin's address goes
 * through parse_github_remote, which decides between GitHub and elsewhere, while branch names come
 * from symbolic refs that are then shortened. The small reads are combined into base branches and
 * into the start points of sessions. worktree_state joins the most of them: it holds the
 * repository's lock throughout and stops at the first finding that settles the answer.
 */
#include "git/repository_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "git/worktrees.hpp"
#include "json/ascii.hpp"
#include "util/pull_request_links.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Separate from git_read_limit because ls-remote waits for another machine, not just the disk.
constexpr std::chrono::seconds ls_remote_limit{30};

// GitHub's web host, from the one address prefix the program knows GitHub by.
[[nodiscard]] std::string_view github_host() {
    std::string_view host = github_web_prefix;
    if (auto const scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    while (host.ends_with('/')) host.remove_suffix(1);
    return host;
}

// symbolic-ref fails on a detached HEAD, so that and an unreadable folder both give nothing. On a
// branch without commits it still succeeds, which is why callers that need a commit resolve HEAD
// separately.
[[nodiscard]] std::optional<std::string> current_branch(fs::path const& folder, Environment const& environment) {
    auto out = run_git(folder, environment, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git_read_limit);
    if (!out || out->empty()) return std::nullopt;
    return std::move(*out);
}

}  // namespace

std::optional<GitHubName> parse_github_remote(std::string_view address) {
    std::string_view rest = trim_white_space(address);
    std::string_view const host = github_host();
    bool matched = false;
    for (auto const& [before, after] : {std::pair{"https://", '/'}, std::pair{"http://", '/'}, std::pair{"git@", ':'},
                                        std::pair{"ssh://git@", '/'}}) {
        std::string const prefix = fmt::format("{}{}{}", before, host, after);
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            matched = true;
            break;
        }
    }
    // After the match, slashes are cut before ".git", because "me/tool.git/" ends with ".git" only
    // once its slash is gone.
    if (!matched) return std::nullopt;
    while (rest.ends_with('/')) rest.remove_suffix(1);
    while (rest.ends_with(".git")) rest.remove_suffix(4);
    // The owner ends at the first slash and the name at the next, so "me/tool/pull/7" still gives
    // "me" and "tool". An address with an owner alone has no slash left and gives nothing.
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view const owner = rest.substr(0, slash);
    std::string_view name = rest.substr(slash + 1);
    name = name.substr(0, name.find('/'));
    if (!is_github_name_part(owner) || !is_github_name_part(name)) return std::nullopt;
    return GitHubName{std::string(owner), std::string(name)};
}

// Any failed run counts as no origin, so None also covers a folder that is not a repository.
RemoteKind remote_kind(fs::path const& folder, Environment const& environment) {
    auto const url = run_git(folder, environment, {"remote", "get-url", "origin"}, git_read_limit);
    if (!url) return RemoteKind::None;
    return parse_github_remote(*url) ? RemoteKind::Github : RemoteKind::Other;
}

// Nothing can mean no origin or an origin elsewhere; remote_kind tells the two apart.
std::optional<GitHubName> origin_github_name(fs::path const& folder, Environment const& environment) {
    auto const url = run_git(folder, environment, {"remote", "get-url", "origin"}, git_read_limit);
    if (!url) return std::nullopt;
    return parse_github_remote(*url);
}

// The order matters: were "refs/remotes/" tried first, "refs/remotes/origin/main" would become
// "origin/main" instead of "main".
std::string short_ref_name(std::string_view ref) {
    for (std::string_view const prefix : {"refs/remotes/origin/", "refs/heads/", "refs/remotes/"})
        if (ref.starts_with(prefix)) return std::string(ref.substr(prefix.size()));
    return std::string(ref);
}

// Reads the ref that a clone normally leaves behind. A repository whose origin was added by hand
// may lack it, and the answer is then nothing although origin has a default branch.
std::optional<std::string> origin_head_branch(fs::path const& folder, Environment const& environment) {
    auto const ref = run_git(folder, environment, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"}, git_read_limit);
    if (!ref) return std::nullopt;
    return short_ref_name(*ref);
}

// Expects lines such as "ref: refs/heads/main", a tab and "HEAD" for the default branch, and a
// commit, a tab and "refs/heads/main" for a branch. The line giving HEAD's own commit fits neither
// case and is passed over.
RemoteHeads parse_remote_heads(std::string_view output) {
    RemoteHeads heads;
    while (!output.empty()) {
        auto const end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a break has to empty the rest explicitly: npos + 1 wraps to 0, and
        // the loop would read the same text forever.
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto const tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view const left = line.substr(0, tab);
        std::string_view const right = line.substr(tab + 1);
        if (left.starts_with("ref: ") && right == "HEAD") {
            std::string_view const target = left.substr(5);
            // Cleared first, so that a target that is no valid branch leaves no default rather
            // than one from an earlier line. The last such line decides.
            heads.default_branch.reset();
            if (target.starts_with("refs/heads/") && is_valid_branch_name(target.substr(11)))
                heads.default_branch = std::string(target.substr(11));
        } else if (right.size() > 10 && right.starts_with("refs/heads/")) {
            // Eleven is the length of "refs/heads/", which starts_with has just confirmed, so
            // substr cannot run past the end. The search through the vector drops duplicates while
            // keeping origin's order.
            std::string_view const branch = right.substr(11);
            if (is_valid_branch_name(branch) && std::ranges::find(heads.branches, branch) == heads.branches.end())
                heads.branches.emplace_back(branch);
        }
    }
    return heads;
}

// --symref adds the "ref:" line from which the default branch is read, and the two patterns keep
// tags out. An origin without branches is a successful answer with an empty list, not an error.
std::expected<RemoteHeads, std::string> ls_remote_heads(fs::path const& folder, Environment const& environment) {
    auto const out =
        TRY(run_git(folder, environment, {"ls-remote", "--symref", "origin", "HEAD", "refs/heads/*"}, ls_remote_limit));
    return parse_remote_heads(out);
}

// The branch can be missing in both cases: on a detached HEAD without origin, or with an origin
// whose HEAD has no local copy.
BaseBranch repository_base_branch(fs::path const& folder, Environment const& environment) {
    RemoteKind const kind = remote_kind(folder, environment);
    if (kind == RemoteKind::None) return {kind, current_branch(folder, environment)};
    return {kind, origin_head_branch(folder, environment)};
}

// Every worktree of a repository shares one common directory. From "/w/tool" or a worktree linked
// to it git answers "/w/tool/.git", whose parent is the checkout; a bare "/w/tool.git" does not
// have the file name ".git" and is returned as it is. The absolute format is asked for because git
// may otherwise answer relative to the folder it ran in.
std::optional<fs::path> main_repository_folder(fs::path const& folder, Environment const& environment) {
    auto const common =
        run_git(folder, environment, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, git_read_limit);
    if (!common) return std::nullopt;
    fs::path const path(*common);
    if (path.has_parent_path() && path.filename() == ".git") return path.parent_path();
    return path;
}

std::optional<StartPoint> repository_head_state(fs::path const& folder, Environment const& environment) {
    auto branch = current_branch(folder, environment);
    if (!branch) return std::nullopt;
    auto commit = resolve_commit(folder, environment, "HEAD");
    if (!commit) return std::nullopt;
    RemoteKind const kind = remote_kind(folder, environment);
    // local records that the start was not taken from origin although there is one.
    // origin_answered is true because origin was not asked anything here.
    return StartPoint{.commit = std::move(*commit),
                      .start_ref = fmt::format("refs/heads/{}", *branch),
                      .branch = *branch,
                      .local = kind != RemoteKind::None,
                      .origin_answered = true,
                      .remote = kind};
}

// Unlike repository_head_state, this accepts a detached HEAD: only the commit is required, and
// start_ref and branch then stay empty.
std::expected<StartPoint, std::string> start_point_from_head(fs::path const& folder, Environment const& environment,
                                                             RemoteKind remote, std::optional<std::string> gone,
                                                             std::optional<std::string> unfetched,
                                                             std::optional<std::string> default_branch,
                                                             bool origin_answered) {
    auto commit = TRY(resolve_commit(folder, environment, "HEAD"));
    StartPoint start{.commit = std::move(commit),
                     .gone = std::move(gone),
                     .unfetched = std::move(unfetched),
                     .default_branch = std::move(default_branch),
                     .local = remote != RemoteKind::None,
                     .origin_answered = origin_answered,
                     .remote = remote};
    if (auto branch = current_branch(folder, environment)) {
        // The ref is formatted before the name is moved out of the optional.
        start.start_ref = fmt::format("refs/heads/{}", *branch);
        start.branch = std::move(*branch);
    }
    return start;
}

// A merged pull request without a recorded head commit is left out, since there is nothing to
// compare with a worktree's HEAD.
std::vector<std::string> merged_pull_request_heads(std::vector<PullRequest> const& pull_requests,
                                                   GitHubName const& origin) {
    std::vector<std::string> heads;
    for (auto const& pull_request : pull_requests)
        if (pull_request.state == PullRequestState::Merged && pull_request.head_commit &&
            json::equals_ignoring_ascii_case(pull_request.repository.name, origin.name))
            heads.push_back(*pull_request.head_commit);
    return heads;
}

// Asks in turn for uncommitted changes, for commits origin lacks, and for a merged pull request
// that accounts for those commits. An unreadable status counts as Changed and an unreadable HEAD
// as Unpushed, so neither passes for Clean.
WorktreeState worktree_state(fs::path const& repository, fs::path const& worktree, std::string_view branch,
                             std::optional<GitHubName> const& origin, Environment const& environment,
                             std::vector<PullRequest> const& pull_requests) {
    // Declared before the guard, so the mutex is still held by its owner when the guard unlocks
    // it: locals are destroyed in reverse order.
    auto const lock = repository_lock(repository);
    std::lock_guard held(*lock);
    std::vector<std::string> const merged =
        origin ? merged_pull_request_heads(pull_requests, *origin) : std::vector<std::string>{};
    // The untracked mode is spelled out so that a user's status.showUntrackedFiles setting cannot
    // hide new files. Ignored files are not listed and so do not count as changes.
    auto const status =
        run_git_background(worktree, environment, {"status", "--porcelain", "--untracked-files=normal"}, git_read_limit);
    if (!status || !status->empty()) return WorktreeState::Changed;
    // The commits of HEAD and of the branch that no origin branch holds. The branch is nearly
    // always there, and rev-list verifies it itself: it is looked up on its own only when that
    // run fails, to tell a missing branch (then HEAD alone is asked) from any other failure.
    std::string const branch_ref = fmt::format("refs/heads/{}", branch);
    // One commit is enough to know, hence --max-count=1; empty output means origin's
    // remote-tracking refs, as last fetched, hold everything. --not turns around what follows it,
    // so HEAD and the branch must come before it. Both are asked because the worktree may have
    // been switched to another branch.
    auto const unpushed_of = [&](bool with_branch) {
        std::vector<std::string> args{"rev-list", "--max-count=1", "HEAD"};
        if (with_branch) args.push_back(branch_ref);
        args.insert(args.end(), {"--not", "--remotes=origin"});
        return run_git_background(worktree, environment, args, git_read_limit);
    };
    // The outer optional tells whether the lookup ran, the inner result whether the branch
    // resolved; hence the double dereference further down.
    std::optional<GitResult> branch_commit;  // looked up only when needed
    auto unpushed = unpushed_of(true);
    if (!unpushed) {
        branch_commit = resolve_commit(repository, environment, branch_ref);
        if (!*branch_commit) unpushed = unpushed_of(false);
    }
    if (unpushed && unpushed->empty()) return WorktreeState::Clean;
    auto const head = resolve_commit(worktree, environment, "HEAD");
    if (!head) return WorktreeState::Unpushed;
    // A squash merge puts a new commit on origin, so the branch's own commits can look unpushed
    // although their work was merged. HEAD being the head of a merged pull request settles that.
    if (!merged.empty() && std::ranges::find(merged, *head) != merged.end()) {
        if (!branch_commit) branch_commit = resolve_commit(repository, environment, branch_ref);
        // With HEAD at a merged commit A, a branch that is missing or also at A adds nothing to
        // lose. A branch at another commit B may hold further work, so the answer stays Unpushed.
        if (!*branch_commit || **branch_commit == *head) return WorktreeState::Clean;
    }
    return WorktreeState::Unpushed;
}

// Follows symbolic links, as stat does. A time of 1700000000 s and 250999999 ns gives
// 1700000000250: the part below a millisecond is dropped. A time too large for 64-bit milliseconds
// gives nothing instead of a wrapped number.
std::optional<std::int64_t> file_modified_ms(fs::path const& folder, fs::path const& relative) {
    struct stat info {};
    if (::stat((folder / relative).c_str(), &info) != 0) return std::nullopt;
    auto const seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    if (seconds < 0) return std::nullopt;
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms) ||
        __builtin_add_overflow(ms, static_cast<std::int64_t>(info.st_mtim.tv_nsec / 1'000'000), &ms))
        return std::nullopt;
    return ms;
}

}  // namespace corvane
