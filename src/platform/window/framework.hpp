#pragma once
// The window framework: the application object that owns the windows, their bridge, the
// custom URI schemes, dialogs and the opener, and runs the event loop on the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/bridge.hpp"
#include "platform/window/dialogs.hpp"
#include "platform/window/error.hpp"
#include "platform/window/menu.hpp"
#include "platform/window/opener.hpp"
#include "platform/window/uri_scheme.hpp"
#include "platform/window/window.hpp"

namespace corvane::platform {

class WindowFramework;

using PageLoadHook = std::function<void(Window&, std::string const& address, LoadStage)>;
// Runs once when the event loop is ready; an error stops the program.
using SetupStep = std::function<std::expected<void, std::string>(WindowFramework&)>;

class WindowFramework {
public:
    // The thread that makes the framework is its main thread.
    WindowFramework();
    virtual ~WindowFramework();
    WindowFramework(WindowFramework const&) = delete;
    WindowFramework& operator=(WindowFramework const&) = delete;

    // Registration, before `run`.
    virtual void register_uri_scheme(std::string const& scheme, SchemeHandler handler) = 0;
    // A scheme answered off the main thread, registered as secure and CORS-enabled. The default
    // waits for the answer on the main thread; a framework that can hold a request overrides it.
    virtual void register_async_uri_scheme(std::string const& scheme, AsyncSchemeHandler handler);
    virtual void set_command_acl(CommandAcl acl) = 0;
    virtual void set_command_handler(CommandHandler* handler) = 0;
    virtual void set_page_load_handler(PageLoadHook hook) = 0;

    // Creates and shows a window. Labels are unique: a second window with a label in use is
    // refused before the backend is asked.
    [[nodiscard]] std::expected<Window*, WindowError> create_window(WindowOptions options);
    // The open windows, in the order they were created.
    [[nodiscard]] virtual std::vector<Window*> windows() = 0;
    [[nodiscard]] Window* window(std::string const& label);

    // Sends an event to every window whose page listens to it (main thread; `post` from others).
    void emit_all(std::string const& event, std::string const& payload_json);

    // The application's badge count; none clears it.
    virtual void set_badge_count(std::optional<std::int64_t> count) = 0;

    // The application's menu, shown in every window, and the handler of its entries. A
    // framework without a menu bar ignores both.
    virtual void set_menu(Menu menu) { (void)menu; }
    virtual void set_menu_event_handler(MenuEventHandler handler) { (void)handler; }

    [[nodiscard]] virtual Dialogs& dialogs() = 0;
    [[nodiscard]] virtual Opener& opener() = 0;

    // The folder of the application's own data (created by callers when missing).
    [[nodiscard]] virtual std::expected<std::filesystem::path, WindowError> app_data_dir() const = 0;

    // Runs `job` on the main thread, soon; callable from any thread.
    virtual void post(std::function<void()> job) = 0;

    // Runs `job` on the main thread and waits for its answer; on the main thread itself it runs
    // at once. Once the event loop has ended the answer is none, at once: for a call made after
    // the end, and for one still waiting when the loop ends (its job then never runs). A
    // worker that asks a question while the program exits so never waits for a loop that is gone.
    template <class T>
    [[nodiscard]] std::optional<T> on_main_and_wait(std::function<T()> job);

    [[nodiscard]] std::thread::id main_thread() const { return m_main_thread; }

    // Runs the event loop until `exit`; `setup` runs once when the loop is ready. Gives the
    // exit code that was asked for, or the setup step's error (the loop then does not run on).
    [[nodiscard]] std::expected<int, std::string> run(SetupStep setup);
    virtual void exit(int code) = 0;

protected:
    // The backend's primitives behind `create_window` and `run`.
    [[nodiscard]] virtual std::expected<Window*, WindowError> open_window(WindowOptions options) = 0;
    [[nodiscard]] virtual std::expected<int, std::string> run_loop(SetupStep setup) = 0;

private:
    struct MainCalls;
    // Runs `job` as `on_main_and_wait` does; false when it did not run because the loop ended.
    [[nodiscard]] bool run_on_main_and_wait(std::function<void()> job);
    // No job runs on the main loop's behalf from now on; every waiting caller gets none.
    void end_main_calls();

    std::thread::id m_main_thread;
    std::shared_ptr<MainCalls> m_main_calls;
};

template <class T>
std::optional<T> WindowFramework::on_main_and_wait(std::function<T()> job) {
    std::optional<T> answer;
    if (!run_on_main_and_wait([&] { answer.emplace(job()); }))
        return std::nullopt;
    return answer;
}

// `$XDG_DATA_HOME/<identifier>`, else `~/.local/share/<identifier>`.
[[nodiscard]] std::expected<std::filesystem::path, WindowError> default_app_data_dir(std::string const& identifier);

} // namespace corvane::platform
