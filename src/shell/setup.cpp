#include "shell/setup.hpp"

#include <fmt/format.h>

#include "platform/window/uri_scheme.hpp"
#include "shell/host_services.hpp"
#include "shell/menus.hpp"
#include "shell/periphery.hpp"
#include "shell/stop.hpp"
#include "shell/update_loop.hpp"

namespace corvane::shell {

void register_shell(platform::WindowFramework& framework, AppContext const& context, SetupCapture const& capture) {
    framework.set_command_acl(platform::CommandAcl(context.grants(capture.site_url.origin())));
    framework.register_uri_scheme(std::string(platform::app_asset_scheme), [context](std::string const& address) {
        platform::SchemeResponse response;
        auto url = Url::parse(address);
        if (url && is_local_page(*url, platform::app_asset_scheme)) {
            if (auto asset = context.asset(url->path())) {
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

std::expected<void, std::string> setup_app(platform::WindowFramework& framework, ShellState& state,
                                           SetupCapture const& capture, AppContext const& context) {
    // Data folder.
    auto data_dir = framework.app_data_dir();
    if (!data_dir)
        return std::unexpected(data_dir.error().message);
    state.data_dir = *data_dir;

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

    // Open the windows.
    for (auto const& record : state.window_records.copy()) {
        auto target = start_url(framework, state.window_records, capture.site_text, record.label);
        if (!target)
            stop_program(target.error());
        auto window = create_shell_window(framework, *state.settings, record, target->text());
        if (!window)
            return std::unexpected(window.error().message);
    }
    return {};
}

int run_app(FrameworkFactory const& make_framework, std::vector<std::string> const& arguments) {
    AppContext const context = make_context();
    bool const development = is_development(context);
    std::string const scheme = scheme_name(development);
    auto site = site_address(development, corvane_url_from_environment());
    if (!site)
        stop_program(site.error());

    SetupCapture const capture{site->text, site->url, scheme, development};
    // A second launch hands its command line to the running instance and ends here.
    auto periphery = claim_instance(context, scheme, arguments);
    if (!periphery)
        return 0;
    auto framework = make_framework(context);
    if (!framework)
        stop_program("error while running the corvane desktop shell");
    register_shell(*framework, context, capture);
    register_periphery(*framework, **periphery);
    // The page's commands: the dispatcher with the shell's own commands, answered through the bridge.
    CommandLayer commands(*framework);

    ShellState state;
    state.window_event_hook = periphery_window_hook(*framework, **periphery);
    // Self-update (not in a development build, where the commands answer null).
    auto updates = start_update_loop(*framework, commands.runtime(), development, (**periphery).main_thread,
                                     [&fw = *framework, &p = **periphery] {
                                         auto ask = main_thread_asker(fw, p.main_thread, DialogParent::MainWindow);
                                         return confirm_quit(ask, p.supervisor, QuitKind::Restart);
                                     });
    add_update_commands(commands.dispatcher(), updates);
    state.window_event_hook = update_window_hook(updates, std::move(state.window_event_hook));
    auto ran = framework->run([&](platform::WindowFramework& fw) -> std::expected<void, std::string> {
        // "Check for Updates…" runs a check whose outcome is shown (none in a development build).
        std::function<void()> check_for_updates;
        if (updates) check_for_updates = [updates] { updates->check_now(); };
        install_menus(fw, MenuOptions{!development, std::move(check_for_updates)});
        if (auto set = setup_app(fw, state, capture, context); !set)
            return set;
        setup_periphery(fw, **periphery, capture, context, arguments);
        return {};
    });
    finish_update_at_exit(updates);
    if (!ran)
        stop_program(fmt::format("Failed to setup app: {}", ran.error()));
    return *ran;
}

} // namespace corvane::shell
