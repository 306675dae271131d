/*
 * Builds the default menu tree and searches or extends it. Accelerators are compared as text,
 * after `without_cmd` has removed the optional prefix and with case ignored, while submenus are
 * found by exact id. The lookups return pointers into the tree's own vectors, so a later insertion
 * into the same vector can leave them dangling.
 */
#include "platform/window/menu.hpp"

#include <algorithm>
#include <cctype>

namespace corvane::platform {
namespace {

// "CmdOrCtrl" is Ctrl on this system, so both spellings name the same keys.
std::string_view without_cmd(std::string_view text) {
    constexpr std::string_view cmd_or = "CmdOr";
    // The size check comes first so that a shorter text is never compared. The casts matter
    // because `std::tolower` is undefined for negative `char` values.
    if (text.size() >= cmd_or.size() && std::ranges::equal(text.substr(0, cmd_or.size()), cmd_or, [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        }))
        text.remove_prefix(cmd_or.size());
    return text;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    // Both sides lose the prefix, so `CmdOrCtrl+W` and `ctrl+w` match as `Ctrl+W` and `ctrl+w`.
    // The order of the modifiers counts: `Ctrl+Shift+N` does not match `Shift+Ctrl+N`.
    a = without_cmd(a);
    b = without_cmd(b);
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

MenuItem const* find_in(std::vector<MenuItem> const& items, std::string_view accelerator) {
    for (auto const& item : items) {
        // Entries without an accelerator are skipped, or an empty search text would match the
        // first of them. The search goes depth first in menu order, so the earliest of two equal
        // accelerators wins.
        if (item.kind == MenuItem::Kind::Entry && !item.accelerator.empty() &&
            same_text_ignoring_case(item.accelerator, accelerator))
            return &item;
        if (item.kind == MenuItem::Kind::Submenu)
            if (auto const* found = find_in(item.items, accelerator))
                return found;
    }
    return nullptr;
}

} // namespace

MenuItem* Menu::find_submenu(std::string_view id) {
    // Looks at the top level only; a nested submenu is not found by its id.
    auto it = std::ranges::find_if(submenus, [&](MenuItem const& item) { return item.id == id; });
    return it == submenus.end() ? nullptr : &*it;
}

MenuItem const* Menu::find_accelerator(std::string_view accelerator) const {
    return find_in(submenus, accelerator);
}

// The editing entries carry no accelerator: a window-wide accelerator would take those keys
// from the page, which handles them itself (text fields, its own shortcuts).
Menu default_menu(std::string const& app_name) {
    using I = MenuItem;
    Menu menu;
    menu.submenus.push_back(I::submenu("file", "File", {I::entry("framework:close-window", "Close Window", "CmdOrCtrl+W")}));
    menu.submenus.push_back(I::submenu("edit", "Edit",
                                       {I::entry("framework:undo", "Undo"),
                                        I::entry("framework:redo", "Redo"), I::separator(),
                                        I::entry("framework:cut", "Cut"),
                                        I::entry("framework:copy", "Copy"),
                                        I::entry("framework:paste", "Paste"),
                                        I::entry("framework:select-all", "Select All")}));
    menu.submenus.push_back(I::submenu("window", "Window", {I::entry("framework:minimize", "Minimize", "CmdOrCtrl+M")}));
    // Uses the shared constants so that `find_submenu(help_menu_id)` finds this menu. The About id
    // has no `framework:` prefix, unlike the other entries here.
    menu.submenus.push_back(
        I::submenu(std::string(help_menu_id), "Help", {I::entry(std::string(about_entry_id), "About " + app_name)}));
    return menu;
}

void insert_item(MenuItem& submenu, std::size_t position, MenuItem item) {
    // Clamped because inserting past `end()` is undefined: position 5 in a submenu of one entry
    // becomes 1, which appends.
    position = std::min(position, submenu.items.size());
    submenu.items.insert(submenu.items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
}

} // namespace corvane::platform
