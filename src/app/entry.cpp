#include "app/entry.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/hook_mode.hpp"
#include "platform/log/log_lines.hpp"
#include "platform/process/guardian.hpp"
#include "platform/process/job.hpp"
#include "shell/deep_links.hpp"

namespace corvane::app {

namespace {

// Whether the environment names a job this program was started in (`started_inside_job`, read
// before the C library has set up `getenv`).
bool marked_inside_job(char** envp) {
    std::string_view const name = platform::job_marker_name;
    for (char** entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text = *entry;
        if (text.size() > name.size() + 1 && text.starts_with(name) && text[name.size()] == '=') return true;
    }
    return false;
}

// Runs before every shared library's initialiser, while the process surely has one thread: the
// guardian's signals are blocked, so that a thread a library starts before main inherits the block
// (see guardian.hpp), and the guardian is forked here, where the fork leaves the program no lock
// some other thread held. The same rules as in `run_entry`: no guardian for the hook mode, nor
// inside a job.
void prepare_before_any_thread(int argc, char** argv, char** envp) {
    platform::hold_guardian_signals();
    if (argc >= 2 && std::string_view(argv[1]) == side_chat_hook_flag) return;
    if (marked_inside_job(envp)) return;
    platform::fork_guardian_early();
}

}  // namespace

[[gnu::section(".preinit_array"), gnu::used]] void (*corvane_prepare_early)(int, char**, char**) =
    prepare_before_any_thread;

int run_entry(int argc, char** argv, EntryOptions const& options) {
    // The threads libraries started keep the block; this thread takes its own mask back.
    platform::release_guardian_signals();
    std::vector<std::string> const args(argv, argv + argc);
    // The hook mode is decided first: it starts nothing, no guardian, no thread, no window.
    if (run_side_chat_hook(args))
        return 0;

    // The guardian, forked before any thread, becomes this program's parent and ends every job's
    // member when the program ends; in the launched process this call runs the guardian and does
    // not return. A program started inside a job (by an agent) has one above it already, and a
    // guardian of its own there would only stand in that job's way.
    if (!platform::started_inside_job()) {
        if (auto started = platform::start_guardian(); !started)
            log_line(fmt::format("no guardian: {}", started.error().message()));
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
