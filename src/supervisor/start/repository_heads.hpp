#pragma once
// The branches that a session's repositories are on in their folders, read the way a side chat that
// continues as a session of its own reads them.
//
//   auto heads = TRY(continued_repository_heads(base, repositories, read_repository_head(environment)));

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/store_records.hpp"
#include "util/run_captured.hpp"

namespace corvane {

// A repository's checked-out branch, its commit and its origin address.
struct RepositoryHead {
    std::string branch;
    std::optional<std::string> commit;
    std::optional<std::string> origin;
    bool operator==(RepositoryHead const&) const = default;
};

// Reads the head of the repository in a folder; none when it is not on a branch or git cannot
// read it.
using HeadReader = std::function<std::optional<RepositoryHead>(std::filesystem::path const& folder)>;

// The reader over git: the checked-out branch ("symbolic-ref"), its commit and origin's address,
// each read for at most 15 s with `environment`.
[[nodiscard]] HeadReader read_repository_head(Environment environment);

// The head of each repository in its folder under `base` (the folder named after the repository);
// a repository that is not on a branch there ends the walk with "not-pending".
[[nodiscard]] std::expected<std::vector<RepositoryHead>, CommandError> continued_repository_heads(
    std::filesystem::path const& base, std::vector<RepositoryRecord> const& repositories, HeadReader const& read_head);

}  // namespace corvane
