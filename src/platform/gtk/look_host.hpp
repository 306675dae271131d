#pragma once
// Hidden windows drawn in a program of their own, one per colour scheme.
//
// The web engine takes the preferred colour scheme from the toolkit's settings, which are one
// per process and reach every page of it: a dark page beside the person's light windows cannot
// be made in this process. So each scheme gets a look host (`corvane-look-host light|dark`, a
// program beside this one) whose settings are fixed to it; the hidden window here is a stand-in
// that carries the window's calls to the host and the host's titles, navigations and scheme
// requests back to the window's handlers and the framework's schemes.
//
// The two speak JSON lines over the host's standard streams. To the host: "schemes" (first),
// "open", "navigate", "evaluate", "close", and the answers "decided", "response". From it:
// "title", "navigation" and "load_failed" (each waits for "decided"), "new_window", "scheme"
// (answered by "response") and "gone". Bodies travel as Base64. Both streams are one socket.
// The host ends when its input closes; it is also killed when this program ends.

#include <glib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process/spawn.hpp"
#include "platform/window/framework.hpp"

namespace corvane::platform::gtk {

class GtkFramework;
class LookHost;

// The longest message either side keeps (a page's title, a scheme's body in Base64); a longer line
// is dropped whole, as an agent's over-long line is.
inline constexpr std::size_t look_host_line_limit = std::size_t{64} << 20;

// Splits what is read into lines, keeping at most `look_host_line_limit` bytes of one.
class LineBuffer {
public:
    // Appends what was read; answers the complete lines now held, in order.
    std::vector<std::string> add(std::string_view bytes);

private:
    std::string m_pending;
    bool m_skipping = false;  // the rest of a line past the limit is dropped up to its line feed
};

[[nodiscard]] std::string_view scheme_name(ColorScheme scheme);

// A hidden window whose page lives in a look host.
class RemoteLookWindow final : public Window {
public:
    RemoteLookWindow(LookHost& host, WindowOptions options);

    std::string const& label() const override { return m_options.label; }
    void evaluate_script(std::string const& script) override;
    void navigate(std::string const& address) override;
    // The address it was last asked to load (the page itself stays in the host).
    std::expected<std::string, WindowError> current_address() const override;
    std::expected<bool, WindowError> is_focused() const override;
    std::expected<bool, WindowError> is_fullscreen() const override;
    // A hidden window is never shown, focused, restored, retitled on screen or dragged.
    void show() override {}
    void set_focus() override {}
    void unminimize() override {}
    void set_title(std::string const&) override {}
    void close() override;
    // No bridge: no event reaches the page.
    void emit(std::string const&, std::string const&) override {}
    void start_dragging() override {}

    [[nodiscard]] bool alive() const { return m_alive; }
    [[nodiscard]] WindowOptions const& options() const { return m_options; }
    // The host's window is gone (closed, or the host ended): raises `Destroyed` once.
    void gone();

private:
    LookHost* m_host;
    WindowOptions m_options;
    std::string m_address;
    bool m_alive = true;
    std::shared_ptr<bool> m_token = std::make_shared<bool>(true);
};

// One running look host and the windows it draws. Main thread only, except where said.
class LookHost {
public:
    // Starts the host program for `scheme`, telling it the framework's schemes.
    [[nodiscard]] static std::expected<std::unique_ptr<LookHost>, WindowError> start(
        GtkFramework& framework, std::filesystem::path const& program, ColorScheme scheme,
        std::vector<std::string> const& sync_schemes, std::vector<std::string> const& async_schemes);
    ~LookHost();
    LookHost(LookHost const&) = delete;
    LookHost& operator=(LookHost const&) = delete;

    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] GtkFramework& framework() const { return m_framework; }
    void open(RemoteLookWindow& window);
    void forget(RemoteLookWindow& window);
    void send(nlohmann::json const& message);

private:
    LookHost(GtkFramework& framework, platform::ChildProcess child, int socket);
    static gboolean on_readable(GIOChannel* channel, GIOCondition condition, gpointer data);
    static gboolean on_writable(GIOChannel* channel, GIOCondition condition, gpointer data);
    void handle(nlohmann::json const& message);
    void flush();
    void ended();
    RemoteLookWindow* find(nlohmann::json const& message);

    GtkFramework& m_framework;
    platform::ChildProcess m_child;
    int m_socket;  // the host's standard input and output
    GIOChannel* m_channel = nullptr;
    guint m_read_watch = 0;
    guint m_write_watch = 0;
    LineBuffer m_lines;
    std::string m_outgoing;
    std::map<std::string, RemoteLookWindow*> m_windows;
    bool m_running = true;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// What the host and its stand-in agree on.
namespace look_host_codec {

[[nodiscard]] std::string encode(nlohmann::json const& message);  // one line, ending in "\n"
[[nodiscard]] std::optional<nlohmann::json> decode(std::string const& line);
[[nodiscard]] std::string base64(std::string_view bytes);
[[nodiscard]] std::string unbase64(std::string const& text);
[[nodiscard]] nlohmann::json response_message(std::uint64_t seq, SchemeResponse const& response);
[[nodiscard]] SchemeResponse response_of(nlohmann::json const& message);
[[nodiscard]] int scope_value(FrameScope scope);
[[nodiscard]] FrameScope frame_scope_of(int value);
[[nodiscard]] int navigation_value(NavigationDecision decision);
[[nodiscard]] NavigationDecision navigation_of(int value);

}  // namespace look_host_codec

}  // namespace corvane::platform::gtk
