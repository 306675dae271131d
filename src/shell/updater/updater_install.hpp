#pragma once
// Installing a verified package on Linux: a gzip tar archive of the installed application
// folder, unpacked under "{install root}/versions/{version}" without setuid or setgid bits, and
// made current by replacing the "current" symbolic link in one rename.
//
//   TRY(install_package(root, package));   // package: a VerifiedPackage (updater_signature.hpp)

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "shell/updater/updater_signature.hpp"

namespace corvane::shell {

// How long unpacking may take.
inline constexpr std::chrono::minutes unpack_time_limit{5};

struct InstallError {
    enum class Kind : std::uint8_t { Folder, Write, Unpack, Link };
    Kind kind;
    std::error_code error{};  // the file system's, where there is one
    [[nodiscard]] std::string_view message() const;
};

[[nodiscard]] std::expected<void, InstallError> install_package(std::filesystem::path const& install_root,
                                                                VerifiedPackage const& package);

}  // namespace corvane::shell
