#pragma once
// Native dialogs and the opener on GTK.

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/window/dialogs.hpp"
#include "platform/window/framework.hpp"
#include "platform/window/opener.hpp"

namespace corvane::platform::gtk {

class GtkFramework;

class GtkDialogs final : public Dialogs {
public:
    // Dialogs show on `framework`'s main loop, whichever thread asks.
    explicit GtkDialogs(GtkFramework& framework) : m_framework(framework) {}

    std::optional<std::string> ask(MessageDialog const& dialog) override;
    std::optional<std::string> pick_folder(std::string const& title, Window* parent) override;
    std::optional<std::string> pick_save_path(SaveDialog const& dialog) override;

    std::function<GtkWindow*(Window*)> parent_of_window;

private:
    GtkWindow* parent_of(Window* window) { return parent_of_window ? parent_of_window(window) : nullptr; }
    GtkFramework& m_framework;
};

class GtkOpener final : public Opener {
public:
    std::expected<void, WindowError> open_address(std::string const& address) override;
    std::expected<void, WindowError> open_path(std::string const& path) override;
    // Without a file manager service to select the file, its folder opens.
    std::expected<void, WindowError> reveal(std::string const& path) override;
};

} // namespace corvane::platform::gtk
