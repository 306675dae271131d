#include "platform/gtk/gtk_framework.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/window/page_api.hpp"

namespace corvane::platform::gtk {

namespace {

class GtkFramework;

struct GErrorText {
    static std::string take(GError* error) {
        std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        if (error != nullptr)
            g_error_free(error);
        return text;
    }
};

void run_posted_job(gpointer data) {
    std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
    (*job)();
}

gboolean posted_job_source(gpointer data) {
    run_posted_job(data);
    return G_SOURCE_REMOVE;
}

void post_to_main(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(G_PRIORITY_DEFAULT, posted_job_source, heap, nullptr);
}

// Runs `job` on the main thread and waits for its result (dialogs from worker threads).
template <typename T>
T on_main_and_wait(std::thread::id main_thread, std::function<T()> job) {
    if (std::this_thread::get_id() == main_thread)
        return job();
    std::promise<T> promise;
    auto future = promise.get_future();
    post_to_main([&] { promise.set_value(job()); });
    return future.get();
}

class GtkShellWindow final : public Window {
public:
    GtkShellWindow(GtkFramework& framework, WindowOptions options, WebKitWebContext* context);
    ~GtkShellWindow() override;

    std::string const& label() const override { return m_options.label; }
    void evaluate_script(std::string const& script) override;
    void navigate(std::string const& address) override;
    std::expected<std::string, WindowError> current_address() const override;
    std::expected<bool, WindowError> is_focused() const override;
    std::expected<bool, WindowError> is_fullscreen() const override;
    void show() override;
    void set_focus() override;
    void unminimize() override;
    void set_title(std::string const& title) override;
    void close() override;
    void emit(std::string const& event, std::string const& payload_json) override;
    void start_dragging() override;

    [[nodiscard]] bool alive() const { return m_window != nullptr; }
    // The default menu's own entries act on the window by themselves.
    void framework_menu_action(std::string_view id) {
        if (m_window == nullptr)
            return;
        static constexpr std::pair<std::string_view, char const*> editing[] = {
            {"framework:undo", "Undo"}, {"framework:redo", "Redo"},   {"framework:cut", "Cut"},
            {"framework:copy", "Copy"}, {"framework:paste", "Paste"}, {"framework:select-all", "SelectAll"}};
        for (auto const& [name, command] : editing)
            if (id == name)
                webkit_web_view_execute_editing_command(m_view, command);
        if (id == "framework:close-window")
            gtk_window_close(GTK_WINDOW(m_window)); // asks, as the title bar's close button does
        else if (id == "framework:minimize")
            gtk_window_iconify(GTK_WINDOW(m_window));
    }
    [[nodiscard]] GtkWindow* gtk_window() const { return m_window != nullptr ? GTK_WINDOW(m_window) : nullptr; }
    [[nodiscard]] std::shared_ptr<bool> alive_token() const { return m_alive; }

private:
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_title(GObject*, GParamSpec*, gpointer);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);

    void raise(WindowEventKind kind) {
        if (m_options.on_event)
            m_options.on_event(*this, WindowEvent{kind});
    }

    GtkFramework& m_framework;
    WindowOptions m_options;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(std::thread::id main_thread) : m_main_thread(main_thread) {}

    std::optional<std::string> ask(MessageDialog const& dialog) override {
        return on_main_and_wait<std::optional<std::string>>(m_main_thread, [&]() -> std::optional<std::string> {
            GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                  : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                        : GTK_MESSAGE_INFO;
            GtkWindow* parent = parent_of(dialog.parent);
            GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                                       dialog.message.c_str());
            gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
            for (std::size_t i = 0; i < dialog.buttons.size(); ++i)
                gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
            gint response = gtk_dialog_run(GTK_DIALOG(widget));
            gtk_widget_destroy(widget);
            if (response >= 0 && static_cast<std::size_t>(response) < dialog.buttons.size())
                return dialog.buttons[static_cast<std::size_t>(response)];
            return std::nullopt;
        });
    }

    std::optional<std::string> pick_folder(std::string const& title, Window* parent) override {
        return on_main_and_wait<std::optional<std::string>>(m_main_thread, [&]() -> std::optional<std::string> {
            GtkWidget* widget = gtk_file_chooser_dialog_new(title.c_str(), parent_of(parent),
                                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                            GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                            nullptr);
            std::optional<std::string> chosen;
            if (gtk_dialog_run(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(widget))) {
                    chosen = name;
                    g_free(name);
                }
            }
            gtk_widget_destroy(widget);
            return chosen;
        });
    }

    std::function<GtkWindow*(Window*)> parent_of_window;

private:
    GtkWindow* parent_of(Window* window) { return parent_of_window ? parent_of_window(window) : nullptr; }
    std::thread::id m_main_thread;
};

class GtkOpener final : public Opener {
public:
    std::expected<void, WindowError> open_address(std::string const& address) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error))
            return std::unexpected(WindowError::because(GErrorText::take(error)));
        return {};
    }

    std::expected<void, WindowError> open_path(std::string const& path) override {
        GError* error = nullptr;
        char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (uri == nullptr)
            return std::unexpected(WindowError::because(GErrorText::take(error)));
        auto opened = open_address(uri);
        g_free(uri);
        return opened;
    }

    // Without a file manager service to select the file, its folder opens.
    std::expected<void, WindowError> reveal(std::string const& path) override {
        return open_path(std::filesystem::path(path).parent_path().string());
    }
};

class GtkFramework final : public WindowFramework {
public:
    GtkFramework(std::string identifier, FrameworkOptions options)
        : m_identifier(std::move(identifier)), m_main_thread(std::this_thread::get_id()), m_dialogs(m_main_thread),
          m_dialogs_instead(std::move(options.dialogs)), m_log_window_requests(options.log_window_requests) {
        m_dialogs.parent_of_window = [this](Window* window) -> GtkWindow* {
            for (auto& w : m_windows)
                if (w.get() == window)
                    return w->gtk_window();
            return nullptr;
        };
    }

    ~GtkFramework() override {
        m_windows.clear();
        for (auto& [key, context] : m_contexts)
            g_object_unref(context);
    }

    void register_uri_scheme(std::string const& scheme, SchemeHandler handler) override {
        m_schemes[scheme] = std::move(handler);
    }
    void register_async_uri_scheme(std::string const& scheme, AsyncSchemeHandler handler) override {
        m_async_schemes[scheme] = std::move(handler);
    }
    void set_command_acl(CommandAcl acl) override { m_bridge.set_acl(std::move(acl)); }
    void set_command_handler(CommandHandler* handler) override { m_bridge.set_handler(handler); }
    void set_page_load_handler(PageLoadHook hook) override { m_page_load = std::move(hook); }

    std::expected<Window*, WindowError> create_window(WindowOptions options) override {
        if (window(options.label) != nullptr)
            return std::unexpected(WindowError::because(fmt::format("a window labelled {} already exists", options.label)));
        auto context = web_context(options.data_store);
        if (!context)
            return std::unexpected(context.error());
        auto owned = std::make_unique<GtkShellWindow>(*this, std::move(options), *context);
        Window* window = owned.get();
        m_windows.push_back(std::move(owned));
        window->show();
        return window;
    }

    std::vector<Window*> windows() override {
        std::vector<Window*> out;
        for (auto& w : m_windows)
            if (w->alive())
                out.push_back(w.get());
        return out;
    }

    void set_badge_count(std::optional<std::int64_t> count) override { m_badge = count; }  // no badge on GTK
    // Windows opened from now on show the menu.
    void set_menu(Menu menu) override { m_menu = std::move(menu); }
    void set_menu_event_handler(MenuEventHandler handler) override { m_menu_handler = std::move(handler); }
    void menu_chosen(std::string const& id) {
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
    Dialogs& dialogs() override { return m_dialogs_instead ? *m_dialogs_instead : m_dialogs; }
    Opener& opener() override { return m_opener; }
    void log_window_request(std::string_view label, std::string_view request) const {
        if (m_log_window_requests)
            fmt::print(stderr, "[window] {}: {}\n", label, request);
    }

    std::expected<std::filesystem::path, WindowError> app_data_dir() const override {
        return default_app_data_dir(m_identifier);
    }

    void post(std::function<void()> job) override { post_to_main(std::move(job)); }

    std::expected<int, std::string> run(SetupStep setup) override {
        post_to_main([this, setup = std::move(setup)] {
            if (!setup)
                return;
            auto done = setup(*this);
            if (!done) {
                m_setup_error = done.error();
                quit_loop();
            }
        });
        m_running = true;
        if (!m_quit_asked)
            gtk_main();
        m_running = false;
        if (m_setup_error)
            return std::unexpected(*m_setup_error);
        return m_exit_code;
    }

    void exit(int code) override {
        m_exit_code = code;
        quit_loop();
    }

    // For the windows.
    Bridge& bridge() { return m_bridge; }
    PageLoadHook const& page_load() const { return m_page_load; }
    std::thread::id main_thread() const { return m_main_thread; }
    void forget(GtkShellWindow* window) {
        // Deleted later: the window's own signal handler is still on the stack.
        auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](auto const& w) { return w.get() == window; });
        if (it == m_windows.end())
            return;
        auto* released = it->release();
        m_windows.erase(it);
        post_to_main([released] { delete released; });
    }

private:
    void quit_loop() {
        m_quit_asked = true;
        if (m_running && gtk_main_level() > 0)
            gtk_main_quit();
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* handler = static_cast<SchemeHandler*>(data);
        finish_with_headers(request, (*handler)(webkit_uri_scheme_request_get_uri(request)));
    }

    // The request is held until the responder is called (from any thread); it is finished on the
    // main thread.
    static void on_async_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* handler = static_cast<AsyncSchemeHandler*>(data);
        g_object_ref(request);
        auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) {
            post_to_main([r] { g_object_unref(r); });
        });
        (*handler)(webkit_uri_scheme_request_get_uri(request), [held](SchemeResponse response) {
            post_to_main([held, response = std::move(response)] { finish_with_headers(held.get(), response); });
        });
    }

    // Answers a request with the response's status, type, headers and body.
    static void finish_with_headers(WebKitURISchemeRequest* request, SchemeResponse const& response) {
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

    // One web context per web data store; the default store is the context without an id.
    std::expected<WebKitWebContext*, WindowError> web_context(std::optional<DataStoreId> const& store) {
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
        m_contexts[key] = context;
        return context;
    }

    std::string m_identifier;
    std::thread::id m_main_thread;
    std::map<std::string, SchemeHandler> m_schemes;
    std::map<std::string, AsyncSchemeHandler> m_async_schemes;
    std::map<std::string, WebKitWebContext*> m_contexts;
    Bridge m_bridge;
    PageLoadHook m_page_load;
    std::vector<std::unique_ptr<GtkShellWindow>> m_windows;
    GtkDialogs m_dialogs;
    std::unique_ptr<Dialogs> m_dialogs_instead;
    bool m_log_window_requests = false;
    GtkOpener m_opener;
    std::optional<std::int64_t> m_badge;
    std::optional<std::string> m_setup_error;
    std::optional<Menu> m_menu;
    MenuEventHandler m_menu_handler;
    int m_exit_code = 0;
    bool m_running = false;
    bool m_quit_asked = false;

public:
    friend class GtkShellWindow;
};

// "CmdOrCtrl+Shift+N" in GTK's form, "<Primary><Shift>n".
std::string gtk_accelerator(std::string_view text) {
    std::string out;
    while (true) {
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
    if (text == "[")
        out += "bracketleft";
    else if (text == "]")
        out += "bracketright";
    else
        out += std::string(text);
    return out;
}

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
                if (key != 0)
                    gtk_widget_add_accelerator(widget, "activate", accels, key, modifiers, GTK_ACCEL_VISIBLE);
            }
            g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate),
                                  new MenuActivation{&framework, item.id},
                                  [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
                                  GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
}

GtkWidget* build_menu_bar(GtkFramework& framework, Menu const& menu, GtkAccelGroup* accels) {
    GtkWidget* bar = gtk_menu_bar_new();
    fill_menu(framework, bar, menu.submenus, accels);
    return bar;
}

} // namespace

namespace {

GtkShellWindow::GtkShellWindow(GtkFramework& framework, WindowOptions options, WebKitWebContext* context)
    : m_framework(framework), m_options(std::move(options)) {
    m_content = webkit_user_content_manager_new();
    auto add_script = [&](std::string_view source, char const* world) {
        std::string text(source);
        WebKitUserScript* script =
            world == nullptr
                ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                   nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    };
    std::string const world(bridge_world);
    std::string const handler(bridge_handler);
    // The page's API first, so the window's init script can use it; the relay lives in the
    // framework's own world, the only one that holds the message handler.
    add_script(page_api_script(), nullptr);
    if (!m_options.init_script.empty())
        add_script(m_options.init_script, nullptr);
    add_script(bridge_relay_script(), world.c_str());
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content, handler.c_str(), world.c_str());
    g_signal_connect(m_content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), this);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          m_content, nullptr));
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "notify::title", G_CALLBACK(on_title), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), m_options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_options.width, m_options.height);
    if (m_options.min_width > 0 || m_options.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = m_options.min_width;
        geometry.min_height = m_options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // The application's menu bar above the page, when the application has a menu.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (m_framework.m_menu) {
        GtkAccelGroup* accels = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(m_window), accels);
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(m_framework, *m_framework.m_menu, accels), FALSE, FALSE, 0);
        g_object_unref(accels);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);

    webkit_web_view_load_uri(m_view, m_options.address.c_str());
}

GtkShellWindow::~GtkShellWindow() {
    *m_alive = false;
    if (m_window != nullptr) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_view, this);
        gtk_widget_destroy(m_window);
    }
    if (m_content != nullptr) {
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_object_unref(m_content);
    }
}

void GtkShellWindow::evaluate_script(std::string const& script) {
    if (std::this_thread::get_id() != m_framework.main_thread()) {
        post_to_main([alive = m_alive, this, script] {
            if (*alive)
                evaluate_script(script);
        });
        return;
    }
    if (m_view != nullptr)
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
}

void GtkShellWindow::navigate(std::string const& address) {
    if (m_view != nullptr)
        webkit_web_view_load_uri(m_view, address.c_str());
}

std::expected<std::string, WindowError> GtkShellWindow::current_address() const {
    if (m_view == nullptr)
        return std::unexpected(WindowError::because("the window is gone"));
    char const* uri = webkit_web_view_get_uri(m_view);
    return std::string(uri != nullptr ? uri : "");
}

std::expected<bool, WindowError> GtkShellWindow::is_focused() const {
    if (m_window == nullptr)
        return std::unexpected(WindowError::because("the window is gone"));
    return gtk_window_is_active(GTK_WINDOW(m_window)) != FALSE;
}

std::expected<bool, WindowError> GtkShellWindow::is_fullscreen() const {
    if (m_window == nullptr)
        return std::unexpected(WindowError::because("the window is gone"));
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (gdk == nullptr)
        return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkShellWindow::show() {
    if (m_window != nullptr)
        gtk_widget_show_all(m_window);
}

void GtkShellWindow::set_focus() {
    m_framework.log_window_request(m_options.label, "focus");
    if (m_window != nullptr)
        gtk_window_present(GTK_WINDOW(m_window));
}

void GtkShellWindow::unminimize() {
    m_framework.log_window_request(m_options.label, "unminimize");
    if (m_window != nullptr)
        gtk_window_deiconify(GTK_WINDOW(m_window));
}

void GtkShellWindow::set_title(std::string const& title) {
    if (m_window != nullptr)
        gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
}

void GtkShellWindow::close() {
    if (m_window != nullptr)
        gtk_widget_destroy(m_window);
}

void GtkShellWindow::emit(std::string const& event, std::string const& payload_json) {
    if (std::this_thread::get_id() != m_framework.main_thread()) {
        post_to_main([alive = m_alive, this, event, payload_json] {
            if (*alive)
                emit(event, payload_json);
        });
        return;
    }
    if (m_view == nullptr || !listeners().listens(event))
        return;
    std::string const script =
        fmt::format("window.{}({});", deliver_function, json_quote(event_message(event, payload_json)));
    std::string const world(bridge_world);
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkShellWindow::start_dragging() {
    if (m_window == nullptr)
        return;
    GdkDisplay* display = gtk_widget_get_display(m_window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), 1, x, y, GDK_CURRENT_TIME);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Asked for frames too, and nothing here tells a frame from the top frame: the handler
        // decides what does not depend on the frame and defers the rest to the response.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string const uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto verdict = self->m_options.on_navigation
                           ? self->m_options.on_navigation(*self, uri, FrameScope::Unknown)
                           : NavigationDecision::Proceed;
        if (verdict == NavigationDecision::Cancel)
            webkit_policy_decision_ignore(decision);
        else
            webkit_policy_decision_use(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // A new window is always a top-level document: never opened by the engine itself.
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string const uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        if (self->m_options.on_new_window)
            self->m_options.on_new_window(*self, uri);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        bool const top = webkit_response_policy_decision_is_main_frame_main_resource(response_decision) != FALSE;
        std::string const uri =
            webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
        auto verdict = self->m_options.on_navigation
                           ? self->m_options.on_navigation(*self, uri, top ? FrameScope::Top : FrameScope::Sub)
                           : NavigationDecision::Proceed;
        if (verdict == NavigationDecision::Cancel) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE; // the engine's own handling of the response
    }
    }
    return FALSE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    std::string const uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (self->m_options.on_new_window)
        self->m_options.on_new_window(*self, uri);
    return nullptr;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    char const* uri = webkit_web_view_get_uri(view);
    std::string const address = uri != nullptr ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
        // A new document: what the old one listened to is gone with it.
        self->listeners().clear();
        if (self->m_framework.page_load())
            self->m_framework.page_load()(*self, address, LoadStage::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (self->m_framework.page_load())
            self->m_framework.page_load()(*self, address, LoadStage::Finished);
    }
}

void GtkShellWindow::on_title(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    char const* title = webkit_web_view_get_title(self->m_view);
    if (self->m_options.on_document_title)
        self->m_options.on_document_title(*self, title != nullptr ? title : "");
}

namespace {

std::optional<std::string> string_property(JSCValue* object, char const* name) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (value != nullptr && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        out = text;
        g_free(text);
    }
    if (value != nullptr)
        g_object_unref(value);
    return out;
}

} // namespace

gboolean GtkShellWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    std::optional<std::string> origin, name, args;
    if (jsc_value_is_object(value)) {
        origin = string_property(value, "origin");
        name = string_property(value, "cmd");
        args = string_property(value, "args");
    }
    if (!origin || !name || !args) {
        std::string const text = json_quote("the call is not a command call");
        webkit_script_message_reply_return_error_message(reply, text.c_str());
        return TRUE;
    }
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    auto main_thread = self->m_framework.main_thread();
    Reply answer(*name, [context, reply, main_thread](Reply::Outcome outcome, std::string text) {
        auto deliver = [context, reply, outcome, text = std::move(text)] {
            if (outcome == Reply::Outcome::Resolved) {
                JSCValue* result = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (std::this_thread::get_id() == main_thread)
            deliver();
        else
            post_to_main(std::move(deliver));
    });
    // Only the top frame's document holds the relay, so every call that reaches here is the top frame's.
    self->m_framework.bridge().handle(*self, CallFrame::Top, *origin, *name, std::move(*args), std::move(answer));
    return TRUE;
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->raise(WindowEventKind::CloseRequested);
    return TRUE; // the shell decides; the window stays until it is closed
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->m_window = nullptr;
    self->m_view = nullptr;
    *self->m_alive = false;
    self->raise(WindowEventKind::Destroyed);
    self->m_framework.forget(self);
}

gboolean GtkShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->raise(WindowEventKind::Focused);
    return FALSE;
}

gboolean GtkShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->raise(WindowEventKind::Unfocused);
    return FALSE;
}

gboolean GtkShellWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0)
        static_cast<GtkShellWindow*>(data)->raise(WindowEventKind::Resized);
    return FALSE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    if (event->width != self->m_width || event->height != self->m_height) {
        self->m_width = event->width;
        self->m_height = event->height;
        self->raise(WindowEventKind::Resized);
    }
    return FALSE;
}

} // namespace

std::expected<std::unique_ptr<WindowFramework>, WindowError> create_framework(std::string const& identifier,
                                                                             FrameworkOptions options) {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(WindowError::because(
            "no display: the desktop application needs a graphical session (set DISPLAY or WAYLAND_DISPLAY)"));
    return std::make_unique<GtkFramework>(identifier, std::move(options));
}

} // namespace corvane::platform::gtk
