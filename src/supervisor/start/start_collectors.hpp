#pragma once
// What a session start gathers item by item, stopping at the first item that fails: the worktrees
// of its repositories, the images of its first message, and the branches that a side chat's
// repositories are on when it continues as a session of its own. After a failure the items that
// follow are not touched (no further worktree made, image kept or folder read).
//
//   auto worktrees = TRY(collect_worktree_results(repositories, [&](RepositoryRecord const& r) {
//       return make_worktree(r);   // std::expected<Worktree, std::string>
//   }));
//   auto kept = TRY(keep_message_images(store.images_folder(), prompt.images));

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "model/commands.hpp"
#include "model/entry_parts.hpp"
#include "model/store_records.hpp"
#include "supervisor/start/repository_heads.hpp"
#include "util/run_captured.hpp"

namespace corvane {

// Every success of `make` over the repositories in order, or the first failure as
// "{repository name}: {failure}".
template <class Make>
[[nodiscard]] auto collect_worktree_results(std::vector<RepositoryRecord> const& repositories, Make&& make)
    -> std::expected<std::vector<typename std::invoke_result_t<Make&, RepositoryRecord const&>::value_type>,
                     std::string> {
    using Made = typename std::invoke_result_t<Make&, RepositoryRecord const&>::value_type;
    std::vector<Made> made;
    made.reserve(repositories.size());
    for (auto const& repository : repositories) {
        auto result = make(repository);
        if (!result) return std::unexpected(fmt::format("{}: {}", repository.name, result.error()));
        made.push_back(std::move(*result));
    }
    return made;
}

// Keeps each image's data in the images folder; the records of the kept images in order, or the
// first failure as an "internal" error.
[[nodiscard]] std::expected<std::vector<MessageImage>, CommandError> keep_message_images(
    std::filesystem::path const& images_folder, std::vector<MessageImage> const& images);

}  // namespace corvane
