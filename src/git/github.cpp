/*
 * Asks GitHub through gh, and the local clone through git, and turns the answers into the
 * program's own records. The listing reads pages within one shared time budget, drops repeats and
 * sorts; the repository view gathers names from remotes and from gh. Failures are treated
 * differently: the listing and the clone return a sentence, the view leaves out what it could not
 * learn, and the sign-in check answers with a state. No state is kept here between calls, but the
 * clone depends on its order: lock, look at the target, make the folder, run gh, and clear up
 * after a failure.
 */
#include "git/github.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "git/repository_state.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "util/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds gh_auth_limit{10};
constexpr std::chrono::seconds gh_clone_limit{600};
constexpr std::size_t github_listing_rows = 1000;

// Makes an empty string count as absent, so the sort below treats an empty push time like a
// missing one.
[[nodiscard]] std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

std::expected<std::vector<GitHubRepository>, std::string> list_user_repositories(Environment const& environment,
                                                                                  Clock& clock) {
    // One deadline covers the whole listing: if the first page takes 12 of the 30 seconds, the
    // second gets at most 18.
    auto const deadline = clock.now() + github_listing_budget;
    std::vector<GitHubRepository> rows;
    std::size_t earlier_pages_end = 0;
    for (std::size_t page = 1; page <= github_listing_pages; ++page) {
        auto const left = deadline - clock.now();
        // Starts out as a failure, so a page reached after the budget is spent runs nothing and is
        // handled like one that did not answer.
        std::expected<nlohmann::json, std::string> answer = std::unexpected(
            std::string("The GitHub CLI (gh) is not installed on this PC, or did not answer."));
        if (left > std::chrono::nanoseconds::zero()) {
            std::string const path = fmt::format(
                "user/repos?affiliation=owner,collaborator,organization_member&sort=pushed&direction=desc&per_page={}&page={}",
                github_listing_page_size, page);
            auto const out = run_gh(std::nullopt, {"api", path}, environment, left);
            if (!out) {
                answer = std::unexpected(out.error());
            } else if (auto parsed = json::parse_value(*out); !parsed) {
                answer = std::unexpected(parsed.error().to_string());
            } else if (!parsed->is_array()) {
                answer = std::unexpected(std::string("The answer is not a list of repositories."));
            } else {
                answer = std::move(*parsed);
            }
        }
        if (!answer) {
            // Without a first page there is nothing to show, so its error is the answer. A later
            // failure keeps the rows already gathered.
            if (page == 1) return std::unexpected(answer.error());
            break;
        }
        // A repository listed again on a later page (the order shifted while paging) counts once.
        earlier_pages_end = rows.size();
        for (auto const& element : *answer) {
            auto owner = element.is_object() && element.contains("owner")
                             ? json_read::owned_string_at(element["owner"], "login")
                             : std::nullopt;
            auto name = json_read::owned_string_at(element, "name");
            // An entry without an owner login or a name is skipped; it does not spoil the rest of
            // the page.
            if (!owner || !name) continue;
            // Compares with rows from earlier pages, not with those added from this one: on page 2
            // after 100 rows, the first 100 are searched. The range is built anew for each entry
            // because push_back may move the rows.
            bool const repeated = std::any_of(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(earlier_pages_end),
                                              [&](auto const& row) { return row.owner == *owner && row.name == *name; });
            if (repeated) continue;
            // A missing or non-boolean "private" reads as not private.
            auto const is_private = element.find("private");
            rows.push_back(GitHubRepository{
                .owner = std::move(*owner),
                .name = std::move(*name),
                .description = non_empty(json_read::owned_string_at(element, "description")),
                .is_private = is_private != element.end() && is_private->is_boolean() && is_private->get<bool>(),
                .pushed_at = non_empty(json_read::owned_string_at(element, "pushed_at")),
            });
        }
        // Counts the entries received, not the rows kept: a full page of 100 with 3 repeats adds
        // 97 rows but must not end the paging. A shorter page is the last one.
        if (answer->size() < github_listing_page_size) break;
    }
    std::ranges::stable_sort(rows, [](GitHubRepository const& a, GitHubRepository const& b) {
        // A row with a push time goes before one without; two without compare as equal, and the
        // stable sort keeps them in the order received. Returning true for both would break the
        // strict ordering that sorting requires.
        if (!a.pushed_at || !b.pushed_at) return a.pushed_at.has_value() && !b.pushed_at.has_value();
        // The times are compared as text, which matches time order because GitHub writes them in
        // one fixed-width UTC form.
        return *a.pushed_at > *b.pushed_at;
    });
    if (rows.size() > github_listing_rows) rows.resize(github_listing_rows);
    return rows;
}

std::vector<GitHubName> github_repository_view(fs::path const& folder, Environment const& environment) {
    std::vector<GitHubName> names;
    // A folder without an "upstream" remote makes git fail, and the name is simply left out.
    if (auto const upstream = run_git(folder, environment, {"remote", "get-url", "upstream"}, git_read_limit))
        if (auto name = parse_github_remote(*upstream)) names.push_back(std::move(*name));
    auto const origin = origin_github_name(folder, environment);
    // The fork's parent is looked up by the origin's name, so without an origin gh is not asked.
    if (!origin) return names;
    auto const answer = gh_json(folder, environment,
                                {"repo", "view", fmt::format("{}/{}", origin->owner, origin->name), "--json", "parent"});
    if (answer && answer->is_object() && answer->contains("parent")) {
        auto const& parent = (*answer)["parent"];
        auto owner = parent.is_object() && parent.contains("owner")
                         ? json_read::owned_string_at(parent["owner"], "login")
                         : std::nullopt;
        auto name = json_read::owned_string_at(parent, "name");
        // The parent's names come from outside, so both parts must pass the name check before they
        // join the list.
        if (owner && name && is_github_name_part(*owner) && is_github_name_part(*name))
            names.push_back(GitHubName{std::move(*owner), std::move(*name)});
    }
    // Repeats are not removed: when the "upstream" remote is also the fork's parent, that name
    // appears twice.
    names.push_back(*origin);
    return names;
}

GitHubToolState github_cli_state(Environment const& environment) {
    auto const program = find_tool(environment, "gh");
    if (!program) return GitHubToolState::Missing;
    // Only the exit code counts: the token gh prints goes to the null device, never through here.
    Command command{.program = program->string(),
                    .args = {"auth", "token"},
                    .environment = with_fixed_values(environment, {{"GH_PROMPT_DISABLED", "1"}}),
                    .new_session = true,
                    .discard_stdout = true};
    // Calls run_captured directly, since the program was already found above. That keeps a missing
    // gh apart from one that gave no result.
    auto const ran = run_captured(command, gh_auth_limit, with_runs_stop({}));
    // No result, as when the limit passes, does not show that the person is signed out, so the
    // state stays Ready.
    if (!ran) return GitHubToolState::Ready;
    return ran->exit_code == 0 ? GitHubToolState::Ready : GitHubToolState::SignedOut;
}

std::expected<void, std::string> clone_github_repository(GitHubName const& repository, fs::path const& destination,
                                                         Environment const& environment) {
    // Made absolute first, so the lock's key, the messages and the path given to gh do not depend
    // on a relative spelling.
    fs::path const target = fs::absolute(destination);
    auto const lock = repository_lock(target);
    // Held until the function returns, the clone included. A second call for the same target
    // waits, then finds the finished clone below and accepts it.
    std::lock_guard held(*lock);
    std::error_code error;
    // Does not follow a link, so a link that points nowhere still counts as something that exists.
    auto const existing = fs::symlink_status(target, error).type();
    // `none` means the look itself failed; the steps below then run into the cause and report it.
    if (existing != fs::file_type::not_found && existing != fs::file_type::none) {
        auto const origin = origin_github_name(target, environment);
        if (origin && json::equals_ignoring_ascii_case(origin->owner, repository.owner) &&
            json::equals_ignoring_ascii_case(origin->name, repository.name))
            return {};
        return std::unexpected(fmt::format("{} already exists and is not {}/{}.", display_path(target), repository.owner,
                                           repository.name));
    }
    error.clear();
    fs::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // The folder is made here (git clones into an empty one), so that what a clone cut short
    // leaves (killed at a quit, or at its limit) is known to be its own and goes with it: a later
    // attempt would take a partial clone with its origin set for the repository.
    if (::mkdir(target.c_str(), 0777) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    struct stat made {};
    // Device and inode identify the folder just made, whatever may later stand at the same path.
    // If they cannot be read, a failed clone is left in place.
    bool const known = ::lstat(target.c_str(), &made) == 0;
    auto const cloned = run_gh(std::nullopt,
                               {"repo", "clone", fmt::format("{}/{}", repository.owner, repository.name), target.string()},
                               environment, gh_clone_limit);
    if (!cloned) {
        struct stat now {};
        // Removes the folder only if the path still leads to the same directory; one swapped for
        // another directory or a link is left alone.
        if (known && ::lstat(target.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == made.st_dev &&
            now.st_ino == made.st_ino)
            fs::remove_all(target, error);
        // The caller gets gh's message; an error from the removal is not reported.
        return std::unexpected(cloned.error());
    }
    return {};
}

}  // namespace corvane
