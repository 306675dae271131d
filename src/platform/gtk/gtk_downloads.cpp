#include "platform/gtk/gtk_downloads.hpp"

#include <filesystem>
#include <string>

#include "platform/gtk/gtk_framework_impl.hpp"

namespace corvane::platform::gtk {

namespace {

inline constexpr char const* save_title = "Save File";

// The person's Downloads folder, else the home folder.
std::string downloads_folder() {
    if (char const* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return folder;
    std::filesystem::path const downloads = std::filesystem::path(g_get_home_dir()) / "Downloads";
    std::error_code error;
    return std::filesystem::is_directory(downloads, error) ? downloads.string() : g_get_home_dir();
}

Window* window_of(GtkFramework& framework, WebKitWebView* view) {
    for (Window* window : framework.windows())
        if (static_cast<GtkShellWindow*>(window)->web_view() == view)
            return window;
    return nullptr;
}

// The download waits (the engine writes nothing) until a destination is set or it is cancelled:
// the dialog runs from the main loop, not inside the engine's signal.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
    auto* framework = static_cast<GtkFramework*>(data);
    g_object_ref(download);
    post_to_main([framework, download, name = std::string(suggested_name != nullptr ? suggested_name : "")] {
        Window* parent = window_of(*framework, webkit_download_get_web_view(download));
        auto path = framework->dialogs().pick_save_path(SaveDialog{save_title, name, downloads_folder(), parent});
        if (path && !path->empty()) {
            // The save dialog has asked before replacing a file.
            webkit_download_set_allow_overwrite(download, TRUE);
            webkit_download_set_destination(download, path->c_str());
        } else {
            webkit_download_cancel(download);
        }
        g_object_unref(download);
    });
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

} // namespace

void handle_downloads(WebKitWebContext* context, GtkFramework& framework) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &framework);
}

} // namespace corvane::platform::gtk
