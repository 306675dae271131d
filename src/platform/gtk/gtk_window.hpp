#pragma once
// One window on GTK: a toplevel holding the application's menu bar and one web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/window/framework.hpp"

namespace corvane::platform::gtk {

class GtkFramework;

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
    // A close the framework held while a dialog was open, asked now as the title bar asks it.
    void request_close() { raise(WindowEventKind::CloseRequested); }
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
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
    // How many documents the view has held: a new one counts from its commit.
    [[nodiscard]] std::uint64_t documents() const { return m_documents; }

private:
    // Navigations, loads and the web process's end (gtk_navigation.cpp).
    void watch_navigation();
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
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
    WebKitWebContext* m_owned_context = nullptr;  // a hidden page's own context
    int m_width = 0;
    int m_height = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::uint64_t m_documents = 0;
};

} // namespace corvane::platform::gtk
