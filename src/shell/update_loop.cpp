#include "shell/update_loop.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "shell/notices/dialog_asker.hpp"
#include "shell/commands/dispatcher.hpp"
#include "util/log_lines.hpp"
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

std::optional<fs::path> install_root_of(fs::path const& executable) {
    auto const folder = executable.parent_path();
    if (folder.empty() || folder.parent_path().filename() != "versions") return std::nullopt;
    return folder.parent_path().parent_path();
}

namespace {

fs::path running_executable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

}  // namespace

std::shared_ptr<UpdateLoop> start_update_loop(platform::WindowFramework& framework, Runtime& runtime,
                                              AppContext const& context,
                                              std::function<bool()> confirm_restart) {
    if (is_development(context)) return nullptr;
    auto const executable = running_executable();
    auto const root = install_root_of(executable);
    if (!root) {
        log_line(fmt::format("[update] {} is not an installed copy (…/versions/<version>/), so updates are off",
                             executable.string()));
        return nullptr;
    }
    auto loop_box = std::make_shared<std::weak_ptr<UpdateLoop>>();
    Updater::Hooks hooks{
        .publish =
            [&framework](std::optional<UpdateNotice> const& notice) {
                auto payload = update_notice_json(notice);
                framework.post([&framework, payload = std::move(payload)] {
                    framework.emit_all(std::string(update_state_event), payload);
                });
            },
        .ask = main_thread_asker(framework, DialogParent::None),
        .confirm_restart = std::move(confirm_restart),
        .relaunch =
            [&framework, loop_box] {
                if (auto loop = loop_box->lock()) loop->request_relaunch();
                framework.post([&framework] { framework.exit(0); });
            },
    };
    auto updater = std::make_unique<Updater>(build_update_settings(context, *root), make_curl_client(),
                                             std::move(hooks));
    auto loop = std::make_shared<UpdateLoop>(std::move(updater), runtime_timers(runtime));
    *loop_box = loop;
    loop->start();
    return loop;
}

void finish_update_at_exit(std::shared_ptr<UpdateLoop> const& loop, std::vector<std::string> const& arguments,
                           std::string_view scheme) {
    if (!loop) return;
    loop->updater().finish_at_exit();
    if (!loop->relaunch_requested()) return;
    auto const executable = running_executable();
    auto const root = install_root_of(executable);
    if (!root) return;
    // The installed version is the one "current" now links to.
    std::vector<std::string> command{(*root / "current" / executable.filename()).string()};
    std::string const link_prefix = std::string(scheme) + ":";
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (!arguments[i].starts_with(link_prefix)) command.push_back(arguments[i]);
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(command.front().c_str(), argv.data());
    log_line("[update] could not restart into the update");
}

}  // namespace corvane::shell
