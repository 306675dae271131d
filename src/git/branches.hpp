#pragma once
// A repository's branches for the page to pick a session's start from: origin's branches newest
// first (asked of origin, then fetched), or the local ones when there is no origin.
//
//   auto listing = list_branches(folder, record.default_branch, environment);
//   if (listing && listing->reached) remember(listing->default_branch);

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enums.hpp"
#include "model/project_views.hpp"
#include "util/run_captured.hpp"

namespace corvane {

struct BranchListing {
    std::vector<BranchItem> branches{};
    std::optional<std::string> default_branch{};
    bool reached = false;  // complete: no origin, or origin answered
    RemoteKind remote = RemoteKind::None;
};

// The branches under `prefix` ("refs/heads/", "refs/remotes/origin/") newest first, each with its
// committer date (strict ISO 8601).
[[nodiscard]] std::expected<std::vector<BranchItem>, std::string> list_refs(std::filesystem::path const& folder,
                                                                            Environment const& environment,
                                                                            std::string_view prefix);

// Under the repository's lock: asks origin, fetches, and lists what origin has (a branch never
// fetched comes last without a date); without origin the local branches. An origin that does not
// answer gives the last fetch's branches, not reached, and `stored_default` as the default.
// Callers of one repository asking with the same inputs while a listing waits for the lock share
// that listing (its runs begin after each of them asked).
[[nodiscard]] std::expected<BranchListing, std::string> list_branches(std::filesystem::path const& folder,
                                                                      std::optional<std::string> const& stored_default,
                                                                      Environment const& environment);

}  // namespace corvane
