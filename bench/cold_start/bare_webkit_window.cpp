// The baseline of the cold start: a bare WebKitGTK 4.1 window, nothing else, on the same local page
// the application opens, served the same way (its own URI scheme, registered as secure) with the
// same target set before the page's script runs. The page then asks the site's /health, as in the
// application.
//   bare_webkit_window PAGE_FILE TARGET
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string g_page;

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_page.data(), static_cast<gssize>(g_page.size()), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_page.size()), "text/html");
    g_object_unref(stream);
}

// The target as a JSON string literal (an address holds no quote or backslash here).
std::string target_script(std::string const& target) {
    return "if (location.protocol === 'corvane-app:') window.__CORVANE_TARGET__ = \"" + target + "\";";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_webkit_window PAGE_FILE TARGET\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    g_page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (g_page.empty()) {
        std::fprintf(stderr, "bare_webkit_window: no page in %s\n", argv[1]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "corvane-app", serve_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "corvane-app");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(target_script(argv[2]).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corvane-app://localhost/offline.html");
    gtk_main();
    return 0;
}
