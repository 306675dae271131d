#include "store/store_files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process/unique_fd.hpp"
#include "util/checked_files.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"

namespace corvane {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes `fd` now, so that a failing close (a late write error) is seen.
[[nodiscard]] bool close_now(platform::UniqueFd& fd) { return ::close(fd.release()) == 0; }

std::expected<std::string, std::error_code> store_read(std::filesystem::path const& path, FinalLink link) {
    auto bytes = read_checked_file(path, store_file_limit, link);
    if (bytes) return bytes;
    if (bytes.error() == FileReadError::NotARegularFile)
        return std::unexpected(make_error_code(StoreReadError::NotARegularFile));
    if (bytes.error() == FileReadError::TooLarge) return std::unexpected(make_error_code(StoreReadError::TooLarge));
    return std::unexpected(bytes.error());
}

// Where a write of `path` goes: the regular file a link there leads to (the person keeps the file
// elsewhere), else the path itself. A link to anything else is replaced, as the store replaces any
// file it could not read: writing "through" a link to a device would replace the device.
std::filesystem::path write_target(std::filesystem::path const& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    auto target = link_target(path);
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(target, error))) return target;
    return path;
}

class PosixStoreFiles final : public StoreFiles {
public:
    std::expected<std::string, std::error_code> read(std::filesystem::path const& path) override {
        // A link is followed: the person may keep a store file elsewhere. What it ends at must be
        // a regular file all the same.
        return store_read(path, FinalLink::Follow);
    }

    std::expected<void, std::error_code> write_synced(std::filesystem::path const& path,
                                                      std::string_view bytes) override {
        platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.get() < 0) return std::unexpected(last_error());
        while (!bytes.empty()) {
            ssize_t const put = ::write(fd.get(), bytes.data(), bytes.size());
            if (put < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
        if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
        if (!close_now(fd)) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::error_code> overwrite_synced(std::filesystem::path const& path,
                                                          std::string_view bytes) override {
        platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(last_error());
        off_t at = 0;
        while (static_cast<std::size_t>(at) < bytes.size()) {
            auto const rest = bytes.substr(static_cast<std::size_t>(at));
            ssize_t const put = ::pwrite(fd.get(), rest.data(), rest.size(), at);
            if (put < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            at += put;
        }
        if (::ftruncate(fd.get(), at) != 0) return std::unexpected(last_error());
        if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
        if (!close_now(fd)) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::error_code> link(std::filesystem::path const& from,
                                              std::filesystem::path const& to) override {
        if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::error_code> rename(std::filesystem::path const& from,
                                                std::filesystem::path const& to) override {
        if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
        return {};
    }

    std::expected<void, std::error_code> remove(std::filesystem::path const& path) override {
        if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
        return {};
    }
};

// Whether `name` ends in `mark` and 16 lower-case hexadecimal digits, with something before.
bool has_id_suffix(std::string_view name, std::string_view mark) {
    constexpr std::size_t digits = 16;
    if (name.size() < mark.size() + digits + 1) return false;
    auto const id = name.substr(name.size() - digits);
    if (name.substr(name.size() - digits - mark.size(), mark.size()) != mark) return false;
    for (char const c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

class StoreReadCategory final : public std::error_category {
public:
    [[nodiscard]] char const* name() const noexcept override { return "store read"; }
    [[nodiscard]] std::string message(int value) const override {
        switch (static_cast<StoreReadError>(value)) {
            case StoreReadError::NotARegularFile:
                return "it is not a regular file";
            case StoreReadError::TooLarge:
                return fmt::format("it is larger than {} MiB", store_file_limit >> 20);
        }
        return "it cannot be read";
    }
};

}  // namespace

std::error_code make_error_code(StoreReadError error) {
    static StoreReadCategory const category;
    return {static_cast<int>(error), category};
}

std::expected<std::string, std::error_code> StoreFiles::read_no_link(std::filesystem::path const& path) {
    return store_read(path, FinalLink::Refuse);
}

std::expected<void, std::error_code> StoreFiles::overwrite_synced(std::filesystem::path const&, std::string_view) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::expected<void, std::error_code> StoreFiles::link(std::filesystem::path const&, std::filesystem::path const&) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

std::shared_ptr<StoreFiles> posix_store_files() {
    static auto const files = std::make_shared<PosixStoreFiles>();
    return files;
}

std::string file_stem(std::filesystem::path const& path) {
    std::string name = path.filename().string();
    auto const dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

std::expected<void, std::error_code> write_file_atomically(StoreFiles& files, std::filesystem::path const& path,
                                                          std::string_view bytes) {
    // Through a link to where the file lives: the link stays a link.
    auto const target = write_target(path);
    auto const temporary = target.parent_path() / (file_stem(target) + ".tmp-" + new_random_id());
    if (auto written = files.write_synced(temporary, bytes); !written) {
        (void)files.remove(temporary);
        return written;
    }
    if (auto renamed = files.rename(temporary, target); !renamed) {
        (void)files.remove(temporary);
        return renamed;
    }
    return {};
}

std::expected<void, std::error_code> write_file_keeping_spare(StoreFiles& files, std::filesystem::path const& target,
                                                              std::string_view bytes, std::filesystem::path& spare) {
    // A file the person keeps elsewhere through a link is written fresh where it lives: a spare
    // there would outlive the run, since only the store's own folders are cleared of them.
    if (write_target(target) != target) {
        if (!spare.empty()) (void)files.remove(spare);
        spare.clear();
        return write_file_atomically(files, target, bytes);
    }
    auto const folder = target.parent_path();
    auto const stem = file_stem(target);
    std::filesystem::path staged;
    bool staged_is_spare = false;
    if (!spare.empty()) {
        if (files.overwrite_synced(spare, bytes)) {
            staged = spare;
            staged_is_spare = true;
        } else {
            (void)files.remove(spare);  // it may hold part of the new text: never used again
        }
        spare.clear();
    }
    if (staged.empty()) {
        staged = folder / (stem + ".tmp-" + new_random_id());
        if (auto written = files.write_synced(staged, bytes); !written) {
            (void)files.remove(staged);
            return written;
        }
    }
    // The file about to be replaced keeps a second name, so that its blocks serve the next write
    // (missing on the first write: then there is nothing to keep).
    auto aside = folder / (stem + ".spare-" + new_random_id());
    if (!files.link(target, aside)) aside.clear();
    if (auto renamed = files.rename(staged, target); !renamed) {
        // `aside` still names the target's own file: writing over it would change the target.
        if (!aside.empty()) (void)files.remove(aside);
        if (staged_is_spare)
            spare = staged;  // whole and flushed, and no name of the target
        else
            (void)files.remove(staged);
        return renamed;
    }
    spare = aside;
    return {};
}

bool is_temporary_name(std::string_view name) { return has_id_suffix(name, ".tmp-"); }

bool is_spare_name(std::string_view name) { return has_id_suffix(name, ".spare-"); }

}  // namespace corvane
