#pragma once
// Downloads a page starts: each asks where to save it; nothing is written without an answer.

#include <webkit2/webkit2.h>

namespace corvane::platform::gtk {

class GtkFramework;

// Handles the downloads of every window of `context`.
void handle_downloads(WebKitWebContext* context, GtkFramework& framework);

} // namespace corvane::platform::gtk
