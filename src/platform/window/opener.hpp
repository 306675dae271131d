#pragma once
// Opening addresses and files with the system's default program.

#include <expected>
#include <string>

#include "platform/window/error.hpp"

namespace corvane::platform {

class Opener {
public:
    virtual ~Opener() = default;
    [[nodiscard]] virtual std::expected<void, WindowError> open_address(std::string const& address) = 0;
    [[nodiscard]] virtual std::expected<void, WindowError> open_path(std::string const& path) = 0;
    // Shows the file in its folder.
    [[nodiscard]] virtual std::expected<void, WindowError> reveal(std::string const& path) = 0;
};

} // namespace corvane::platform
