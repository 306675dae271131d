#include "platform/folders/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The runtime folder the session names, when it is one the user can rely on.
bool usable_runtime_folder(char const* path) {
    if (path == nullptr || path[0] != '/') return false;
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::expected<fs::path, std::error_code> private_folder(fs::path const& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
    // Whether we made it or found it: it must be a real folder (no link), ours, closed to others.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return path;
}

std::expected<fs::path, std::error_code> private_runtime_folder(std::string_view name) {
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); usable_runtime_folder(runtime))
        return private_folder(fs::path(runtime) / name);
    std::error_code error;
    fs::path const temp = fs::temp_directory_path(error);
    if (error) return std::unexpected(error);
    return private_folder(temp / (std::string(name) + "-" + std::to_string(::geteuid())));
}

}  // namespace corvane::platform
