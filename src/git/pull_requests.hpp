#pragma once
// A session's pull requests as GitHub knows them, read through gh: those of the session's branch
// in each of its repositories, and those its agent's messages named. Every gh and git run here is
// background work (no hooks, no file-system monitor).
//
//   auto rows = list_pull_requests(folders, branch, pr_urls, session.pull_requests, environment);
//   if (auto open = pull_request_view(folder, "fix-login-3f2a", environment)) use(open->number);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/cards.hpp"
#include "util/run_captured.hpp"

namespace corvane {

inline constexpr std::chrono::seconds pull_request_view_limit{10};
// What a list asks of gh for each pull request, in this order.
inline constexpr char const* pull_request_list_fields =
    "number,title,state,isDraft,url,baseRefName,mergeCommit,headRefOid,updatedAt";

// A pull request with the moment GitHub last changed it, which only orders the list.
struct PullRequestRow {
    PullRequest pull_request;
    std::optional<std::string> updated_at;
};

// One element of gh's JSON answer; nothing for an unknown state (letter case counts) or an
// address that is not a GitHub pull request's.
[[nodiscard]] std::optional<PullRequestRow> pull_request_row(nlohmann::json const& value);

// The open pull request of a branch.
struct OpenPullRequest {
    std::uint64_t number = 0;
    bool draft = false;
    std::optional<std::string> base;  // a valid branch name, or none

    bool operator==(OpenPullRequest const&) const = default;
};

// The branch's open pull request in the folder's repository (10 s); nothing on any failure, for a
// branch git would not accept, and for one of digits only (gh would read it as a number).
[[nodiscard]] std::optional<OpenPullRequest> pull_request_view(std::filesystem::path const& folder,
                                                               std::string const& branch,
                                                               Environment const& environment);

// The session's pull requests: its branch's in each folder, then the known addresses no branch
// lookup found, newest first; what gh could not answer keeps what was stored.
[[nodiscard]] std::vector<PullRequest> list_pull_requests(std::vector<std::filesystem::path> const& folders,
                                                          std::optional<std::string> const& branch,
                                                          std::vector<std::string> const& known_urls,
                                                          std::vector<PullRequest> const& stored,
                                                          Environment const& environment);

}  // namespace corvane
