#pragma once
// The window framework on GTK 3 + WebKitGTK 4.1.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/window/framework.hpp"

namespace corvane::platform::gtk {

// "corvane-look-host" beside this program's own file.
[[nodiscard]] std::filesystem::path default_look_host();

struct FrameworkOptions {
    // Writes every un-minimise and focus request to standard error ("[window] main: focus"): a
    // bare X server has no window manager that would show them.
    bool log_window_requests = false;
    // Takes the place of the native dialogs (a scripted stand-in in test builds).
    std::unique_ptr<Dialogs> dialogs;
    // The application's `.desktop` id, which the docks' badge is sent for; none: "<identifier>.desktop".
    std::string desktop_id;
    // The program that draws hidden windows, one process per colour scheme (the web engine takes
    // the scheme from settings that are one per process); none: they are drawn in this process,
    // as the look host itself does.
    std::optional<std::filesystem::path> look_host = default_look_host();
};

// Connects to the display; without one (no DISPLAY or WAYLAND_DISPLAY that GTK can open) the
// error says so. `identifier` names the data folder.
[[nodiscard]] std::expected<std::unique_ptr<WindowFramework>, WindowError> create_framework(
    std::string const& identifier, FrameworkOptions options = {});

} // namespace corvane::platform::gtk
