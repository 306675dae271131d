#pragma once
// The file operations the session store is built on, behind one small interface so that tests can
// make any step fail (root may write into a read-only folder, so permissions cannot), and the
// atomic whole-file write every store file and kept image goes through.
//
//   auto files = posix_store_files();
//   write_file_atomically(*files, root / "index.json", text);   // index.tmp-<id>, fsync, rename

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

class StoreFiles {
public:
    virtual ~StoreFiles() = default;

    // The whole file.
    [[nodiscard]] virtual std::expected<std::string, std::error_code> read(std::filesystem::path const& path) = 0;
    // Creates or truncates the file, writes every byte and flushes them to the disk before closing.
    [[nodiscard]] virtual std::expected<void, std::error_code> write_synced(std::filesystem::path const& path,
                                                                           std::string_view bytes) = 0;
    // Replaces `to` with `from` in one step.
    [[nodiscard]] virtual std::expected<void, std::error_code> rename(std::filesystem::path const& from,
                                                                     std::filesystem::path const& to) = 0;
    [[nodiscard]] virtual std::expected<void, std::error_code> remove(std::filesystem::path const& path) = 0;
};

// The real file system (POSIX calls).
[[nodiscard]] std::shared_ptr<StoreFiles> posix_store_files();

// The file name without its last extension ("a.side.json" -> "a.side").
[[nodiscard]] std::string file_stem(std::filesystem::path const& path);

// Writes `bytes` to "{stem}.tmp-{new id}" beside the target, flushes it to the disk and renames
// it over the target, so that a crash at any moment leaves the old or the new file whole. A
// failure removes the temporary file and leaves the target as it was.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(StoreFiles& files,
                                                                        std::filesystem::path const& target,
                                                                        std::string_view bytes);

// Whether a file name is one of our temporary names: ".tmp-" and 16 lower-case hexadecimal digits.
[[nodiscard]] bool is_temporary_name(std::string_view name);

}  // namespace corvane
