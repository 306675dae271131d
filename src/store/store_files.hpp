#pragma once
// The file operations the session store is built on, behind one small interface so that tests can
// make any step fail (root may write into a read-only folder, so permissions cannot), and the
// atomic whole-file write every store file and kept image goes through.
//
//   auto files = posix_store_files();
//   write_file_atomically(*files, root / "index.json", text);   // index.tmp-<id>, fsync, rename
//   std::filesystem::path spare;                                 // kept from write to write
//   write_file_keeping_spare(*files, root / "index.json", text, spare);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane {

// The largest store file read whole. Transcripts are the largest files the store writes; one
// beyond this is not one it wrote, and reading it would take the program's memory.
inline constexpr std::uintmax_t store_file_limit = std::uintmax_t{1} << 30;

// Why a store file is refused before a byte of it is read.
enum class StoreReadError : int {
    NotARegularFile = 1,  // a FIFO, a device, a socket, a folder, or a link to one
    TooLarge,             // more than `store_file_limit` bytes
};
[[nodiscard]] std::error_code make_error_code(StoreReadError error);

class StoreFiles {
public:
    virtual ~StoreFiles() = default;

    // The whole file. Never blocks on what stands at the path: only a regular file of at most
    // `store_file_limit` bytes is read (a symbolic link is followed to it: the person may keep a
    // file elsewhere); anything else is a StoreReadError.
    [[nodiscard]] virtual std::expected<std::string, std::error_code> read(std::filesystem::path const& path) = 0;
    // The same for a file of a folder that holds only what the store wrote itself (the kept
    // images): a symbolic link there is refused as NotARegularFile, never followed out of it.
    [[nodiscard]] virtual std::expected<std::string, std::error_code> read_no_link(std::filesystem::path const& path);
    // Creates or truncates the file, writes every byte and flushes them to the disk before closing.
    [[nodiscard]] virtual std::expected<void, std::error_code> write_synced(std::filesystem::path const& path,
                                                                           std::string_view bytes) = 0;
    // Replaces `to` with `from` in one step.
    [[nodiscard]] virtual std::expected<void, std::error_code> rename(std::filesystem::path const& from,
                                                                     std::filesystem::path const& to) = 0;
    [[nodiscard]] virtual std::expected<void, std::error_code> remove(std::filesystem::path const& path) = 0;
    // Makes an existing file hold exactly `bytes`, written over its own blocks (cut or grown to the
    // new length), and flushes it to the disk before closing. A missing file is an error. Files
    // that cannot do it in place say so (operation_not_supported), and callers write a new file.
    [[nodiscard]] virtual std::expected<void, std::error_code> overwrite_synced(std::filesystem::path const& path,
                                                                               std::string_view bytes);
    // Gives the file `from` the second name `to`, which must not exist yet.
    [[nodiscard]] virtual std::expected<void, std::error_code> link(std::filesystem::path const& from,
                                                                   std::filesystem::path const& to);
};

// The real file system (POSIX calls).
[[nodiscard]] std::shared_ptr<StoreFiles> posix_store_files();

// The file name without its last extension ("a.side.json" -> "a.side").
[[nodiscard]] std::string file_stem(std::filesystem::path const& path);

// Writes `bytes` to "{stem}.tmp-{new id}" beside the target, flushes it to the disk and renames
// it over the target, so that a crash at any moment leaves the old or the new file whole. A
// failure removes the temporary file and leaves the target as it was. A symbolic link at the path
// that leads to a regular file stays a link: that file is the target (see link_target). A link to
// anything else is replaced.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(StoreFiles& files,
                                                                        std::filesystem::path const& target,
                                                                        std::string_view bytes);

// The same promise as write_file_atomically, reusing the disk blocks of the file the previous write
// replaced. `spare` names that file (empty: none); on return it names the file just replaced, kept
// for the next write under "{stem}.spare-{new id}" (empty when it could not be kept). The spare
// is overwritten in place and flushed, then renamed over the target, so the target is never
// written to and a crash leaves it old or new and whole. A fresh file is written instead when there
// is no spare, or when overwriting it fails (the spare is then removed). A spare is never the
// target's own file: a failed rename removes the name it was just given.
// A symbolic link at the path to a regular file is written through as write_file_atomically does,
// keeping no spare.
[[nodiscard]] std::expected<void, std::error_code> write_file_keeping_spare(StoreFiles& files,
                                                                           std::filesystem::path const& target,
                                                                           std::string_view bytes,
                                                                           std::filesystem::path& spare);

// Whether a file name is one of our temporary names: ".tmp-" and 16 lower-case hexadecimal digits.
[[nodiscard]] bool is_temporary_name(std::string_view name);

// Whether a file name is one of our spare names: ".spare-" and 16 lower-case hexadecimal digits.
[[nodiscard]] bool is_spare_name(std::string_view name);

}  // namespace corvane

namespace std {
template <>
struct is_error_code_enum<corvane::StoreReadError> : true_type {};
}  // namespace std
