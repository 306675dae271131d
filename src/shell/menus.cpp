/*
 * Extends the framework's default menu with the program's entries and carries out the chosen ones.
 * install_menus builds the menu first, then sets it together with a handler that passes each event
 * to on_menu_event. Session, card and navigation entries act by running a script in the main
 * window's page, while the about box and the update check are handled natively.
 */
#include "shell/menus.hpp"

#include <fmt/format.h>

#include "shell/context.hpp"
#include "shell/windows.hpp"

namespace corvane::shell {
namespace {

using platform::MenuItem;

MenuItem entry(std::string_view id, std::string text, std::string accelerator = {}) {
    return MenuItem::entry(std::string(id), std::move(text), std::move(accelerator));
}

// Scripts go to the window application-wide actions address; with none open, nothing happens.
void run_in_page(platform::WindowFramework& framework, std::string const& script) {
    if (auto* window = main_window(framework))
        window->evaluate_script(script);
}

void dispatch_page_event(platform::WindowFramework& framework, std::string_view name) {
    // The name goes into a single-quoted script string without escaping, so it must hold no quote,
    // backslash or line break; the callers here pass literals.
    run_in_page(framework, fmt::format("window.dispatchEvent(new Event('{}'))", name));
}

} // namespace

std::expected<platform::Menu, MenuError> build_menu(bool updates) {
    platform::Menu menu = platform::default_menu(std::string(product_name));

    // The Help submenu is required only when updates are on; without them a default menu lacking
    // it still builds.
    if (updates) {
        auto* help = menu.find_submenu(platform::help_menu_id);
        if (!help)
            return std::unexpected(MenuError::no_help_submenu());
        platform::insert_item(*help, 1, entry(menu_ids::check_updates, "Check for Updates\u2026"));
    }

    menu.submenus.push_back(MenuItem::submenu("go", "Go",
                                              {entry(menu_ids::go_back, "Back", "CmdOrCtrl+["),
                                               entry(menu_ids::go_forward, "Forward", "CmdOrCtrl+]"),
                                               MenuItem::separator(), entry(menu_ids::reload, "Reload", "CmdOrCtrl+R")}));

    // The File submenu is found by its displayed text. If none matches, the menu is still
    // returned, just without these entries.
    for (auto& submenu : menu.submenus) {
        if (submenu.kind != MenuItem::Kind::Submenu || submenu.text != "File")
            continue;
        // Each index counts the entries inserted before it, so the submenu starts with New
        // Session, New Card, New Window and a separator, followed by the default entries.
        platform::insert_item(submenu, 0, entry(menu_ids::new_session, "New Session", "CmdOrCtrl+N"));
        platform::insert_item(submenu, 1, entry(menu_ids::new_card, "New Card", "CmdOrCtrl+Shift+N"));
        platform::insert_item(submenu, 2, entry(menu_ids::new_window, "New Window", "CmdOrCtrl+Alt+N"));
        platform::insert_item(submenu, 3, MenuItem::separator());
        // Stops at the first match so that the entries cannot appear twice.
        break;
    }
    return menu;
}

void on_menu_event(platform::WindowFramework& framework, platform::MenuEvent const& event, MenuOptions const& options) {
    auto const& id = event.id;
    if (id == menu_ids::new_session)
        dispatch_page_event(framework, "corvane:new-session");
    else if (id == menu_ids::new_card)
        dispatch_page_event(framework, "corvane:new-card");
    else if (id == menu_ids::new_window)
        return; // a single ordinary window is kept
    else if (id == menu_ids::reload)
        run_in_page(framework, "location.reload()");
    else if (id == menu_ids::go_back)
        run_in_page(framework, "history.back()");
    else if (id == menu_ids::go_forward)
        run_in_page(framework, "history.forward()");
    else if (id == platform::about_entry_id)
        // A modal dialog on the main thread (the menu's own thread), with no parent.
        (void)framework.dialogs().ask(platform::MessageDialog{
            .kind = platform::MessageKind::Info,
            .title = fmt::format("About {}", product_name),
            .message = fmt::format("{} {}", product_name, options.version),
            .buttons = {"OK"},
        });
    else if (options.updates && id == menu_ids::check_updates) {
        // Calling an empty std::function would throw, so an unset callback makes the entry do
        // nothing.
        if (options.check_for_updates)
            options.check_for_updates();
    }
    // Any other entry is the framework's own and acts by itself.
}

std::expected<void, MenuError> install_menus(platform::WindowFramework& framework, MenuOptions options) {
    auto menu = build_menu(options.updates);
    // Returns before the framework is touched, so a failed build leaves its current menu and
    // handler in place.
    if (!menu)
        return std::unexpected(menu.error());
    framework.set_menu(std::move(*menu));
    // The handler owns the options, as it outlives this call; they are moved only now because
    // build_menu had to read them first.
    framework.set_menu_event_handler(
        [options = std::move(options)](platform::WindowFramework& fw, platform::MenuEvent const& event) {
            on_menu_event(fw, event, options);
        });
    return {};
}

} // namespace corvane::shell
