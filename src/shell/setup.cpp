#include "shell/setup.hpp"

#include <fmt/format.h>

#include "conversation/interrupts.hpp"
#include "git/git_runner.hpp"
#include "git/worktrees.hpp"
#include "platform/window/uri_scheme.hpp"
#include "shell/commands/page_commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/notices/dialog_asker.hpp"
#include "shell/forwarding_host.hpp"
#include "shell/host_services.hpp"
#include "shell/menus.hpp"
#include "shell/periphery.hpp"
#include "shell/stop.hpp"
#include "shell/notices/quit_confirmation.hpp"
#include "shell/notices/supervisor_view.hpp"
#include "shell/update_loop.hpp"
#include "side_chat/side_chat_registry.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/readiness/window_readiness.hpp"
#include "util/log_lines.hpp"

namespace corvane::shell {

void register_shell(platform::WindowFramework& framework, AppContext const& context, SetupCapture const& capture) {
    framework.set_command_acl(platform::CommandAcl(context.grants(capture.site_url.origin())));
    framework.register_uri_scheme(std::string(platform::app_asset_scheme), [context](std::string const& address) {
        platform::SchemeResponse response;
        auto url = Url::parse(address);
        if (url && is_local_page(*url, platform::app_asset_scheme)) {
            if (auto asset = context.asset(url->pathname())) {
                response.content_type = "text/html";
                response.body = std::string(*asset);
                return response;
            }
        }
        response.status = 404;
        response.content_type = "text/plain";
        response.body = "not found";
        return response;
    });
}

namespace {

// What a run killed in the middle of a session's worktree add left in the person's repository
// goes before any session starts, on a thread of its own; the notes are read here, so that the
// adds of this run, which note theirs in the same folder, are never taken for them.
std::jthread undo_left_worktree_adds(std::filesystem::path const& notes) {
    auto left = pending_worktree_adds(notes);
    note_worktree_adds_in(notes);
    if (left.empty()) return {};
    try {
        return std::jthread([left = std::move(left)]() mutable {
            undo_pending_worktree_adds(std::move(left), platform::current_environment());
        });
    } catch (std::system_error const&) {
        log_line("corvane sessions: what a cut-short worktree add left stays for the next start: no thread could start");
        return {};
    }
}

}  // namespace

std::string SetupError::stop_line() const {
    if (kind == Kind::InvalidStartAddress || kind == Kind::NoNoticeThread)
        return message;
    return fmt::format("Failed to setup app: {}", message);
}

std::expected<void, SetupError> setup_app(platform::WindowFramework& framework, ShellState& state,
                                          SetupCapture const& capture, AppContext const& context) {
    // Data folder.
    auto data_dir = framework.app_data_dir();
    if (!data_dir)
        return std::unexpected(SetupError{SetupError::Kind::NoDataFolder, data_dir.error().message});
    state.data_dir = *data_dir;
    state.worktree_undo = undo_left_worktree_adds(*data_dir / worktree_notes_folder);

    // The session supervisor behind the windows: the notices below start from its sessions.
    if (state.start_supervisor) state.supervisor = state.start_supervisor(*data_dir, capture.site_text);

    // Settings.
    state.settings = ShellSettings{capture.site_text, capture.site_url, context.version, capture.scheme_name,
                                   capture.development};
    state.settings->window_event_hook = state.window_event_hook;

    // Window records: `windows.json` is read, never written.
    std::optional<std::string> text;
    if (auto path = app_file_path(framework, windows_file))
        text = read_utf8_file(*path);
    WindowRecord const main_record = windows_to_open(restore_window_records(text));
    state.window_records.set({main_record});

    // A sign-in link this launch carried: its window opens directly at the return address. The
    // target is the window its state names, else the first window to open.
    auto const records = state.window_records.copy();
    std::optional<Url> sign_in_return;
    std::size_t sign_in_window = 0;
    for (auto const& link : state.launch_links) {
        auto parsed = Url::parse(link);
        if (!parsed) continue;
        sign_in_return = sign_in_return_url(*parsed, capture.scheme_name, capture.site_url);
        if (!sign_in_return) continue;
        if (auto label = window_label_from_state(*parsed)) {
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (records[i].label == *label) {
                    sign_in_window = i;
                    break;
                }
            }
        }
        break;
    }

    // Open the windows.
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto const& record = records[i];
        std::string address;
        if (sign_in_return && i == sign_in_window) {
            address = sign_in_return->href();
        } else {
            auto target = start_url(framework, state.window_records, capture.site_text, record.label);
            if (!target)
                return std::unexpected(SetupError{SetupError::Kind::InvalidStartAddress, target.error().message()});
            address = target->href();
        }
        auto window = create_shell_window(framework, *state.settings, record, address);
        if (!window)
            return std::unexpected(SetupError{SetupError::Kind::WindowNotCreated, window.error().message});
    }

    // Notices: from the sessions that wait, with the window that has the focus now. While the
    // supervisor still restores its sessions, they are asked on the notices' own thread, so that
    // the windows' pages load meanwhile.
    bool const ask_later = state.supervisor != nullptr && state.supervisor->restoring();
    std::vector<std::pair<std::string, std::string>> waiting;
    if (state.supervisor != nullptr && !ask_later)
        waiting = state.supervisor->waiting_sessions();
    std::optional<std::string> focused;
    for (platform::Window* window : framework.windows()) {
        if (auto has_focus = window->is_focused(); has_focus && *has_focus) {
            focused = window->label();
            break;
        }
    }
    auto notices = ask_later ? start_notices_asking(framework, state.supervisor, focused)
                             : start_notices(framework, state.supervisor, waiting, focused);
    if (!notices)
        return std::unexpected(SetupError{SetupError::Kind::NoNoticeThread, std::string(notices.error().message())});
    state.notices->set(std::move(*notices));
    return {};
}

void on_page_load(NoticeSlot const& notices, CommandLayer* commands, std::string const& label,
                  std::string const& address, platform::LoadStage stage) {
    if (auto service = notices.get())
        note_window_project(service->notices().window_projects(), label, address);
    if (stage == platform::LoadStage::Started && commands != nullptr)
        commands->page_started(label);
}

int run_app(FrameworkFactory const& make_framework, std::vector<std::string> const& arguments,
            RunOptions const& options) {
    auto made = make_context(options.context);
    if (!made)
        return stopped(made.error().message());
    AppContext const& context = *made;
    bool const development = is_development(context);
    std::string const scheme = scheme_name(development);
    auto site = site_address(development, corvane_url_from_environment());
    if (!site)
        return stopped(site.error().message());

    SetupCapture const capture{site->text, site->url, scheme, development};
    // A second launch hands its command line to the running instance and ends here.
    auto periphery = claim_instance(context, scheme, arguments);
    if (!periphery)
        return periphery.error().exit_code;
    (**periphery).supervisor = options.supervisor;
    auto made_framework = make_framework(context);
    if (!made_framework) {
        log_line(fmt::format("corvane: {}", made_framework.error()));
        return no_framework_exit_code;
    }
    std::unique_ptr<platform::WindowFramework> const framework = std::move(*made_framework);
    if (!framework)
        return stopped("error while running the corvane desktop shell");
    register_shell(*framework, context, capture);
    register_periphery(*framework, **periphery);
    // The page's commands: the dispatcher with the shell's own commands, answered through the bridge.
    // The git and gh runs take the running supervisor's stop (below) until the run has ended and
    // the command pool with it; then no later run in this process inherits a stopped one.
    struct RunsStopScope {
        ~RunsStopScope() { stop_runs_with({}); }
    } const runs_stop_scope;
    CommandLayer commands(*framework);
    framework->set_page_load_handler(
        [notices = commands.notices(), &commands](platform::Window& window, std::string const& address,
                                                  platform::LoadStage stage) {
            on_page_load(*notices, &commands, window.label(), address, stage);
        });

    // The session supervisor and the shell's view of it live until the run returns: the notice
    // pump and the quit and restart confirmations call the view until then. Its host is cut off
    // from the windows at exit, since supervisor threads may outlive them.
    RunningSupervisor supervisor;
    std::unique_ptr<SupervisorView> supervisor_view;
    ForwardingHost* supervisor_host = nullptr;
    // Kept for the side chats' page commands.
    std::shared_ptr<SideChats> side_chats;

    ShellState state;
    state.notices = commands.notices();
    if (options.supervisor == nullptr) {
        state.start_supervisor = [&](std::filesystem::path const& data_folder,
                                     std::string const& site) -> ShellSupervisor* {
            supervisor_host = &lasting_forwarding_host(commands.host());
            supervisor = start_supervisor(StartOptions{.host = *supervisor_host,
                                                       .site = site,
                                                       .data_folder = data_folder,
                                                       .client_version = context.version,
                                                       .remote_control_prefix = CORVANE_REMOTE_CONTROL_PREFIX,
                                                       .restore_beside = true,
                                                       .restore_when_told = true,
                                                       .side_chats = [&](Supervisor& running) {
                                                           side_chats = SideChats::create(running);
                                                           return std::shared_ptr<SideChatLink>(side_chats);
                                                       },
                                                       .install_hooks = install_take_back_hook});
            // The page's session commands are registered here, on commands.dispatcher(), over
            // supervisor.supervisor: the one place where the session layers meet the page.
            register_page_commands(commands.dispatcher(), supervisor.supervisor, *framework, side_chats);
            // Quitting kills every git and gh run still going, the page's and the background's.
            stop_runs_with(supervisor.supervisor->stop_token());
            supervisor_view = std::make_unique<SupervisorView>(supervisor.supervisor);
            return supervisor_view.get();
        };
    }
    state.launch_links = (**periphery).links.launch_links(arguments);
    state.window_event_hook =
        notices_window_hook(state.notices, periphery_window_hook(*framework, **periphery));
    // Self-update (not in a development build, where the commands answer null).
    auto updates = start_update_loop(*framework, commands.runtime(), context,
                                     [&fw = *framework, &p = **periphery] {
                                         auto ask = main_thread_asker(fw, DialogParent::MainWindow);
                                         return confirm_quit(ask, p.supervisor, QuitKind::Restart);
                                     });
    add_update_commands(commands.dispatcher(), updates);
    state.window_event_hook = update_window_hook(updates, std::move(state.window_event_hook));
    // A window that is gone no longer holds an account; told on the command pool, never here.
    // Windows the framework destroys after the run (when the supervisor is gone) tell nothing.
    auto const running = std::make_shared<bool>(true);
    state.window_event_hook = [running, &supervisor, &runtime = commands.runtime(),
                               next = std::move(state.window_event_hook)](platform::Window& window,
                                                                          platform::WindowEventKind kind) {
        if (kind == platform::WindowEventKind::Destroyed && *running && supervisor.supervisor)
            runtime.spawn_blocking([weak = std::weak_ptr(supervisor.supervisor), label = window.label()] {
                if (auto const held = weak.lock()) window_account(*held, label, std::nullopt);
            });
        return next ? next(window, kind) : false;
    };
    // Why setup ended, when it did: the line the run stops with depends on the kind.
    std::optional<SetupError> setup_failure;
    auto ran = framework->run([&](platform::WindowFramework& fw) -> std::expected<void, std::string> {
        // The claim of the deep-link scheme comes first; its failure is a line, not the end.
        claim_scheme_links(context.identifier, scheme);
        // "Check for Updates…" runs a check whose outcome is shown. The entry exists only where
        // updates run: not in a development build, nor in a copy that is not an installation.
        // (The menu is set before the windows are made: they take it when they are created.)
        std::function<void()> check_for_updates;
        if (updates) check_for_updates = [updates] { updates->check_now(); };
        if (auto menus = install_menus(fw, MenuOptions{updates != nullptr, std::move(check_for_updates),
                                                       context.version});
            !menus)
            setup_failure = SetupError{SetupError::Kind::Menu, menus.error().message};
        state.supervisor = (**periphery).supervisor;
        if (!setup_failure) {
            auto set = setup_app(fw, state, capture, context);
            // The sessions are read once the windows are made: their start (the engine's
            // processes launched, the first page asked for) does not share the processor and
            // the memory map with the restore's readers.
            if (supervisor.restore_start) supervisor.restore_start->begin();
            (**periphery).supervisor = state.supervisor;
            if (!set)
                setup_failure = std::move(set.error());
        }
        if (setup_failure)
            return std::unexpected(setup_failure->message);
        setup_periphery(fw, **periphery, capture, context);
        return {};
    });
    // Exit (the windows left the screen as the loop ended): the notices stop first (their threads end here, while the framework still exists, and
    // call the supervisor no more), then the supervisor writes and stops every session, and its
    // host is cut off before the windows' side goes; no page load reaches the command layer once
    // it is gone.
    // A later launch is no longer handed to this run, whose windows are gone: it waits for the
    // instance's lock and starts anew once this run has ended.
    if ((**periphery).instance) (**periphery).instance->stop_listening();
    *running = false;
    state.notices->shut_down();
    if (supervisor.supervisor) shut_down(*supervisor.supervisor);
    if (supervisor_host != nullptr) supervisor_host->close();
    finish_periphery(**periphery);
    framework->set_page_load_handler({});
    finish_update_at_exit(updates, arguments, scheme);
    if (!ran)
        return stopped(setup_failure ? setup_failure->stop_line() : fmt::format("Failed to setup app: {}", ran.error()));
    return *ran;
}

} // namespace corvane::shell
