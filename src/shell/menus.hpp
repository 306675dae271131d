#pragma once
// The application menu: the framework's default menu with the program's entries (new
// session, new card, new window, check for updates, the Go submenu), and the handler that
// turns a chosen entry into a page event, a page navigation or an update check.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/window/framework.hpp"
#include "platform/window/menu.hpp"

namespace corvane::shell {

namespace menu_ids {
inline constexpr std::string_view new_session = "new-session";
inline constexpr std::string_view new_card = "new-card";
inline constexpr std::string_view new_window = "new-window";
inline constexpr std::string_view check_updates = "check-updates";
inline constexpr std::string_view go_back = "go-back";
inline constexpr std::string_view go_forward = "go-forward";
inline constexpr std::string_view reload = "reload";
} // namespace menu_ids

struct MenuOptions {
    // Where updates run (an installed copy of a release build) the menu has "Check for Updates…".
    bool updates = false;
    // Starts a check whose outcome is shown to the person, off the main thread; returns at once.
    std::function<void()> check_for_updates;
    // The application's version, shown by "About Corvane".
    std::string version;
};

// The default menu with the program's entries.
// A menu that cannot be built ends setup with its text.
struct MenuError {
    std::string message;
    [[nodiscard]] static MenuError no_help_submenu() { return {"the default menu has no Help submenu"}; }
};

[[nodiscard]] std::expected<platform::Menu, MenuError> build_menu(bool updates);

// What a chosen entry does (main thread).
void on_menu_event(platform::WindowFramework& framework, platform::MenuEvent const& event,
                   MenuOptions const& options);

// Builds the menu, sets it as the application's menu and installs its handler.
[[nodiscard]] std::expected<void, MenuError> install_menus(platform::WindowFramework& framework,
                                                           MenuOptions options);

} // namespace corvane::shell
