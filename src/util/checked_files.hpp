#pragma once
// The one reader of files the program did not just write itself: the data folder's records, kept
// images, the person's configuration files, agents' transcripts and output files. What stands at
// such a path may be anything: a FIFO (an ordinary open blocks until someone writes), a link to
// /dev/zero (a read to the end never ends), a terminal, a file of gigabytes. Only a regular file is
// read, opened without blocking, and never more than the caller's limit.
//
//   auto text = read_checked_file(data / "windows.json", 1 << 20);     // links followed
//   if (!text && text.error() == FileReadError::TooLarge) ...;           // refused unread
//   auto image = read_checked_file(images / name, limit, FinalLink::Refuse);
//   auto file = CheckedFile::open(output);                               // to read parts of it
//   auto tail = file->read_at(file->size() - 4096, 4096);

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "platform/process/unique_fd.hpp"

namespace corvane {

// Why a file is refused before a byte of it is read (other failures carry the system's errno).
enum class FileReadError : int {
    NotARegularFile = 1,  // a FIFO, a device, a socket, a folder, or a link where links are refused
    TooLarge,             // more bytes than the caller's limit
};
[[nodiscard]] std::error_code make_error_code(FileReadError error);

// What a symbolic link as the path's last component means. Links earlier in the path are always
// followed (the data folder itself may be a link to another disk).
enum class FinalLink {
    Follow,  // read what it leads to, when that is a regular file
    Refuse,  // NotARegularFile: the folder holds only files the program wrote, never links
};

// An opened regular file.
class CheckedFile {
public:
    [[nodiscard]] static std::expected<CheckedFile, std::error_code> open(std::filesystem::path const& path,
                                                                         FinalLink link = FinalLink::Follow);

    [[nodiscard]] int fd() const { return m_fd.get(); }
    // The size and identity when it was opened.
    [[nodiscard]] std::uint64_t size() const { return m_size; }
    [[nodiscard]] std::uint64_t device() const { return m_device; }
    [[nodiscard]] std::uint64_t inode() const { return m_inode; }

    // The next bytes from the file's position into `buffer`; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer);
    // Up to `count` bytes from `offset` (fewer where the file ends first); the position is kept.
    [[nodiscard]] std::expected<std::string, std::error_code> read_at(std::uint64_t offset, std::size_t count);
    // The rest of the file from its position; TooLarge when that is more than `limit` bytes, also
    // when the file grows past it while it is read.
    [[nodiscard]] std::expected<std::string, std::error_code> read_rest(std::uint64_t limit);

private:
    CheckedFile(platform::UniqueFd fd, std::uint64_t size, std::uint64_t device, std::uint64_t inode)
        : m_fd(std::move(fd)), m_size(size), m_device(device), m_inode(inode) {}

    platform::UniqueFd m_fd;
    std::uint64_t m_size;
    std::uint64_t m_device;
    std::uint64_t m_inode;
};

// The whole regular file at the path, at most `limit` bytes: missing is the system's ENOENT,
// anything but a regular file NotARegularFile, more than `limit` bytes TooLarge (a file over the
// limit is refused before a byte of it is read).
[[nodiscard]] std::expected<std::string, std::error_code> read_checked_file(std::filesystem::path const& path,
                                                                           std::uint64_t limit,
                                                                           FinalLink link = FinalLink::Follow);

}  // namespace corvane

namespace std {
template <>
struct is_error_code_enum<corvane::FileReadError> : true_type {};
}  // namespace std
