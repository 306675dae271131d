#pragma once
// The window framework on GTK 3 + WebKitGTK 4.1.

#include <expected>
#include <memory>
#include <string>

#include "platform/window/framework.hpp"

namespace corvane::platform::gtk {

// Connects to the display; without one (no DISPLAY or WAYLAND_DISPLAY that GTK can open) the
// error says so. `identifier` names the data folder.
[[nodiscard]] std::expected<std::unique_ptr<WindowFramework>, WindowError> create_framework(
    std::string const& identifier);

} // namespace corvane::platform::gtk
