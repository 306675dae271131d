#pragma once
// The application menu: a tree of entries the framework shows in every window. The framework
// builds its default menu (File, Edit, Window, Help with About first); the shell inserts its
// own entries and receives the id of the entry the person chooses.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

class WindowFramework;

struct MenuItem {
    enum class Kind { Entry, Separator, Submenu };

    Kind kind = Kind::Entry;
    std::string id;
    std::string text;
    // "CmdOrCtrl+Shift+N" style; empty for none. CmdOrCtrl is Ctrl here.
    std::string accelerator;
    std::vector<MenuItem> items; // a submenu's entries

    [[nodiscard]] static MenuItem entry(std::string id, std::string text, std::string accelerator = {}) {
        return MenuItem{Kind::Entry, std::move(id), std::move(text), std::move(accelerator), {}};
    }
    [[nodiscard]] static MenuItem separator() { return MenuItem{Kind::Separator, {}, {}, {}, {}}; }
    [[nodiscard]] static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items) {
        return MenuItem{Kind::Submenu, std::move(id), std::move(text), {}, std::move(items)};
    }
};

struct Menu {
    std::vector<MenuItem> submenus; // top-level, in order

    // The submenu with this id, or null.
    [[nodiscard]] MenuItem* find_submenu(std::string_view id);
    // The entry (at any depth) with this accelerator, or null; the match ignores case.
    [[nodiscard]] MenuItem const* find_accelerator(std::string_view accelerator) const;
};

// Ids of the default menu the shell relies on.
inline constexpr std::string_view help_menu_id = "help";
inline constexpr std::string_view about_entry_id = "about";

// The default menu: File, Edit, Window, Help (About first). Its own entries act by themselves
// (their ids start with "framework:").
[[nodiscard]] Menu default_menu(std::string const& app_name);

// Inserts at `position`, or appends when the position is past the end.
void insert_item(MenuItem& submenu, std::size_t position, MenuItem item);

struct MenuEvent {
    std::string id;
};

// Menu events arrive on the main thread.
using MenuEventHandler = std::function<void(WindowFramework&, MenuEvent const&)>;

} // namespace corvane::platform
