#pragma once
// The window framework on GTK 3 + WebKitGTK 4.1.

#include <expected>
#include <memory>
#include <string>

#include "platform/window/framework.hpp"

namespace corvane::platform::gtk {

struct FrameworkOptions {
    // Writes every un-minimise and focus request to standard error ("[window] main: focus"): a
    // bare X server has no window manager that would show them.
    bool log_window_requests = false;
    // Takes the place of the native dialogs (a scripted stand-in in test builds).
    std::unique_ptr<Dialogs> dialogs;
    // The application's `.desktop` id, which the docks' badge is sent for; none: "<identifier>.desktop".
    std::string desktop_id;
};

// Connects to the display; without one (no DISPLAY or WAYLAND_DISPLAY that GTK can open) the
// error says so. `identifier` names the data folder.
[[nodiscard]] std::expected<std::unique_ptr<WindowFramework>, WindowError> create_framework(
    std::string const& identifier, FrameworkOptions options = {});

} // namespace corvane::platform::gtk
