/*
 * Asks the gh command about pull requests and turns its JSON into the program's own records.
 * pull_request_view answers for one branch's open pull request; list_pull_requests gathers a
 * session's, first by branch and then by known address, and falls back on stored records where gh
 * gives no answer. Both of its steps read rows through pull_request_row. Whether a record has a
 * base is the mark that ties the steps together: those found by branch keep it, those found by
 * address have it cleared, and each fallback picks out its own kind by it.
 */
#include "git/pull_requests.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "git/git_runner.hpp"
#include "git/github.hpp"
#include "git/repository_state.hpp"
#include "git/worktrees.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "util/pull_request_links.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// gh takes a selector for a pull request's number when, without one leading "#", Go's
// strconv.Atoi reads it: an optional sign, then decimal digits ("#123", "+7", "0042").
[[nodiscard]] bool gh_reads_as_number(std::string_view text) {
    // One "#" and then one sign are dropped, in that order: "#+7" reads as a number, while "+#7",
    // "#" and "" don't.
    if (text.starts_with('#')) text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// State, address and title are required, and a row lacking one of them, or with a state not listed
// here, is dropped whole. The other members are optional and simply stay unset.
std::optional<PullRequestRow> pull_request_row(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const state = value.find("state");
    if (state == value.end() || !state->is_string()) return std::nullopt;
    auto const draft = value.find("isDraft");
    // The draft flag matters only while the state is OPEN; a merged or closed draft is plainly
    // Merged or Closed.
    bool const is_draft = draft != value.end() && draft->is_boolean() && draft->get<bool>();
    PullRequestRow row;
    std::string const state_text = state->get<std::string>();
    if (state_text == "OPEN") row.pull_request.state = is_draft ? PullRequestState::Draft : PullRequestState::Open;
    else if (state_text == "MERGED") row.pull_request.state = PullRequestState::Merged;
    else if (state_text == "CLOSED") row.pull_request.state = PullRequestState::Closed;
    else return std::nullopt;

    // Owner, name and number are taken from the address, so the id always agrees with it: number 7
    // in repository "r" of owner "o" becomes "o/r#7".
    auto const url = value.find("url");
    if (url == value.end() || !url->is_string()) return std::nullopt;
    auto const address = parse_pull_request_url(url->get<std::string>());
    if (!address) return std::nullopt;
    auto const title = value.find("title");
    if (title == value.end() || !title->is_string()) return std::nullopt;

    PullRequest& pr = row.pull_request;
    pr.id = fmt::format("{}/{}#{}", address->owner, address->name, address->number);
    pr.repository = GitHubName{address->owner, address->name};
    pr.number = address->number;
    pr.title = title->get<std::string>();
    pr.url = url->get<std::string>();
    pr.base = json_read::nonempty_string_at(value, "baseRefName");
    // gh gives null here for a pull request that is not merged, hence the check for an object.
    if (auto const merge = value.find("mergeCommit"); merge != value.end() && merge->is_object())
        pr.merge_commit = json_read::nonempty_string_at(*merge, "oid");
    pr.head_commit = json_read::nonempty_string_at(value, "headRefOid");
    if (auto const updated = value.find("updatedAt"); updated != value.end() && updated->is_string())
        row.updated_at = updated->get<std::string>();
    return row;
}

std::optional<OpenPullRequest> pull_request_view(fs::path const& folder, std::string const& branch,
                                                 Environment const& environment) {
    // For a branch named "123", gh would show pull request number 123, whatever its branch, so
    // such a branch gets no answer at all.
    if (!is_valid_branch_name(branch) || gh_reads_as_number(branch)) return std::nullopt;
    auto const out = run_gh(folder, {"pr", "view", branch, "--json", "number,isDraft,state,baseRefName"}, environment,
                            pull_request_view_limit);
    if (!out) return std::nullopt;
    auto parsed = json::parse_value(*out);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    nlohmann::json const& value = *parsed;
    // gh can also answer with a pull request of this branch that is already merged or closed; that
    // one is not reported.
    auto const state = value.find("state");
    if (state == value.end() || !state->is_string() || state->get<std::string>() != "OPEN") return std::nullopt;
    auto const number = value.find("number");
    // A non-negative integer reads as unsigned; anything else is no number of a pull request.
    if (number == value.end() || !number->is_number_unsigned()) return std::nullopt;
    OpenPullRequest open;
    open.number = number->get<std::uint64_t>();
    auto const draft = value.find("isDraft");
    open.draft = draft != value.end() && draft->is_boolean() && draft->get<bool>();
    // A base that is missing or not a valid branch name is left unset, and the rest of the answer
    // still stands.
    if (auto const base = value.find("baseRefName");
        base != value.end() && base->is_string() && is_valid_branch_name(base->get<std::string>()))
        open.base = base->get<std::string>();
    return open;
}

std::vector<PullRequest> list_pull_requests(std::vector<fs::path> const& folders,
                                            std::optional<std::string> const& branch,
                                            std::vector<std::string> const& known_urls,
                                            std::vector<PullRequest> const& stored, Environment const& environment) {
    std::vector<PullRequestRow> rows;
    // Without a valid branch only the known addresses are looked up.
    if (branch && is_valid_branch_name(*branch)) {
        for (auto const& folder : folders) {
            auto const answer = gh_json(folder, environment,
                                        {"pr", "list", "--head", *branch, "--state", "all", "--json",
                                         pull_request_list_fields});
            // An empty array is an answer too: the branch has no pull requests there, and stored
            // ones are not brought back.
            if (answer && answer->is_array()) {
                for (auto const& element : *answer)
                    if (auto row = pull_request_row(element)) rows.push_back(std::move(*row));
                continue;
            }
            // gh could not tell: the branch's pull requests stored for this repository stay.
            auto const origin = origin_github_name(folder, environment);
            if (!origin) continue;
            // A stored record with a base came from a branch listing, which is the kind missing
            // here. Only the repository's name is compared, not its owner. The row has no update
            // time, so it sorts after the fresh ones.
            for (auto const& pr : stored)
                if (pr.base && json::equals_ignoring_ascii_case(pr.repository.name, origin->name))
                    rows.push_back({pr, std::nullopt});
        }
    }

    // Addresses already covered by the branch step are left out, so such a pull request isn't
    // added a second time without its base and commits.
    std::vector<std::string> remaining;
    for (auto const& url : known_urls)
        if (std::ranges::none_of(rows, [&](PullRequestRow const& row) { return row.pull_request.url == url; }))
            remaining.push_back(url);

    // The repositories' names cost gh runs for each folder, so they are fetched only when an
    // address is left to look up.
    if (!remaining.empty()) {
        std::vector<GitHubName> repositories;
        for (auto const& folder : folders)
            for (auto& name : github_repository_view(folder, environment)) repositories.push_back(std::move(name));
        // With no folders the root only fills the variable: the repository list is then empty, no
        // address counts as ours, and gh is not run there.
        fs::path const where = folders.empty() ? fs::path("/") : folders.front();
        for (auto const& url : remaining) {
            auto const address = parse_pull_request_url(url);
            if (!address) continue;
            bool const ours = std::ranges::any_of(repositories, [&](GitHubName const& name) {
                return json::equals_ignoring_ascii_case(name.owner, address->owner) &&
                       json::equals_ignoring_ascii_case(name.name, address->name);
            });
            // Addresses of pull requests in repositories outside the session's folders are dropped
            // without asking gh.
            if (!ours) continue;
            auto const answer = gh_json(where, environment, {"pr", "view", url, "--json", pull_request_list_fields});
            // Here the fallback takes stored records without a base, the kind this step produces.
            if (!answer) {
                for (auto const& pr : stored)
                    if (!pr.base && pr.url == url) rows.push_back({pr, std::nullopt});
                continue;
            }
            if (auto row = pull_request_row(*answer)) {
                // Clearing the base marks the record as found by address, for the fallbacks of a
                // later call and for the pending check in landed.cpp, which ignores records
                // without one.
                row->pull_request.base.reset();
                row->pull_request.merge_commit.reset();
                row->pull_request.head_commit.reset();
                rows.push_back(std::move(*row));
            }
        }
    }

    // Rows with an update time come first, newest first, and the rest follow by falling number.
    // With 4 and 9 untimed and 2 timed, the order is 2, 9, 4. The first comparison also guarantees
    // that b has a time whenever a does in the second.
    std::ranges::stable_sort(rows, [](PullRequestRow const& a, PullRequestRow const& b) {
        if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
        // Times are compared as text, which matches their order in time because GitHub writes them
        // in UTC with the largest unit first.
        if (a.updated_at && *a.updated_at != *b.updated_at) return *a.updated_at > *b.updated_at;
        return a.pull_request.number > b.pull_request.number;
    });
    std::vector<PullRequest> list;
    list.reserve(rows.size());
    for (auto& row : rows) list.push_back(std::move(row.pull_request));
    return list;
}

}  // namespace corvane
