#include "shell/periphery.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/window/framework.hpp"
#include "platform/window/reply.hpp"
#include "shell/notices/quit_confirmation.hpp"
#include "util/log_lines.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

std::expected<std::unique_ptr<Periphery>, LaunchEnded> claim_instance(AppContext const& context,
                                                                      std::string const& scheme,
                                                                      std::vector<std::string> const& arguments) {
    auto periphery = std::make_unique<Periphery>(scheme);
    // One instance per user and data folder: two runs with their own data folders (as tests with
    // their own HOME) do not meet, two that would share one do.
    std::string key = context.identifier;
    if (auto data = platform::default_app_data_dir(context.identifier)) {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, stable across builds
        for (unsigned char const c : data->string()) hash = (hash ^ c) * 1099511628211ull;
        key += fmt::format("-{:016x}", hash);
    }
    // A launch runs only as the instance, holding its lock: one that could not tell whether
    // another instance runs on this data folder ends rather than make two.
    auto folder = platform::SingleInstance::default_folder(key);
    if (!folder) {
        log_line(fmt::format("[single-instance] no private folder: {}", folder.error().message));
        return std::unexpected(LaunchEnded{1});
    }
    std::error_code error;
    auto const cwd = fs::current_path(error);
    auto claim = platform::SingleInstance::claim(*folder, {arguments, error ? std::string() : cwd.string()});
    if (!claim) {
        log_line(fmt::format("[single-instance] {}", claim.error().message));
        return std::unexpected(LaunchEnded{1});
    }
    if (claim->handed_over()) return std::unexpected(LaunchEnded{0});
    if (claim->socket_error)
        log_line(fmt::format("[single-instance] later launches cannot reach this instance: {}",
                             claim->socket_error->message));
    periphery->instance = std::move(claim->primary);
    return periphery;
}

void register_periphery(platform::WindowFramework& framework, Periphery& periphery) {
    register_shell_schemes(framework, periphery.scheme_pool, *periphery.views);
}

std::function<bool(platform::Window&, platform::WindowEventKind)> periphery_window_hook(
    platform::WindowFramework& framework, Periphery& periphery) {
    return [&framework, &periphery](platform::Window&, platform::WindowEventKind kind) {
        if (kind != platform::WindowEventKind::CloseRequested) return false;
        // The dialog blocks its thread: ask off the main thread, exit from the main thread.
        // The thread is the periphery's own and joined before the framework goes (finish_periphery).
        // No thread for the question: the window stays open, as if the person cancelled.
        auto ask = main_thread_asker(framework, DialogParent::MainWindow);
        (void)periphery.quit_question.start([&framework, &periphery, ask](std::stop_token) {
            if (confirm_quit(ask, periphery.supervisor, QuitKind::Quit))
                framework.post([&framework] { framework.exit(0); });
        });
        return true;
    };
}

void finish_periphery(Periphery& periphery) { periphery.quit_question.close(); }

void setup_periphery(platform::WindowFramework& framework, Periphery& periphery, SetupCapture const& capture,
                     AppContext const& /*context*/) {
    // New links reach the windows on the main thread.
    Url const site = capture.site_url;
    std::string const scheme = capture.scheme_name;
    periphery.links.listen([&framework, site, scheme](std::string const& payload) {
        framework.post([&framework, site, scheme, payload] { follow_sign_in_link(framework, payload, scheme, site); });
    });

    if (periphery.instance) {
        periphery.instance->listen([&framework, &periphery, scheme](platform::Launch launch) {
            framework.post([&framework, &periphery, scheme, arguments = std::move(launch.arguments)] {
                on_second_launch(framework, &periphery.links, scheme, arguments);
            });
        });
    }
}

}  // namespace corvane::shell
