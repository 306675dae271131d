#pragma once
// Self-update in the running program: the background loop (a first check shortly after start,
// then hourly checks at least `min_check_spacing` apart), the check when a window gains focus,
// the page's `updates_state` and `updates_restart` commands, and the install at exit.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window/framework.hpp"
#include "platform/window/window.hpp"
#include "shell/context.hpp"
#include "shell/updater/updater.hpp"

namespace corvane {
class Runtime;
}

namespace corvane::shell {

class Dispatcher;

// This build's settings, from its application context (made at build time; never read from the
// environment).
[[nodiscard]] UpdateSettings build_update_settings(AppContext const& context, std::filesystem::path install_root);

// Where the loop's work runs: `after` calls a job once a delay has passed, `spawn` runs one on
// the pool for blocking work. The program uses the async runtime; tests fire the jobs by hand.
struct UpdateTimers {
    std::function<void(std::chrono::nanoseconds, std::function<void()>)> after;
    std::function<void(std::function<void()>)> spawn;
};
[[nodiscard]] UpdateTimers runtime_timers(Runtime& runtime);

class UpdateLoop : public std::enable_shared_from_this<UpdateLoop> {
public:
    UpdateLoop(std::unique_ptr<Updater> updater, UpdateTimers timers);

    // Schedules the first check; the loop then never ends on its own (its jobs hold it weakly,
    // so dropping the loop stops it).
    void start();
    // A window gained focus: a check unless the last one is recent.
    void window_focused();
    // "Check for Updates…": a check whose outcome is shown, on the pool; returns at once.
    void check_now();
    [[nodiscard]] Updater& updater() { return *m_updater; }

    // The restart into an installed update is done after the event loop ends.
    void request_relaunch() { m_relaunch = true; }
    [[nodiscard]] bool relaunch_requested() const { return m_relaunch; }

private:
    void schedule_hourly();

    std::unique_ptr<Updater> m_updater;
    UpdateTimers m_timers;
    std::atomic<bool> m_relaunch{false};
};

// `updates_state` and `updates_restart`; without a loop (development build) both answer null.
void add_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateLoop> loop);

// Wraps the window-event hook so a window gaining focus also asks for a throttled check.
[[nodiscard]] std::function<bool(platform::Window&, platform::WindowEventKind)> update_window_hook(
    std::shared_ptr<UpdateLoop> loop, std::function<bool(platform::Window&, platform::WindowEventKind)> next);

// The installation folder holding "versions" and "current", from the running executable's
// resolved path ("{root}/versions/{version}/{program}"); none when the program does not run from
// such an installation (a build folder, a system package), where nothing may be replaced.
[[nodiscard]] std::optional<std::filesystem::path> install_root_of(std::filesystem::path const& executable);

// The program's loop: events go to every window, dialogs have no parent, a confirmed restart
// ends the event loop. None in a development build, and none when the program is not an
// installed copy it could replace.
[[nodiscard]] std::shared_ptr<UpdateLoop> start_update_loop(platform::WindowFramework& framework, Runtime& runtime,
                                                            AppContext const& context,
                                                            std::function<bool()> confirm_restart);

// After the event loop: a ready update is installed; a requested restart starts the installed
// program in place of this one, with the command line this run had (`arguments`, the program's
// path first) less the links it was started with, which were for this run only.
void finish_update_at_exit(std::shared_ptr<UpdateLoop> const& loop, std::vector<std::string> const& arguments,
                           std::string_view scheme);

}  // namespace corvane::shell
