#include "agents/person_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/process/unique_fd.hpp"
#include "util/checked_files.hpp"
#include "util/ids.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

thread_local UnreadPersonFiles* t_unread = nullptr;

// The files skipped last time, with why: a configuration read at every readiness look would
// otherwise repeat its line each time.
std::mutex g_skipped_mutex;
std::map<fs::path, std::string> g_skipped;

void skipped(fs::path const& path, std::string_view why) {
    if (t_unread != nullptr) t_unread->add();
    {
        std::lock_guard lock(g_skipped_mutex);
        auto [found, fresh] = g_skipped.try_emplace(path, why);
        if (!fresh && found->second == why) return;
        found->second = std::string(why);
    }
    log_line(fmt::format("corvane sessions: {} is not read: {}", path.string(), why));
}

// A file read (or gone) is logged again when it is next skipped.
void not_skipped(fs::path const& path) {
    std::lock_guard lock(g_skipped_mutex);
    if (g_skipped.empty()) return;
    g_skipped.erase(path);
}

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes all of the text; false with errno set when a write fails.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t const wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

std::optional<std::string> read_whole_file(fs::path const& path) {
    auto bytes = read_checked_file(path, person_file_limit);
    if (bytes) {
        not_skipped(path);
        return std::move(*bytes);
    }
    auto const& error = bytes.error();
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        not_skipped(path);
    else if (error == FileReadError::TooLarge)
        skipped(path, fmt::format("it is larger than {} MiB", person_file_limit >> 20));
    else if (error == FileReadError::NotARegularFile)
        skipped(path, "it is not a regular file");
    else
        skipped(path, error_text(error.value()));
    return std::nullopt;
}

UnreadPersonFiles::UnreadPersonFiles() : m_outer(std::exchange(t_unread, this)) {}

UnreadPersonFiles::~UnreadPersonFiles() {
    t_unread = m_outer;
    if (m_outer != nullptr) m_outer->m_count += m_count;
}

std::expected<void, std::string> replace_file(fs::path const& path, std::string_view text) {
    fs::path const target = link_target(path);
    // Only a regular file (or nothing yet) is replaced: renaming over what a link leads to when that
    // is a device, a FIFO or a folder would replace it for the whole system.
    if (struct stat found {}; ::lstat(target.c_str(), &found) == 0 && !S_ISREG(found.st_mode))
        return std::unexpected(fmt::format("{} could not be written: it is not a regular file", display_path(path)));
    fs::path const temporary = target.parent_path() / ("corvane-" + new_random_id());
    platform::UniqueFd fd{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666)};
    if (!fd) return std::unexpected(fmt::format("{} could not be written: {}", display_path(temporary), error_text(errno)));
    auto const fail = [&](int error) -> std::expected<void, std::string> {
        fd.reset();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(fmt::format("{} could not be written: {}", display_path(temporary), error_text(error)));
    };
    // A read-only configuration file stays read-only: the new file takes the old one's permissions.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 07777) != 0)
        return fail(errno);
    if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) return fail(errno);
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int const error = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(error_text(error));
    }
    return {};
}

}  // namespace corvane
