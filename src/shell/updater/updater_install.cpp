/*
 * Writes a verified package to disk, unpacks it beside the installed versions and then points the
 * "current" link at the result. The archive and the ".unpacking" folder are working names; the
 * version's own folder appears once its content is complete, and the link moves last. A failure
 * before the final rename therefore leaves "current" naming what it named before. One
 * std::error_code is reused by all the file system calls in install_package, so a test of it has
 * to follow its call directly.
 */
#include "shell/updater/updater_install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "util/run_captured.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

// The error stays empty where no system call reported one, as when tar ends with an exit code
// other than 0.
std::unexpected<InstallError> fail(InstallError::Kind kind, std::error_code error = {}) {
    return std::unexpected(InstallError{kind, error});
}

// Clears setuid and setgid on everything unpacked (links are not followed): a package never
// installs a program that runs with other rights than the person's.
std::expected<void, InstallError> drop_set_id_bits(fs::path const& folder) {
    std::error_code error;
    auto clear = [](fs::path const& path) -> std::error_code {
        struct stat info {};
        // lstat describes a link itself. Links are then passed over, since chmod would follow one
        // and change its target, possibly outside the folder.
        if (::lstat(path.c_str(), &info) != 0) return {errno, std::generic_category()};
        if (S_ISLNK(info.st_mode) || (info.st_mode & (S_ISUID | S_ISGID)) == 0) return {};
        // Keeps the other mode bits: 04755 becomes 0755.
        if (::chmod(path.c_str(), info.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0)
            return {errno, std::generic_category()};
        return {};
    };
    // The iterator below yields what is inside the folder but not the folder itself.
    if (auto e = clear(folder)) return fail(InstallError::Kind::Unpack, e);
    // A failed step ends this loop just as the end of the tree does, so error is tested again
    // afterwards; otherwise a half-walked tree would pass.
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (auto e = clear(it->path())) return fail(InstallError::Kind::Unpack, e);
    if (error) return fail(InstallError::Kind::Unpack, error);
    return {};
}

}  // namespace

std::string_view InstallError::message() const {
    switch (kind) {
        case Kind::Folder: return "the versions folder could not be made";
        case Kind::Write: return "the package could not be written";
        case Kind::Unpack: return "the package did not unpack";
        case Kind::Link: return "the new version could not be made current";
    }
    return "the package did not install";
}

std::expected<void, InstallError> install_package(fs::path const& root, VerifiedPackage const& package) {
    // The version is a checked semantic version: a plain folder name.
    std::string const& version = package.version();
    std::error_code error;
    fs::path const versions = root / "versions";
    fs::create_directories(versions, error);
    if (error) return fail(InstallError::Kind::Folder, error);
    fs::path const archive = root / ("package-" + version + ".tar.gz");
    // Lies in the same folder as the target, so the later rename stays on one file system. For
    // 0.2.0 the two are "versions/0.2.0.unpacking" and "versions/0.2.0".
    fs::path const unpacking = versions / (version + ".unpacking");
    fs::path const target = versions / version;
    fs::remove_all(unpacking, error);
    fs::create_directories(unpacking, error);
    if (error) return fail(InstallError::Kind::Folder, error);
    {
        // The inner scope closes the stream, and so flushes it, before tar opens the archive.
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(package.bytes().data(), static_cast<std::streamsize>(package.bytes().size()));
        if (!out) return fail(InstallError::Kind::Write);
    }
    // As root tar would keep owners and every mode bit: neither is wanted.
    Command tar{.program = "/usr/bin/tar",
                .args = {"-xzf", archive.string(), "-C", unpacking.string(), "--no-same-owner",
                         "--no-same-permissions", "--no-overwrite-dir"},
                .working_folder = std::nullopt,
                .environment = {}};
    auto ran = run_captured(tar, unpack_time_limit);
    fs::remove(archive, error);
    auto unpacked = ran && ran->exit_code == 0 ? drop_set_id_bits(unpacking) : fail(InstallError::Kind::Unpack);
    if (!unpacked) {
        fs::remove_all(unpacking, error);
        return unpacked;
    }
    // A rename cannot replace a folder that has content, so an earlier install of the same version
    // has to go first.
    fs::remove_all(target, error);
    fs::rename(unpacking, target, error);
    if (error) return fail(InstallError::Kind::Folder, error);
    // The one atomic step: a new link renamed over "current".
    fs::path const link = root / "current";
    fs::path const fresh = root / "current.new";
    // Creating a link fails when the name is taken, for instance by a run that stopped before its
    // last rename.
    fs::remove(fresh, error);
    // The link's target is relative and resolves from the root, as "versions/0.2.0", so it still
    // holds if the whole root is moved.
    fs::create_directory_symlink(fs::path("versions") / version, fresh, error);
    if (error) return fail(InstallError::Kind::Link, error);
    fs::rename(fresh, link, error);
    if (error) return fail(InstallError::Kind::Link, error);
    return {};
}

}  // namespace corvane::shell
