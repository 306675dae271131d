#include "platform/gtk/gtk_framework.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <glib-unix.h>

#include <fmt/format.h>

#include "platform/gtk/gtk_downloads.hpp"
#include "platform/gtk/gtk_framework_impl.hpp"
#include "platform/gtk/glib_hand_over.hpp"
#include "platform/log/log_lines.hpp"

namespace corvane::platform::gtk {

namespace {

void run_posted_job(gpointer data) {
    taken_over_from_glib(data);
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
    (*job)();
}

// GTK's own handling of every event, as before the framework put its handler in front.
void pass_event_to_gtk(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

gboolean posted_job_source(gpointer data) {
    run_posted_job(data);
    return G_SOURCE_REMOVE;
}

// The framework whose loop runs, for the quitting signals (main thread only: their sources
// dispatch there).
GtkFramework* g_quit_on_signal = nullptr;

} // namespace

void post_to_main(std::function<void()> job, int priority) {
    auto* heap = new std::function<void()>(std::move(job));
    handed_over_to_glib(heap);
    g_idle_add_full(priority, posted_job_source, heap, nullptr);
}

GtkFramework::GtkFramework(std::string identifier, FrameworkOptions options)
    : m_identifier(std::move(identifier)), m_look_host(std::move(options.look_host)), m_dialogs(*this),
      m_dialogs_instead(std::move(options.dialogs)), m_log_window_requests(options.log_window_requests),
      m_badge(options.desktop_id.empty() ? m_identifier + ".desktop" : options.desktop_id) {
    m_dialogs.parent_of_window = [this](Window* window) -> GtkWindow* {
        for (auto& w : m_windows)
            if (w.get() == window)
                return w->gtk_window();
        return nullptr;
    };
    gdk_event_handler_set(on_gdk_event, this, nullptr);
}

GtkFramework::~GtkFramework() {
    gdk_event_handler_set(pass_event_to_gtk, nullptr, nullptr);
    m_look_hosts.clear();
    m_remote_windows.clear();
    m_windows.clear();
    for (auto& [key, context] : m_contexts)
        g_object_unref(context);
}

std::expected<Window*, WindowError> GtkFramework::open_window(WindowOptions options) {
    bool const hidden = options.hidden.has_value();
    if (hidden && m_look_host) {
        auto const scheme = options.hidden->scheme;
        auto& host = m_look_hosts[scheme];
        if (!host || !host->running()) {
            std::vector<std::string> sync, async;
            for (auto const& [name, handler] : m_schemes) sync.push_back(name);
            for (auto const& [name, handler] : m_async_schemes) async.push_back(name);
            auto started = LookHost::start(*this, *m_look_host, scheme, sync, async);
            if (!started) return std::unexpected(started.error());
            host = std::move(*started);
        }
        auto owned = std::make_unique<RemoteLookWindow>(*host, std::move(options));
        Window* window = owned.get();
        host->open(*owned);
        m_remote_windows.push_back(std::move(owned));
        return window;
    }
    // A hidden page gets a context of its own with ephemeral data; its window owns it.
    auto context = hidden ? hidden_context() : web_context(options.data_store);
    if (!context)
        return std::unexpected(context.error());
    auto owned = std::make_unique<GtkShellWindow>(*this, std::move(options), *context);
    Window* window = owned.get();
    m_windows.push_back(std::move(owned));
    if (!hidden) window->show();
    return window;
}

std::vector<Window*> GtkFramework::windows() {
    std::vector<Window*> out;
    for (auto& w : m_windows)
        if (w->alive())
            out.push_back(w.get());
    for (auto& w : m_remote_windows)
        if (w->alive())
            out.push_back(w.get());
    return out;
}

void GtkFramework::forget_remote(RemoteLookWindow* window) {
    // Deleted later: the window may be on the stack of its own call.
    auto it = std::find_if(m_remote_windows.begin(), m_remote_windows.end(),
                           [&](auto const& w) { return w.get() == window; });
    if (it == m_remote_windows.end())
        return;
    auto* released = it->release();
    m_remote_windows.erase(it);
    post_to_main([released] { delete released; });
}

void GtkFramework::answer_scheme_request(std::string const& address, SchemeResponder respond) {
    auto const colon = address.find(':');
    std::string const scheme = colon == std::string::npos ? std::string() : address.substr(0, colon);
    if (auto it = m_schemes.find(scheme); it != m_schemes.end()) {
        respond(it->second(address));
        return;
    }
    if (auto it = m_async_schemes.find(scheme); it != m_async_schemes.end()) {
        it->second(address, std::move(respond));
        return;
    }
    respond(SchemeResponse{.status = 404, .content_type = "text/plain", .body = "Not found", .headers = {}});
}

void GtkFramework::menu_chosen(std::string const& id) {
    if (id.starts_with("framework:")) {
        GtkShellWindow* target = nullptr;
        for (auto& w : m_windows)
            if (w->alive() && gtk_window_is_active(w->gtk_window()))
                target = w.get();
        if (target == nullptr && !m_windows.empty())
            target = m_windows.front().get();
        if (target != nullptr)
            target->framework_menu_action(id);
    }
    if (m_menu_handler)
        m_menu_handler(*this, MenuEvent{id});
}

void GtkFramework::set_badge_count(std::optional<std::int64_t> count) {
    if (std::this_thread::get_id() != main_thread()) {
        post([this, count] { set_badge_count(count); });
        return;
    }
    m_badge.show(count);
}

void GtkFramework::log_window_request(std::string_view label, std::string_view request) const {
    if (m_log_window_requests)
        log_line(fmt::format("[window] {}: {}", label, request));
}

std::expected<int, std::string> GtkFramework::run_loop(SetupStep setup) {
    post_to_main([this, setup = std::move(setup)] {
        if (!setup)
            return;
        auto done = setup(*this);
        if (!done) {
            m_setup_error = done.error();
            quit_loop();
        }
    });
    take_quitting_signals();
    m_running = true;
    g_quit_on_signal = this;
    if (!m_quit_asked)
        gtk_main();
    g_quit_on_signal = nullptr;
    m_running = false;
    hide_windows_at_end();
    if (m_setup_error)
        return std::unexpected(*m_setup_error);
    return m_exit_code;
}

void GtkFramework::take_quitting_signals() {
    // A logout (SIGHUP), a polite kill (SIGTERM) or Ctrl-C in a terminal (SIGINT), passed on by
    // the guardian, quits as the last window's close does once confirmed: the loop ends and the
    // exit writes and stops everything. Nothing is asked, and a dialog on screen is dismissed:
    // whoever sent it does not wait for a dialog. Once the quit is asked, and after the loop has
    // ended, they are taken and dropped until the process ends: a second one (a script that sends
    // again, `timeout`, a service manager that signals each process of the group, Ctrl-C pressed
    // twice) must not end the exit by its default action while it writes. So the sources stay for
    // the life of the process (GLib puts a signal's default action back when its last source goes),
    // and each signal asks the framework whose loop runs, if any.
    static bool taken = false;
    if (std::exchange(taken, true))
        return;
    for (int const signal : {SIGTERM, SIGHUP, SIGINT})
        g_unix_signal_add(signal, quit_on_signal, nullptr);
    // Ctrl-\ reaches the program itself too (it shares the terminal's process group with its
    // guardian): it asks for the same quit, as SIGTERM, instead of dumping core. GLib watches no
    // SIGQUIT, so a plain handler turns it into the signal it watches. It stays too.
    struct sigaction quit_as_term{};
    quit_as_term.sa_handler = [](int) {
        int const saved = errno;
        ::kill(::getpid(), SIGTERM);
        errno = saved;
    };
    ::sigemptyset(&quit_as_term.sa_mask);
    quit_as_term.sa_flags = SA_RESTART;
    ::sigaction(SIGQUIT, &quit_as_term, nullptr);
}

gboolean GtkFramework::quit_on_signal(gpointer) {
    GtkFramework* const framework = g_quit_on_signal;
    // No loop runs, or its quit is under way: the signal is only taken.
    if (framework == nullptr || framework->m_quit_asked)
        return G_SOURCE_CONTINUE;
    log_line("corvane: quitting on a signal");
    framework->exit(0);
    return G_SOURCE_CONTINUE;
}

void GtkFramework::on_gdk_event(GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkFramework*>(data);
    if (event->type == GDK_DELETE && self->hold_close_behind_dialog(event->any.window))
        return;
    gtk_main_do_event(event);
}

bool GtkFramework::hold_close_behind_dialog(GdkWindow* target) {
    // Only behind a dialog of ours, which is sure to end and release what it held.
    GtkWidget* const grab = gtk_grab_get_current();
    if (grab == nullptr || target == nullptr || m_dialogs_open == 0)
        return false;
    for (auto& w : m_windows) {
        GtkWindow* window = w->gtk_window();
        if (window == nullptr || gtk_widget_get_window(GTK_WIDGET(window)) != target)
            continue;
        // The window that holds the grab gets its own close.
        if (gtk_widget_get_toplevel(grab) == GTK_WIDGET(window))
            return false;
        if (std::ranges::find(m_closes_behind_dialog, w->label()) == m_closes_behind_dialog.end())
            m_closes_behind_dialog.push_back(w->label());
        return true;
    }
    return false;
}

gint GtkFramework::run_dialog(GtkDialog* dialog) {
    // Once the quit is asked no dialog opens: the loop is ending and nobody will answer it.
    if (m_quit_asked)
        return GTK_RESPONSE_DELETE_EVENT;
    ++m_dialogs_open;
    m_open_dialogs.push_back(dialog);
    gint const response = gtk_dialog_run(dialog);
    std::erase(m_open_dialogs, dialog);
    dialog_answered();
    return response;
}

void GtkFramework::dismiss_open_dialogs() {
    // Each dialog's own loop ends with the answer of its close button; the dialogs opened inside
    // one another unwind from the innermost, which each answer lets return first.
    for (GtkDialog* dialog : std::vector(m_open_dialogs.rbegin(), m_open_dialogs.rend()))
        gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
}

void GtkFramework::dialog_answered() {
    if (m_dialogs_open > 0) --m_dialogs_open;
    // Another dialog still open keeps them until it is answered too.
    if (m_dialogs_open > 0 || m_closes_behind_dialog.empty())
        return;
    for (auto& label : std::exchange(m_closes_behind_dialog, {})) {
        // Raised from the loop, after the dialog's own answer has gone back to its asker.
        post_to_main([this, label = std::move(label)] {
            for (auto& w : m_windows)
                if (w->alive() && w->label() == label)
                    w->request_close();
        });
    }
}

void GtkFramework::hide_windows_at_end() {
    // The loop has ended: the program is on its way out. Its windows leave the screen now, before
    // anything waits (sessions stopping, the store's last write, an update's install), so the
    // person never looks at a frozen window; they are destroyed with the framework.
    bool hid = false;
    for (auto& w : m_windows) {
        if (GtkWindow* window = w->gtk_window()) {
            gtk_widget_hide(GTK_WIDGET(window));
            hid = true;
        }
    }
    if (GdkDisplay* display = gdk_display_get_default(); hid && display != nullptr)
        gdk_display_flush(display);
}

void GtkFramework::forget(GtkShellWindow* window) {
    // Deleted later: the window's own signal handler is still on the stack.
    auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](auto const& w) { return w.get() == window; });
    if (it == m_windows.end())
        return;
    auto* released = it->release();
    m_windows.erase(it);
    post_to_main([released] { delete released; });
}

void GtkFramework::quit_loop() {
    m_quit_asked = true;
    // The main loop cannot end while a dialog's own loop runs inside it (a signal's quit, say,
    // while the person has a dialog open): those dialogs are answered as closed first.
    dismiss_open_dialogs();
    if (m_running && gtk_main_level() > 0)
        gtk_main_quit();
}

void GtkFramework::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* handler = static_cast<SchemeHandler*>(data);
    finish_with_headers(request, (*handler)(webkit_uri_scheme_request_get_uri(request)));
}

void GtkFramework::on_async_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* handler = static_cast<AsyncSchemeHandler*>(data);
    g_object_ref(request);
    auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) {
        post_to_main([r] { g_object_unref(r); });
    });
    (*handler)(webkit_uri_scheme_request_get_uri(request), [held](SchemeResponse response) {
        post_to_main([held, response = std::move(response)] { finish_with_headers(held.get(), response); });
    });
}

void GtkFramework::finish_with_headers(WebKitURISchemeRequest* request, SchemeResponse const& response) {
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    if (!response.content_type.empty())
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    if (!response.headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto const& [name, value] : response.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

WebKitWebContext* GtkFramework::context_with_schemes(WebKitWebsiteDataManager* manager) {
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto& [scheme, handler] : m_schemes) {
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &handler, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
    for (auto& [scheme, handler] : m_async_schemes) {
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_async_scheme_request, &handler, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    return context;
}

std::expected<WebKitWebContext*, WindowError> GtkFramework::web_context(std::optional<DataStoreId> const& store) {
    std::string key = "default";
    if (store) {
        key.clear();
        for (auto byte : *store)
            key += fmt::format("{:02x}", byte);
    }
    if (auto it = m_contexts.find(key); it != m_contexts.end())
        return it->second;
    auto data_dir = app_data_dir();
    if (!data_dir)
        return std::unexpected(data_dir.error());
    auto base = *data_dir / "webview" / key;
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", (base / "data").c_str(), "base-cache-directory", (base / "cache").c_str(), nullptr);
    WebKitWebContext* context = context_with_schemes(manager);
    handle_downloads(context, *this);
    m_contexts[key] = context;
    return context;
}

namespace {

// A hidden page saves nothing: every download is cancelled as it starts.
void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// Where a hidden page's network traffic goes: a proxy on a privileged loopback port that nothing
// serves, so a connection is refused at once and no other host is reached.
// Every address goes there (no host is exempt, loopback included); the page itself comes through
// the framework's schemes, which no proxy carries.
constexpr char const* unreachable_proxy = "http://127.0.0.1:1";

void keep_off_the_network(WebKitWebsiteDataManager* manager) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(unreachable_proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
}

} // namespace

std::expected<WebKitWebContext*, WindowError> GtkFramework::hidden_context() {
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
    keep_off_the_network(manager);
    WebKitWebContext* context = context_with_schemes(manager);
    g_signal_connect(context, "download-started", G_CALLBACK(cancel_download), nullptr);
    return context;
}

std::expected<std::unique_ptr<WindowFramework>, WindowError> create_framework(std::string const& identifier,
                                                                             FrameworkOptions options) {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(WindowError::because(
            "no display: the desktop application needs a graphical session (set DISPLAY or WAYLAND_DISPLAY)"));
    return std::make_unique<GtkFramework>(identifier, std::move(options));
}

} // namespace corvane::platform::gtk
