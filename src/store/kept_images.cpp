/*
 * Stores images by content: bytes are hashed, the hash becomes the file name, and what goes back
 * to the caller is a record with id and type but no data. Message images arrive as base64 and are
 * decoded first, while named files are read from disk and typed by their leading bytes; both paths
 * meet in `keep_image_bytes`. Reading reverses this, rebuilding the file name from id and MIME
 * type and encoding the content again. The images folder is the state these functions share, so
 * the type used for reading must lead to the same extension as the one used for keeping.
 */
#include "store/kept_images.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "json/ascii.hpp"
#include "store/named_images.hpp"
#include "store/sha256.hpp"
#include "store/store_files.hpp"
#include "util/checked_files.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A SHA-256 digest is 32 bytes, and each byte becomes two hexadecimal digits.
constexpr std::size_t image_id_length = 64;

// The function-local static makes the initialization run once, even when several threads arrive
// together. The functions here that call libsodium call this first.
void ensure_sodium() {
    static bool const ready = sodium_init() >= 0;
    (void)ready;
}

// Accepts only what `sha256_hex` can produce, so upper-case digits are refused too. Since "/" and
// "." cannot pass, an accepted id cannot lead out of the images folder when it is put into a file
// name.
bool is_image_id(std::string_view id) {
    if (id.size() != image_id_length) return false;
    for (char const c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The named file's bytes (links followed); nothing when it is not a regular file, is larger than
// the limit or cannot be read.
std::optional<std::string> read_named_file(std::string_view path) {
    auto bytes = read_checked_file(std::string(path), max_named_image_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    ensure_sodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    std::string hex;
    hex.reserve(image_id_length);
    append_hex(hex, digest);
    return hex;
}

void append_hex(std::string& out, std::span<unsigned char const> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    for (unsigned char const b : bytes) {
        // The high half comes first: 0xaf is appended as "af".
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
}

std::string base64_encode(std::string_view bytes) {
    ensure_sodium();
    // The computed length includes a terminating NUL: one input byte needs four characters plus
    // the NUL, so 5 is allocated and 4 remain after the `pop_back`.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    ensure_sodium();
    // Each full group of four characters gives at most three bytes, and the extra three cover an
    // incomplete group. For "TQ==" this reserves 6 bytes, of which the `resize` below keeps 1.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    int const failed = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                                         text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
    // Because `end` is passed, libsodium can stop at a foreign character without reporting
    // failure, so success also requires that the whole text was consumed.
    if (failed != 0 || end != text.data() + text.size()) {
        auto const at = end ? static_cast<std::size_t>(end - text.data()) : text.size();
        return std::unexpected(at < text.size() ? fmt::format("invalid base64 at byte {}", at)
                                                : std::string("invalid base64 padding or length"));
    }
    out.resize(length);
    return out;
}

fs::path image_file_path(fs::path const& images, std::string_view id, std::string_view mime_type) {
    // Starts from the last row's extension and searches only the rows before it: "IMAGE/PNG" gives
    // "png", while "image/bmp" matches nothing and keeps "bin".
    std::string_view extension = image_types.back().extension;
    for (std::size_t i = 0; i + 1 < image_types.size(); ++i)
        if (json::equals_ignoring_ascii_case(mime_type, image_types[i].mime_type)) extension = image_types[i].extension;
    return images / fmt::format("{}.{}", id, extension);
}

std::optional<std::string_view> image_type_of_bytes(std::string_view bytes) {
    if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
    if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a")) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so they are not
    // compared.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

std::expected<MessageImage, std::error_code> keep_image_bytes(fs::path const& images, std::string_view bytes,
                                                             std::string_view mime_type) {
    // The id is computed before anything is written, since it decides the path; `data` stays empty
    // so that the record does not carry the bytes.
    MessageImage kept{.id = sha256_hex(bytes), .mime_type = std::string(mime_type), .data = std::nullopt};
    auto const path = image_file_path(images, kept.id, mime_type);
    std::error_code error;
    // An image file, once in place, is trusted: it was flushed to the disk before its rename.
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found) return kept;
    fs::create_directories(images, error);
    if (error) return std::unexpected(error);
    if (auto written = write_file_atomically(*posix_store_files(), path, bytes); !written)
        return std::unexpected(written.error());
    return kept;
}

std::expected<MessageImage, std::string> keep_message_image(fs::path const& images, MessageImage const& image) {
    if (!image.data) return std::unexpected(std::string("an image came without its bytes"));
    // The hash is taken over the decoded bytes, and any id already in `image` is ignored.
    auto bytes = base64_decode(*image.data);
    if (!bytes) return std::unexpected(fmt::format("an image's bytes are not base64: {}", bytes.error()));
    auto kept = keep_image_bytes(images, *bytes, image.mime_type);
    if (!kept) return std::unexpected(fmt::format("an image could not be kept: {}", kept.error().message()));
    return *kept;
}

std::optional<MessageImage> keep_named_image(fs::path const& images, std::string_view path) {
    // The name test also admits drive paths such as "C:\a.png"; the leading slash requirement then
    // excludes them.
    if (!looks_like_image_path(path) || !path.starts_with('/')) return std::nullopt;
    auto bytes = read_named_file(path);
    if (!bytes || bytes->size() > max_named_image_bytes) return std::nullopt;
    // The content decides the type, not the name: a file called "a.png" that holds JPEG bytes is
    // kept as "image/jpeg" with the extension "jpg".
    auto const type = image_type_of_bytes(*bytes);
    if (!type) return std::nullopt;
    auto kept = keep_image_bytes(images, *bytes, *type);
    if (!kept) {
        log_line(fmt::format("corvane sessions: a named image could not be kept: {}", kept.error().message()));
        return std::nullopt;
    }
    return *kept;
}

std::optional<std::string> load_message_image(fs::path const& images, MessageImage const& image, StoreFiles& files) {
    if (image.data) return *image.data;
    std::string failure;
    // The id is checked before it becomes part of a path; a bad one is logged like a failed read
    // and gives no data.
    if (!is_image_id(image.id)) {
        failure = "not an image id";
    } else {
        auto bytes = files.read_no_link(image_file_path(images, image.id, image.mime_type));
        if (bytes) return base64_encode(*bytes);
        failure = bytes.error().message();
    }
    log_line(fmt::format("corvane sessions: image {} could not be read: {}", quote_outside(image.id), failure));
    return std::nullopt;
}

bool keep_inline_images(fs::path const& images, std::vector<TranscriptEntry>& entries) {
    bool changed = false;
    for (auto& entry : entries) {
        auto* message = std::get_if<TranscriptEntry::Message>(&entry);
        if (message == nullptr) continue;
        for (auto& image : message->images) {
            if (!image.data) continue;
            auto kept = keep_message_image(images, image);
            if (!kept) {
                log_line(fmt::format("corvane sessions: {}", kept.error()));
                // The image keeps its inline data after a failure, so nothing is lost and a later
                // call can try it again.
                continue;
            }
            image = std::move(*kept);
            changed = true;
        }
    }
    return changed;
}

RenumberedImages renumber_image_markers(fs::path const& images, std::string_view text,
                                        std::vector<MessageImage> const& message_images) {
    RenumberedImages out;
    // One element per message image, in order, and empty for an image that could not be loaded.
    // With three images of which the second is unreadable it holds 1, none, 2, so "[Image #3]"
    // becomes "[Image #2]" and "[Image #2]" is dropped.
    std::vector<std::optional<std::size_t>> position;  // old number - 1 -> new number
    for (auto const& image : message_images) {
        auto data = load_message_image(images, image);
        if (!data) {
            position.emplace_back();
            continue;
        }
        out.images.push_back({.id = image.id, .mime_type = image.mime_type, .data = std::move(*data)});
        // Taken after the `push_back`, so the size is already the image's new number, counted from
        // 1.
        position.emplace_back(out.images.size());
    }

    constexpr std::string_view marker = "[Image #";
    out.text.reserve(text.size());
    std::size_t at = 0;
    for (;;) {
        auto const found = text.find(marker, at);
        if (found == std::string_view::npos) break;
        out.text.append(text.substr(at, found - at));
        std::size_t const digits_at = found + marker.size();
        std::size_t digits_end = digits_at;
        while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
        std::uint64_t number = 0;
        auto const parsed = std::from_chars(text.data() + digits_at, text.data() + digits_end, number);
        // A number too large for 64 bits fails in `parsed.ec`, and the range check keeps the
        // `position[number - 1]` lookup within bounds. "[Image #0]" or an unclosed marker
        // therefore stays in the text as written.
        bool const is_marker = digits_end > digits_at && parsed.ec == std::errc{} && digits_end < text.size() &&
                               text[digits_end] == ']' && number >= 1 && number <= message_images.size();
        if (!is_marker) {
            out.text.append(marker);
            // Resumes right after the marker's opening instead of after the digits, so in "[Image
            // #[Image #1]" the second marker is still found.
            at = digits_at;
            continue;
        }
        // For an unreadable image nothing is appended, so the whole marker disappears while the
        // text around it stays.
        if (auto const now = position[number - 1]) out.text.append(fmt::format("{}{}]", marker, *now));
        at = digits_end + 1;
    }
    // `at` is at most the text's size, because a marker is accepted only with its "]" inside the
    // text; `substr` then yields an empty rest at worst.
    out.text.append(text.substr(at));
    return out;
}

std::optional<std::pair<std::string, std::string_view>> read_kept_image_file(fs::path const& images,
                                                                             std::string_view id,
                                                                             ImageType const& row) {
    // The id comes from a page's address: only a digest may name a file.
    if (!is_image_id(id)) return std::nullopt;
    auto bytes = posix_store_files()->read_no_link(images / fmt::format("{}.{}", id, row.extension));
    if (!bytes) return std::nullopt;
    // The MIME type is a view of the row's characters, not a copy, so those must outlive the
    // result.
    return std::pair{std::move(*bytes), row.mime_type};
}

}  // namespace corvane
