/*
 * Keeps a message's images and reads the heads of a continued session's repositories, both in the
 * order given and both ending at the first failure with an error instead of a shorter list.
 */
#include "supervisor/start_collectors.hpp"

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

// Each repository's folder under `base` is named by its id, while the error shows its name. No
// repositories gives an empty list, and a success has exactly one head per repository, at the same
// position.
std::expected<std::vector<RepositoryHead>, CommandError> continued_repository_heads(
    std::filesystem::path const& base, std::vector<RepositoryRecord> const& repositories, HeadReader const& read_head) {
    std::vector<RepositoryHead> heads;
    heads.reserve(repositories.size());
    for (auto const& repository : repositories) {
        auto head = read_head(base / repository.id);
        if (!head)
            return std::unexpected(CommandError::make(
                ErrorCode::NotPending,
                fmt::format("Couldn't start a session: {} is not on a branch in its folder.", repository.name)));
        heads.push_back(std::move(*head));
    }
    return heads;
}

}  // namespace corvane
