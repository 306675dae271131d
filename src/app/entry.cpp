#include "app/entry.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/hook_mode.hpp"
#include "platform/process/guardian.hpp"

namespace corvane::app {

int run_entry(int argc, char** argv, EntryOptions const& options) {
    std::vector<std::string> const args(argv, argv + argc);
    // The hook mode is decided first: it starts nothing, no guardian, no thread, no window.
    if (run_side_chat_hook(args))
        return 0;

    // Before any thread: the guardian ends every child process group when the program ends.
    if (auto started = platform::start_guardian(); !started)
        fmt::print(stderr, "no guardian: {}\n", started.error().message());

    return shell::run_app(
        [&options](shell::AppContext const& context)
            -> std::expected<std::unique_ptr<platform::WindowFramework>, std::string> {
            auto framework = platform::gtk::create_framework(
                context.identifier, options.framework_options ? options.framework_options()
                                                              : platform::gtk::FrameworkOptions{});
            if (!framework)
                return std::unexpected(framework.error().message);
            return std::move(*framework);
        },
        args, options.run);
}

} // namespace corvane::app
