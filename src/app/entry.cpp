#include "app/entry.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/hook_mode.hpp"
#include "platform/process/guardian.hpp"
#include "platform/process/job.hpp"
#include "shell/deep_links.hpp"

namespace corvane::app {

namespace {

// Runs before every shared library's initialiser, so that a thread one of them starts before main
// inherits the guardian's signals blocked (see guardian.hpp).
void hold_signals_before_any_thread(int, char**, char**) { platform::hold_guardian_signals(); }

}  // namespace

[[gnu::section(".preinit_array"), gnu::used]] void (*corvane_hold_signals_early)(int, char**, char**) =
    hold_signals_before_any_thread;

int run_entry(int argc, char** argv, EntryOptions const& options) {
    // The threads libraries started keep the block; this thread takes its own mask back.
    platform::release_guardian_signals();
    std::vector<std::string> const args(argv, argv + argc);
    // The hook mode is decided first: it starts nothing, no guardian, no thread, no window.
    if (run_side_chat_hook(args))
        return 0;

    // Before any thread: the guardian becomes this program's parent and ends every job's member
    // when the program ends. A program started inside a job (by an agent) has one above it
    // already, and a guardian of its own there would only stand in that job's way.
    if (!platform::started_inside_job()) {
        if (auto started = platform::start_guardian(); !started)
            fmt::print(stderr, "no guardian: {}\n", started.error().message());
    }

    return shell::run_app(
        [&options](shell::AppContext const& context)
            -> std::expected<std::unique_ptr<platform::WindowFramework>, std::string> {
            auto framework_options =
                options.framework_options ? options.framework_options() : platform::gtk::FrameworkOptions{};
            if (framework_options.desktop_id.empty())
                framework_options.desktop_id = shell::desktop_file_name(context.identifier, context.deep_link_scheme);
            auto framework = platform::gtk::create_framework(context.identifier, std::move(framework_options));
            if (!framework)
                return std::unexpected(framework.error().message);
            return std::move(*framework);
        },
        args, options.run);
}

} // namespace corvane::app
