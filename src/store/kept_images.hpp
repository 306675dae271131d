#pragma once
// Kept images: every image of a message is kept once, as a file of the store's "images" folder
// named by the SHA-256 of its bytes and an extension from its MIME type, so that a message's
// record carries only the id and the type.
//
//   auto kept = keep_message_image(store.images_folder(), image);   // {id, mimeType} or an error text
//   auto data = load_message_image(store.images_folder(), *kept);   // base64 again, for a prompt

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "model/entry_parts.hpp"
#include "model/transcript_entry.hpp"
#include "store/store_files.hpp"

namespace corvane {

struct ImageType {
    std::string_view mime_type;
    std::string_view extension;
};

// The rows in lookup order; the last one takes every other MIME type.
inline constexpr std::array<ImageType, 5> image_types{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"application/octet-stream", "bin"},
}};

// Named files are kept up to 20 MiB.
inline constexpr std::uint64_t max_named_image_bytes = 20 * 1024 * 1024;

// Appends each byte as two lower-case hexadecimal digits.
void append_hex(std::string& out, std::span<unsigned char const> bytes);

// The standard alphabet with "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Padding required and canonical; no white space.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// "{id}.{extension}" in the images folder; MIME types match the table ignoring ASCII case.
[[nodiscard]] std::filesystem::path image_file_path(std::filesystem::path const& images, std::string_view id,
                                                    std::string_view mime_type);

// PNG, JPEG, GIF or WebP by the first bytes; none for anything else.
[[nodiscard]] std::optional<std::string_view> image_type_of_bytes(std::string_view bytes);

// Writes the bytes under their SHA-256 unless a file of that name is already there (equal bytes
// are kept once). The record keeps the MIME type as given.
[[nodiscard]] std::expected<MessageImage, std::error_code> keep_image_bytes(std::filesystem::path const& images,
                                                                           std::string_view bytes,
                                                                           std::string_view mime_type);

// Keeps the base64 data that came with a message; the error text says why it could not.
[[nodiscard]] std::expected<MessageImage, std::string> keep_message_image(std::filesystem::path const& images,
                                                                         MessageImage const& image);

// Keeps an image file that an agent named: an absolute path of an image file (by name and by
// content) of at most 20 MiB. Nothing when it is refused.
[[nodiscard]] std::optional<MessageImage> keep_named_image(std::filesystem::path const& images,
                                                           std::string_view path);

// The image's base64 data: its own, or read back from its kept file through `files` (the store's).
[[nodiscard]] std::optional<std::string> load_message_image(std::filesystem::path const& images,
                                                            MessageImage const& image,
                                                            StoreFiles& files = *posix_store_files());

// Moves images that messages still carry inline into the images folder; true when any moved.
[[nodiscard]] bool keep_inline_images(std::filesystem::path const& images, std::vector<TranscriptEntry>& entries);

// The text with its "[Image #n]" markers renumbered for the images that can still be read, and
// those images with their data.
struct RenumberedImages {
    std::string text;
    std::vector<MessageImage> images;
};
[[nodiscard]] RenumberedImages renumber_image_markers(std::filesystem::path const& images, std::string_view text,
                                                      std::vector<MessageImage> const& message_images);

// A kept image's file for the image scheme: its bytes with the row's MIME type.
[[nodiscard]] std::optional<std::pair<std::string, std::string_view>> read_kept_image_file(
    std::filesystem::path const& images, std::string_view id, ImageType const& row);

}  // namespace corvane
