/*
 * Turns the application's menu description into GTK widgets, walking the items recursively and
 * hanging each submenu under its own entry. Shortcuts are rewritten into GTK's notation and put in
 * the accelerator group the caller passes. Choosing an ordinary entry hands its id to the
 * framework's `menu_chosen`.
 */
#include "platform/gtk/gtk_menu.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_framework_impl.hpp"

namespace corvane::platform::gtk {

namespace {

// "CmdOrCtrl+Shift+N" in GTK's form, "<Primary><Shift>n".
std::string gtk_accelerator(std::string_view text) {
    std::string out;
    while (true) {
        // The search starts at 1, so a "+" in first place is taken as the key itself and not as a
        // separator.
        auto plus = text.find('+', 1);
        if (plus == std::string_view::npos)
            break;
        auto part = text.substr(0, plus);
        text.remove_prefix(plus + 1);
        if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control")
            out += "<Primary>";
        else if (part == "Shift")
            out += "<Shift>";
        else if (part == "Alt")
            out += "<Alt>";
    }
    // GTK's parser looks keys up by keysym name, so the brackets are spelled out; "CmdOrCtrl+["
    // becomes "<Primary>bracketleft".
    if (text == "[")
        out += "bracketleft";
    else if (text == "]")
        out += "bracketright";
    else
        out += std::string(text);
    return out;
}

// What one entry's handler needs. The id is a copy, so it holds even after `set_menu` replaces the
// menu; the framework is only pointed to and must outlive the widgets.
struct MenuActivation {
    GtkFramework* framework;
    std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<MenuActivation*>(data);
    activation->framework->menu_chosen(activation->id);
}

void fill_menu(GtkFramework& framework, GtkWidget* shell, std::vector<MenuItem> const& items, GtkAccelGroup* accels) {
    for (auto const& item : items) {
        GtkWidget* widget = nullptr;
        if (item.kind == MenuItem::Kind::Separator) {
            widget = gtk_separator_menu_item_new();
        } else if (item.kind == MenuItem::Kind::Submenu) {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            GtkWidget* submenu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
            fill_menu(framework, submenu, item.items, accels);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            if (!item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType modifiers{};
                gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &modifiers);
                // Text that GTK cannot parse leaves the key at 0: the entry still appears and
                // works, without a shortcut.
                if (key != 0)
                    gtk_widget_add_accelerator(widget, "activate", accels, key, modifiers, GTK_ACCEL_VISIBLE);
            }
            // The connection owns the activation: GLib runs the deleter when the handler goes, at
            // the latest with the widget.
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate),
                                  new MenuActivation{&framework, item.id},
                                  [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
                                  GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
}

} // namespace

GtkWidget* build_menu_bar(GtkFramework& framework, Menu const& menu, GtkAccelGroup* accels) {
    GtkWidget* bar = gtk_menu_bar_new();
    fill_menu(framework, bar, menu.submenus, accels);
    return bar;
}

} // namespace corvane::platform::gtk
