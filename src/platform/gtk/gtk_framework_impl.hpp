#pragma once
// The GTK window framework's own class, shared by its window, dialogs and menu files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_badge.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_framework.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/look_host.hpp"

namespace corvane::platform::gtk {

// Runs `job` on the GTK main loop, soon; callable from any thread. `priority`: the main loop's
// (a lower one, such as G_PRIORITY_DEFAULT_IDLE, lets every source that is ready run first).
void post_to_main(std::function<void()> job, int priority = G_PRIORITY_DEFAULT);

class GtkFramework final : public WindowFramework {
public:
    GtkFramework(std::string identifier, FrameworkOptions options);
    ~GtkFramework() override;

    void register_uri_scheme(std::string const& scheme, SchemeHandler handler) override {
        m_schemes[scheme] = std::move(handler);
    }
    void register_async_uri_scheme(std::string const& scheme, AsyncSchemeHandler handler) override {
        m_async_schemes[scheme] = std::move(handler);
    }
    void set_command_acl(CommandAcl acl) override { m_bridge.set_acl(std::move(acl)); }
    void set_command_handler(CommandHandler* handler) override { m_bridge.set_handler(handler); }
    void set_page_load_handler(PageLoadHook hook) override { m_page_load = std::move(hook); }

    std::vector<Window*> windows() override;

    // Sent to the desktop's dock, where one listens (see gtk_badge.hpp).
    void set_badge_count(std::optional<std::int64_t> count) override;
    // Windows opened from now on show the menu.
    void set_menu(Menu menu) override { m_menu = std::move(menu); }
    void set_menu_event_handler(MenuEventHandler handler) override { m_menu_handler = std::move(handler); }
    void menu_chosen(std::string const& id);
    Dialogs& dialogs() override { return m_dialogs_instead ? *m_dialogs_instead : m_dialogs; }
    Opener& opener() override { return m_opener; }
    void log_window_request(std::string_view label, std::string_view request) const;

    std::expected<std::filesystem::path, WindowError> app_data_dir() const override {
        return default_app_data_dir(m_identifier);
    }

    void post(std::function<void()> job) override { post_to_main(std::move(job)); }

    void exit(int code) override {
        m_exit_code = code;
        quit_loop();
    }

    // For the windows.
    Bridge& bridge() { return m_bridge; }
    PageLoadHook const& page_load() const { return m_page_load; }
    void forget(GtkShellWindow* window);
    void forget_remote(RemoteLookWindow* window);
    // Answers a request of one of the framework's schemes (for a look host's page); the
    // responder may be called from any thread.
    void answer_scheme_request(std::string const& address, SchemeResponder respond);

protected:
    std::expected<Window*, WindowError> open_window(WindowOptions options) override;
    std::expected<int, std::string> run_loop(SetupStep setup) override;

private:
    void quit_loop();
    void hide_windows_at_end();
    // The quitting signals, taken from the first loop's start until the process ends (see the .cpp).
    static void take_quitting_signals();
    static gboolean quit_on_signal(gpointer unused);
    // GTK drops a window's close while another window's modal dialog holds the grab: such a close
    // is held here and raised once the dialog is answered (`dialog_answered`).
    static void on_gdk_event(GdkEvent* event, gpointer data);
    [[nodiscard]] bool hold_close_behind_dialog(GdkWindow* target);

public:
    // Runs a dialog of ours to its answer (main thread). Once the quit is asked it opens none and
    // answers as closed (GTK_RESPONSE_DELETE_EVENT); one still open when the quit comes is
    // answered so too. Once none is open the closes held behind it come.
    gint run_dialog(GtkDialog* dialog);

private:
    void dialog_answered();
    void dismiss_open_dialogs();

    std::vector<std::string> m_closes_behind_dialog;  // window labels
    int m_dialogs_open = 0;
    std::vector<GtkDialog*> m_open_dialogs;  // in the order opened

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    // The request is held until the responder is called (from any thread); it is finished on the
    // main thread.
    static void on_async_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    // Answers a request with the response's status, type, headers and body.
    static void finish_with_headers(WebKitURISchemeRequest* request, SchemeResponse const& response);

    // One web context per web data store; the default store is the context without an id.
    std::expected<WebKitWebContext*, WindowError> web_context(std::optional<DataStoreId> const& store);
    // A new context with ephemeral data and no download handling; the caller owns it.
    std::expected<WebKitWebContext*, WindowError> hidden_context();
    // A new context over the data manager (taking the caller's reference to it), serving the
    // program's schemes (secure; the asynchronous ones also CORS-enabled).
    WebKitWebContext* context_with_schemes(WebKitWebsiteDataManager* manager);

    std::string m_identifier;
    std::map<std::string, SchemeHandler> m_schemes;
    std::map<std::string, AsyncSchemeHandler> m_async_schemes;
    std::map<std::string, WebKitWebContext*> m_contexts;
    Bridge m_bridge;
    PageLoadHook m_page_load;
    std::vector<std::unique_ptr<GtkShellWindow>> m_windows;
    std::optional<std::filesystem::path> m_look_host;
    std::map<ColorScheme, std::unique_ptr<LookHost>> m_look_hosts;
    std::vector<std::unique_ptr<RemoteLookWindow>> m_remote_windows;
    GtkDialogs m_dialogs;
    std::unique_ptr<Dialogs> m_dialogs_instead;
    bool m_log_window_requests = false;
    GtkOpener m_opener;
    LauncherBadge m_badge;
    std::optional<std::string> m_setup_error;
    std::optional<Menu> m_menu;
    MenuEventHandler m_menu_handler;
    int m_exit_code = 0;
    bool m_running = false;
    bool m_quit_asked = false;

public:
    friend class GtkShellWindow;
};

} // namespace corvane::platform::gtk
