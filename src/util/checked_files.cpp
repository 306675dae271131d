/*
 * Opens a path, checks through the open descriptor that it is a regular file, and then reads it
 * within bounds. The size is taken once, at open: read_at clamps its request to it, while
 * read_rest uses it for an early refusal and a reservation and still counts the bytes that arrive.
 * read_some and read_rest move the descriptor's position and read_at leaves it alone, so a read at
 * an offset can come between two sequential ones. A failed system call comes back as its errno, a
 * refusal as a code of the category defined here.
 */
#include "util/checked_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace corvane {

namespace {

// Call it straight after the failed call, because a later library call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

class FileReadCategory final : public std::error_category {
public:
    [[nodiscard]] char const* name() const noexcept override { return "file read"; }
    [[nodiscard]] std::string message(int value) const override {
        switch (static_cast<FileReadError>(value)) {
            case FileReadError::NotARegularFile:
                return "it is not a regular file";
            case FileReadError::TooLarge:
                return "it is larger than it may be";
        }
        // Reached for a number outside the enum, since an error_code can carry any int.
        return "it cannot be read";
    }
};

}  // namespace

std::error_code make_error_code(FileReadError error) {
    // An error_code holds a pointer to its category and compares categories by address, so one
    // static object serves every code and outlives them.
    static FileReadCategory const category;
    return {static_cast<int>(error), category};
}

std::expected<CheckedFile, std::error_code> CheckedFile::open(std::filesystem::path const& path, FinalLink link) {
    // Non-blocking, so that a FIFO with no writer opens at once (and is then refused); no
    // controlling terminal is taken from a terminal device.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    platform::UniqueFd fd{::open(path.c_str(), flags)};
    if (!fd) {
        // With O_NOFOLLOW a link as the last component fails with ELOOP, which becomes the refusal
        // here. When links are followed, ELOOP means a loop of links and stays a system error.
        if (errno == ELOOP && link == FinalLink::Refuse) return std::unexpected(make_error_code(FileReadError::NotARegularFile));
        return std::unexpected(last_error());
    }
    // What was opened is what counts: the name may have been swapped meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(FileReadError::NotARegularFile));
    // A negative size would turn into a huge number in the unsigned cast, so it is raised to 0
    // first.
    return CheckedFile(std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)),
                       static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino));
}

std::expected<std::size_t, std::error_code> CheckedFile::read_some(std::span<char> buffer) {
    for (;;) {
        ssize_t const got = ::read(m_fd.get(), buffer.data(), buffer.size());
        // 0 means the end of the file only for a buffer with room in it: asking for zero bytes
        // gives 0 too.
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

std::expected<std::string, std::error_code> CheckedFile::read_at(std::uint64_t offset, std::size_t count) {
    // Never more than the file holds now: a caller's count past the end costs no memory.
    std::size_t const wanted = offset >= m_size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(count, m_size - offset));
    std::string bytes(wanted, '\0');
    std::size_t got = 0;
    while (got < wanted) {
        // One call may return fewer bytes than asked for, so each round continues at offset + got.
        ssize_t const n = ::pread(m_fd.get(), bytes.data() + got, wanted - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;  // the file shrank meanwhile: what was there
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::expected<std::string, std::error_code> CheckedFile::read_rest(std::uint64_t limit) {
    std::uint64_t const limit_bytes = limit;
    // A file over the limit may still have a rest that fits: with size 100, limit 30 and position
    // 80 the remaining 20 bytes are read. At position 0, or when lseek fails with -1, it is
    // refused at once.
    if (m_size > limit_bytes) {
        off_t const at = ::lseek(m_fd.get(), 0, SEEK_CUR);
        if (at <= 0 || m_size - static_cast<std::uint64_t>(at) > limit_bytes)
            return std::unexpected(make_error_code(FileReadError::TooLarge));
    }
    std::string bytes;
    // Only a first reservation: the string still grows when more arrives than the size at open
    // promised.
    bytes.reserve(static_cast<std::size_t>(std::min(m_size, limit_bytes)));
    char buffer[65536];
    for (;;) {
        // One byte past the limit tells that a file still growing went over it.
        std::size_t const room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit_bytes + 1 - bytes.size()));
        auto const got = read_some(std::span<char>(buffer, room));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        bytes.append(buffer, *got);
        if (bytes.size() > limit_bytes) return std::unexpected(make_error_code(FileReadError::TooLarge));
    }
    return bytes;
}

std::expected<std::string, std::error_code> read_checked_file(std::filesystem::path const& path, std::uint64_t limit,
                                                             FinalLink link) {
    auto file = CheckedFile::open(path, link);
    if (!file) return std::unexpected(file.error());
    return file->read_rest(limit);
}

}  // namespace corvane
