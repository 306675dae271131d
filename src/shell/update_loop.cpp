#include "shell/update_loop.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "shell/dialog_asker.hpp"
#include "shell/dispatcher.hpp"
#include "util/runtime.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

UpdateTimers runtime_timers(Runtime& runtime) {
    return UpdateTimers{
        .after = [&runtime](std::chrono::nanoseconds delay,
                            std::function<void()> job) { (void)runtime.after(delay, std::move(job)); },
        .spawn = [&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
    };
}

UpdateLoop::UpdateLoop(std::unique_ptr<Updater> updater, UpdateTimers timers)
    : m_updater(std::move(updater)), m_timers(std::move(timers)) {}

void UpdateLoop::start() {
    std::weak_ptr<UpdateLoop> weak = weak_from_this();
    // The first check is not throttled; the hourly ones are.
    m_timers.after(first_check_delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->m_timers.spawn([weak] {
            if (auto loop = weak.lock()) loop->m_updater->check_and_download(true);
        });
        self->schedule_hourly();
    });
}

void UpdateLoop::schedule_hourly() {
    std::weak_ptr<UpdateLoop> weak = weak_from_this();
    m_timers.after(check_interval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->window_focused();
        self->schedule_hourly();
    });
}

void UpdateLoop::window_focused() {
    std::weak_ptr<UpdateLoop> weak = weak_from_this();
    m_updater->check_throttled(min_check_spacing, [this, weak](std::function<void()> check) {
        m_timers.spawn([weak, check = std::move(check)] {
            if (auto loop = weak.lock()) check();
        });
    });
}

void UpdateLoop::check_now() {
    std::weak_ptr<UpdateLoop> weak = weak_from_this();
    m_timers.spawn([weak] {
        if (auto loop = weak.lock()) loop->m_updater->check_and_download(false);
    });
}

void add_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateLoop> loop) {
    dispatcher.add("updates_state", Runs::InPlace, [loop](CommandContext const&) -> Answer {
        return update_notice_json(loop ? loop->updater().notice() : std::nullopt);
    });
    // Waits for the confirmation and the install, so it runs on the pool; a failed install has
    // already told the person, and the page gets null either way.
    dispatcher.add("updates_restart", Runs::OnPool, [loop](CommandContext const&) -> Answer {
        if (loop) loop->updater().install_and_relaunch();
        return std::string("null");
    });
}

std::function<bool(platform::Window&, platform::WindowEventKind)> update_window_hook(
    std::shared_ptr<UpdateLoop> loop, std::function<bool(platform::Window&, platform::WindowEventKind)> next) {
    return [loop = std::move(loop), next = std::move(next)](platform::Window& window, platform::WindowEventKind kind) {
        if (loop && kind == platform::WindowEventKind::Focused) loop->window_focused();
        return next ? next(window, kind) : false;
    };
}

fs::path install_root_of(fs::path const& executable) {
    // The running program lies in "{root}/current/" (a link) or, resolved, in
    // "{root}/versions/{version}/".
    auto const folder = executable.parent_path();
    if (folder.parent_path().filename() == "versions") return folder.parent_path().parent_path();
    return folder.parent_path();
}

namespace {

fs::path running_executable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

}  // namespace

std::shared_ptr<UpdateLoop> start_update_loop(platform::WindowFramework& framework, Runtime& runtime,
                                              bool development, std::thread::id main_thread,
                                              std::function<bool()> confirm_restart) {
    if (development) return nullptr;
    auto const executable = running_executable();
    if (executable.empty()) return nullptr;
    auto loop_box = std::make_shared<std::weak_ptr<UpdateLoop>>();
    Updater::Hooks hooks{
        .publish =
            [&framework](std::optional<UpdateNotice> const& notice) {
                auto payload = update_notice_json(notice);
                framework.post([&framework, payload = std::move(payload)] {
                    framework.emit_all(std::string(update_state_event), payload);
                });
            },
        .ask = main_thread_asker(framework, main_thread, DialogParent::None),
        .confirm_restart = std::move(confirm_restart),
        .relaunch =
            [&framework, loop_box] {
                if (auto loop = loop_box->lock()) loop->request_relaunch();
                framework.post([&framework] { framework.exit(0); });
            },
    };
    auto updater = std::make_unique<Updater>(build_update_settings(install_root_of(executable)), make_curl_client(),
                                             std::move(hooks));
    auto loop = std::make_shared<UpdateLoop>(std::move(updater), runtime_timers(runtime));
    *loop_box = loop;
    loop->start();
    return loop;
}

void finish_update_at_exit(std::shared_ptr<UpdateLoop> const& loop) {
    if (!loop) return;
    loop->updater().finish_at_exit();
    if (!loop->relaunch_requested()) return;
    auto const executable = running_executable();
    if (executable.empty()) return;
    // The installed version is the one "current" now links to.
    auto const program = install_root_of(executable) / "current" / executable.filename();
    std::string const name = program.string();
    char* const argv[] = {const_cast<char*>(name.c_str()), nullptr};
    ::execv(name.c_str(), argv);
    fmt::print(stderr, "[update] could not restart into the update\n");
}

}  // namespace corvane::shell
