#pragma once
// The shell's periphery in the application's run: the single instance, the deep-link scheme and
// its sign-in return, the page and image schemes, and the quit confirmation on closing.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance/single_instance.hpp"
#include "shell/context.hpp"
#include "shell/deep_links.hpp"
#include "shell/setup_capture.hpp"
#include "shell/notices/shell_supervisor.hpp"
#include "shell/uri_schemes.hpp"
#include "shell/workers.hpp"
#include "util/thread_set.hpp"

namespace corvane::shell {

struct Periphery {
    explicit Periphery(std::string scheme) : links(std::move(scheme)) {}

    DeepLinks links;
    std::unique_ptr<platform::SingleInstance::Primary> instance;  // the instance's lock, held for the whole run
    WorkerPool scheme_pool{scheme_worker_count, scheme_queue_limit};
    StoreShowMeViews store_views;
    ShowMeViews* views = &store_views;
    ShellSupervisor* supervisor = nullptr;  // none until the session supervisor is running
    std::thread::id main_thread = std::this_thread::get_id();
    // The quit question's thread: it asks through the framework, so `finish_periphery` joins it
    // while the framework still exists.
    ThreadSet quit_question;
};

// A launch that does not become the instance ends with this code: 0 once the running instance
// took its command line, non-zero when it could not be handed over (that instance did not answer
// in time, its socket is another user's, there is no private folder for the lock; a line says so).
struct LaunchEnded {
    int exit_code = 0;
};

// Claims the single instance: the program runs only while it holds the instance's lock, never
// beside an instance it could not reach.
[[nodiscard]] std::expected<std::unique_ptr<Periphery>, LaunchEnded> claim_instance(
    AppContext const& context, std::string const& scheme, std::vector<std::string> const& arguments);

// Before the event loop: the page and image schemes.
void register_periphery(platform::WindowFramework& framework, Periphery& periphery);

// The window-event hook: a close request asks for confirmation off the main thread and exits 0
// when the person goes ahead.
[[nodiscard]] std::function<bool(platform::Window&, platform::WindowEventKind)> periphery_window_hook(
    platform::WindowFramework& framework, Periphery& periphery);

// At exit, after the event loop and before the framework goes: joins the quit question's thread
// (a question still waiting gets no answer once the loop has ended) and refuses new ones.
void finish_periphery(Periphery& periphery);

// In setup, after the windows: the link listener and the
// hand-overs of later launches. (A sign-in link the launch carried chose its window's first address.)
void setup_periphery(platform::WindowFramework& framework, Periphery& periphery, SetupCapture const& capture,
                     AppContext const& context);

}  // namespace corvane::shell
