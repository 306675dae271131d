/*
 * Turns a list of images or repositories into a list of results in the same order, or into the
 * first error. The head lookup goes through a passed-in HeadReader, and read_repository_head
 * supplies one that asks git.
 */
#include "supervisor/start/start_collectors.hpp"

#include "git/git_runner.hpp"
#include "store/kept_images.hpp"

namespace corvane {

std::expected<std::vector<MessageImage>, CommandError> keep_message_images(std::filesystem::path const& images_folder,
                                                                          std::vector<MessageImage> const& images) {
    std::vector<MessageImage> kept;
    kept.reserve(images.size());
    for (auto const& image : images) {
        auto one = keep_message_image(images_folder, image);
        if (!one) return std::unexpected(CommandError::internal(std::move(one.error())));
        kept.push_back(std::move(*one));
    }
    return kept;
}

std::expected<std::vector<RepositoryHead>, CommandError> continued_repository_heads(
    std::filesystem::path const& base, std::vector<RepositoryRecord> const& repositories, HeadReader const& read_head) {
    std::vector<RepositoryHead> heads;
    heads.reserve(repositories.size());
    for (auto const& repository : repositories) {
        // The session's worktrees are named after their repositories.
        auto head = read_head(base / repository.name);
        if (!head)
            return std::unexpected(CommandError::make(
                ErrorCode::NotPending,
                fmt::format("Couldn't start a session: {} is not on a branch in its folder.", repository.name)));
        heads.push_back(std::move(*head));
    }
    return heads;
}

HeadReader read_repository_head(Environment environment) {
    // The reader owns its environment, so it can outlive the call that made it.
    return [environment = std::move(environment)](std::filesystem::path const& folder) -> std::optional<RepositoryHead> {
        auto branch = run_git(folder, environment, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git_read_limit);
        // With a detached HEAD, symbolic-ref names no branch and the folder counts as having no
        // head; continued_repository_heads turns that into its NotPending error.
        if (!branch || branch->empty()) return std::nullopt;
        auto commit = resolve_commit(folder, environment, "HEAD");
        auto origin = run_git(folder, environment, {"remote", "get-url", "origin"}, git_read_limit);
        // Only the branch is required: a branch without a commit yet, or a repository without an
        // origin, still gives a head with that field empty.
        return RepositoryHead{.branch = std::move(*branch),
                              .commit = commit ? std::optional(std::move(*commit)) : std::nullopt,
                              .origin = origin ? std::optional(std::move(*origin)) : std::nullopt};
    };
}

}  // namespace corvane
