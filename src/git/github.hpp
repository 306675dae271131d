#pragma once
// What the program asks GitHub about the person, always through the GitHub CLI (gh) and their own
// sign-in there: their repositories, the GitHub repositories a local clone's pull requests may live
// in, whether gh is ready, and cloning one of their repositories.
//
//   auto rows = list_user_repositories(environment);            // at most 10 pages in 30 s
//   GitHubToolState state = github_cli_state(environment);       // the token gh prints is never read

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "model/accounts.hpp"
#include "model/enums.hpp"
#include "model/store_records.hpp"
#include "util/clock.hpp"
#include "util/run_captured.hpp"

namespace corvane {

inline constexpr std::chrono::seconds github_listing_budget{30};
inline constexpr std::size_t github_listing_pages = 10;
inline constexpr std::size_t github_listing_page_size = 100;

// The person's repositories, latest push first (rows without one last), at most 1000; a page that
// fails after the first ends the paging with the rows so far.
[[nodiscard]] std::expected<std::vector<GitHubRepository>, std::string> list_user_repositories(
    Environment const& environment, Clock& clock = real_clock());

// Where the folder's pull requests may be: its upstream, its origin's fork parent, its origin, in
// that order, each when known. Never fails.
[[nodiscard]] std::vector<GitHubName> github_repository_view(std::filesystem::path const& folder,
                                                             Environment const& environment);

// Ready, signed out, or missing (no gh on the environment's PATH).
[[nodiscard]] GitHubToolState github_cli_state(Environment const& environment);

// Clones the repository into `destination` with gh, under the destination's repository lock; an
// existing clone of the same repository (letter case aside) is accepted without running gh.
[[nodiscard]] std::expected<void, std::string> clone_github_repository(GitHubName const& repository,
                                                                       std::filesystem::path const& destination,
                                                                       Environment const& environment);

}  // namespace corvane
