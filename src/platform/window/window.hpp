#pragma once
// One window of the window framework: a native window holding one web view.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/bridge.hpp"
#include "platform/window/error.hpp"

namespace corvane::platform {

class Window;

enum class LoadStage { Started, Finished };

// Which frame a navigation concerns. `Unknown` is a navigation that may be the top frame's or
// a frame's: the engine cannot tell before the request is sent.
enum class FrameScope { Top, Sub, Unknown };

// What the shell decides for a navigation. `Defer` (only for `FrameScope::Unknown`) asks the
// framework to decide again once it knows the frame, before the document loads.
enum class NavigationDecision { Proceed, Cancel, Defer };

// What the engine tells of who started a navigation before its request is sent: whether the
// person did (a click or a key press), and the address the request names as its referrer (empty
// when it names none). A document can leave the referrer out, but it cannot name another
// origin's address.
struct NavigationStart {
    bool user_gesture = false;
    std::string referrer;
};

// What becomes of a top-frame load that failed before any response.
enum class LoadFailure {
    ShowError, // the engine's error page
    KeepPage,  // the window keeps the page it showed
};

enum class WindowEventKind { Resized, CloseRequested, Destroyed, Focused, Unfocused };

struct WindowEvent {
    WindowEventKind kind;
};

using NavigationHandler =
    std::function<NavigationDecision(Window&, std::string const& address, FrameScope, NavigationStart const&)>;
using LoadFailureHandler = std::function<LoadFailure(Window&, std::string const& address)>;
// A page asks for a new window; the framework never opens one by itself.
using NewWindowHandler = std::function<void(Window&, std::string const& address, NavigationStart const&)>;
using TitleHandler = std::function<void(Window&, std::string const& title)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent const&)>;

// A web data store of its own: 16 bytes naming it.
using DataStoreId = std::array<std::uint8_t, 16>;

enum class ColorScheme { Light, Dark };

// A window nobody sees, made to measure a page: never shown, mapped on screen or focused, no
// taskbar entry; browsing data of its own that nothing else shares or keeps; no page API and no
// bridge (the init script is its only document-start script); downloads are cancelled; it
// reaches no host over the network (its traffic goes to a proxy that reaches nothing, and it
// prefetches no names). It is still laid out at its size and runs the page's timers.
struct HiddenPage {
    ColorScheme scheme = ColorScheme::Light;  // the page's preferred colour scheme
};

struct WindowOptions {
    std::string label;
    std::string address;      // the first address the window loads
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::string init_script;  // runs in the page before its own scripts, top frame only
    std::optional<DataStoreId> data_store;
    std::optional<HiddenPage> hidden;  // none: an ordinary window of the person's
    NavigationHandler on_navigation;
    LoadFailureHandler on_load_failed;  // none: the engine's error page
    NewWindowHandler on_new_window;
    TitleHandler on_document_title;
    WindowEventHandler on_event;
};

// Called on the framework's main thread, except `evaluate_script` and `emit`, which any thread
// may call (they then run on the main thread soon after).
class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual std::string const& label() const = 0;

    // Runs a script in the page (its own world); the result is not waited for, and a failure
    // is ignored.
    virtual void evaluate_script(std::string const& script) = 0;
    virtual void navigate(std::string const& address) = 0;
    [[nodiscard]] virtual std::expected<std::string, WindowError> current_address() const = 0;

    [[nodiscard]] virtual std::expected<bool, WindowError> is_focused() const = 0;
    [[nodiscard]] virtual std::expected<bool, WindowError> is_fullscreen() const = 0;
    virtual void show() = 0;
    virtual void set_focus() = 0;
    virtual void unminimize() = 0;
    virtual void set_title(std::string const& title) = 0;
    virtual void close() = 0;

    // Sends an event to the page when it listens to it (`listen` of the page API).
    virtual void emit(std::string const& event, std::string const& payload_json) = 0;

    // The framework command "start_dragging": the person moves the window with the pointer.
    virtual void start_dragging() = 0;

    [[nodiscard]] PageListeners& listeners() { return m_listeners; }

private:
    PageListeners m_listeners;
};

// The text of the event the page API delivers: {"event":…,"payload":…}.
[[nodiscard]] std::string event_message(std::string_view event, std::string_view payload_json);

} // namespace corvane::platform
