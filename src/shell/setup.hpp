#pragma once
// Start-up: the application's run and its setup step.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/framework.hpp"
#include "shell/context.hpp"
#include "shell/setup_capture.hpp"
#include "shell/notices/notices.hpp"
#include "shell/notices/shell_supervisor.hpp"
#include "shell/start.hpp"
#include "shell/windows.hpp"

namespace corvane::shell {

// The shell's shared state, made by setup and kept for the run.
struct ShellState {
    std::optional<std::filesystem::path> data_dir;
    std::optional<ShellSettings> settings;
    WindowRecords window_records;
    // Given to every window's settings (the periphery sets it before setup).
    std::function<bool(platform::Window&, platform::WindowEventKind)> window_event_hook;
    // The session supervisor as the shell sees it; none while there is no supervisor.
    ShellSupervisor* supervisor = nullptr;
    // Starts the session supervisor over the data folder and the site address (its text), and
    // gives the shell's view of it. Filled by the run; left empty, setup starts none.
    std::function<ShellSupervisor*(std::filesystem::path const& data_folder, std::string const& site)>
        start_supervisor;
    // The links of the deep-link scheme this process was started with.
    std::vector<std::string> launch_links;
    // Filled by setup once the windows are open; shared with the commands and the hooks.
    std::shared_ptr<NoticeSlot> notices = std::make_shared<NoticeSlot>();
    // Undoes the worktree adds a run killed outright left begun (none: there were none); joined
    // when the state goes, after the quit, whose stop ends its git runs (the rest goes on in a
    // process of its own).
    std::jthread worktree_undo;
};

// Registers the shell's schemes, grants and handlers with the framework.
void register_shell(platform::WindowFramework& framework, AppContext const& context, SetupCapture const& capture);

// Why setup ended; the run then stops with `stop_line()`.
struct SetupError {
    enum class Kind : std::uint8_t { NoDataFolder, WindowNotCreated, InvalidStartAddress, NoNoticeThread, Menu };
    Kind kind;
    std::string message;  // the system's, the framework's or the parser's text

    // "Failed to setup app: {}" with the message; a window's start address that does not parse
    // and a notice worker that cannot start stop with their own line.
    [[nodiscard]] std::string stop_line() const;
};

// The setup step: data folder, settings, window restore, opening the windows, the notices.
[[nodiscard]] std::expected<void, SetupError> setup_app(platform::WindowFramework& framework, ShellState& state,
                                                        SetupCapture const& capture, AppContext const& context);

class CommandLayer;

// Every page load of every window: the window's project for the notices, and on "started" the
// window must ask again for the short form of appended text.
void on_page_load(NoticeSlot const& notices, CommandLayer* commands, std::string const& label,
                  std::string const& address, platform::LoadStage stage);

// Makes the window framework; the error is the framework's text (as "no display"), which the
// run writes as "corvane: {}" before it ends with `no_framework_exit_code`.
using FrameworkFactory =
    std::function<std::expected<std::unique_ptr<platform::WindowFramework>, std::string>(AppContext const&)>;
inline constexpr int no_framework_exit_code = 1;

// What the executable hands the application's run.
struct RunOptions {
    ContextSettings context;  // generated when the executable was built
    // Stands in for the session supervisor (test builds): then no supervisor is started.
    ShellSupervisor* supervisor = nullptr;
};

// The application's run: context, flags, site address, framework, setup, event loop.
// Returns the exit code, also for the faults that cannot be carried on after (each writes its
// one line): the run alone ends the program, through its caller.
// `arguments` is the command line (the program's path first): a second launch hands it to the
// running instance and ends.
[[nodiscard]] int run_app(FrameworkFactory const& make_framework, std::vector<std::string> const& arguments,
                          RunOptions const& options);

} // namespace corvane::shell
