#pragma once
// What several shell tests share: folders for one run of a test program (under one parent that is
// removed when the program ends) and the options of a headless window.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/window/window.hpp"

namespace corvane::shell::test_support {

// An empty folder named `name` (made afresh), private to its owner.
inline std::filesystem::path test_folder(std::string const& name) {
    static struct Parent {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("corvane-shell-tests-" + std::to_string(::getpid()));
        ~Parent() {
            std::error_code error;
            std::filesystem::remove_all(path, error);
        }
    } const parent;
    auto folder = parent.path / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(parent.path, std::filesystem::perms::owner_all);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

// A window's options with only its label and address set.
inline platform::WindowOptions window_options(std::string label, std::string address = {}) {
    platform::WindowOptions options;
    options.label = std::move(label);
    options.address = std::move(address);
    return options;
}

} // namespace corvane::shell::test_support
