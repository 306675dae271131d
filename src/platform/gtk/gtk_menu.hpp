#pragma once
// The application's menu as a GTK menu bar.

#include <gtk/gtk.h>

#include "platform/window/menu.hpp"

namespace corvane::platform::gtk {

class GtkFramework;

// A menu bar whose entries report to `framework`; their shortcuts go into `accels`.
[[nodiscard]] GtkWidget* build_menu_bar(GtkFramework& framework, Menu const& menu, GtkAccelGroup* accels);

} // namespace corvane::platform::gtk
