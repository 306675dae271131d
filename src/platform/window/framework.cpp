/*
 * Holds what window backends have in common: unique labels, lookup and broadcast over the open
 * windows, and blocking calls from worker threads onto the main thread. `run_on_main_and_wait`
 * queues work through the backend's `post`, and `end_main_calls` raises a flag that releases the
 * waiters. Both use the one mutex in `MainCalls`.
 */
#include "platform/window/framework.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace corvane::platform {

// Whether the main loop has ended, shared with the jobs still queued for it: a job may outlive
// the framework in the backend's queue.
struct WindowFramework::MainCalls {
    std::mutex mutex;
    std::condition_variable changed;
    // Goes from false to true and is never reset; read and written under `mutex`.
    bool ended = false;
};

WindowFramework::WindowFramework()
    : m_main_thread(std::this_thread::get_id()), m_main_calls(std::make_shared<MainCalls>()) {}

// Covers a framework whose `run` was never called; after `run` the second call changes nothing.
WindowFramework::~WindowFramework() { end_main_calls(); }

std::expected<Window*, WindowError> WindowFramework::create_window(WindowOptions options) {
    if (window(options.label) != nullptr)
        return std::unexpected(WindowError::because(fmt::format("a window labelled {} already exists", options.label)));
    return open_window(std::move(options));
}

std::expected<int, std::string> WindowFramework::run(SetupStep setup) {
    auto result = run_loop(std::move(setup));
    // Reached also when `run_loop` gives an error, so waiting workers are released either way.
    end_main_calls();
    return result;
}

void WindowFramework::end_main_calls() {
    {
        std::lock_guard lock(m_main_calls->mutex);
        m_main_calls->ended = true;
    }
    m_main_calls->changed.notify_all();
}

bool WindowFramework::run_on_main_and_wait(std::function<void()> job) {
    auto const calls = m_main_calls;
    if (std::this_thread::get_id() == m_main_thread) {
        {
            std::lock_guard lock(calls->mutex);
            if (calls->ended)
                return false;
        }
        job();
        return true;
    }
    // The job's state is shared with the posted closure, which may run (or be dropped) after
    // this caller has stopped waiting: the job itself only ever runs while the caller waits.
    struct Call {
        std::function<void()> job;
        bool running = false;
        bool done = false;
    };
    auto call = std::make_shared<Call>(Call{std::move(job)});
    {
        std::lock_guard lock(calls->mutex);
        if (calls->ended)
            return false;
    }
    post([calls, call] {
        {
            std::lock_guard lock(calls->mutex);
            if (calls->ended)
                return;
            // Set under the same lock as the check of `ended`, so a job either never starts or is
            // waited for. `on_main_and_wait` passes a job that writes to its caller's stack, which
            // must still exist then.
            call->running = true;
        }
        // Runs unlocked: a job that itself calls `on_main_and_wait` takes this non-recursive mutex
        // again.
        call->job();
        {
            std::lock_guard lock(calls->mutex);
            call->done = true;
        }
        calls->changed.notify_all();
    });
    std::unique_lock lock(calls->mutex);
    // When the loop ends during a running job, the wait goes on until `done`.
    calls->changed.wait(lock, [&] { return call->done || (calls->ended && !call->running); });
    return call->done;
}

Window* WindowFramework::window(std::string const& label) {
    for (Window* w : windows())
        if (w->label() == label)
            return w;
    return nullptr;
}

void WindowFramework::emit_all(std::string const& event, std::string const& payload_json) {
    for (Window* w : windows())
        w->emit(event, payload_json);
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string text = "{\"event\":";
    text += json_quote(event);
    text += ",\"payload\":";
    // Spliced in unquoted, so it must already be JSON: `tick` and `3` give
    // `{"event":"tick","payload":3}`.
    text += payload_json;
    text += '}';
    return text;
}

std::expected<std::filesystem::path, WindowError> default_app_data_dir(std::string const& identifier) {
    // A relative value counts as unset: with `data` here and HOME `/home/u`, the result is
    // `/home/u/.local/share/<identifier>`.
    if (char const* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::filesystem::path(xdg) / identifier;
    char const* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return std::unexpected(WindowError::because("no home folder: HOME is not set to an absolute path"));
    return std::filesystem::path(home) / ".local" / "share" / identifier;
}

} // namespace corvane::platform
