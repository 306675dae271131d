// The program's entry: the side-chat hook mode, or the desktop application.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/hook_mode.hpp"
#include "platform/gtk/gtk_framework.hpp"
#include "platform/process/guardian.hpp"
#include "shell/setup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> const args(argv, argv + argc);
    // The hook mode is decided first: it starts nothing, no guardian, no thread, no window.
    if (corvane::app::run_side_chat_hook(args))
        return 0;

    // Before any thread: the guardian ends every child process group when the program ends.
    if (auto started = corvane::platform::start_guardian(); !started)
        fmt::print(stderr, "no guardian: {}\n", started.error().message());

    return corvane::shell::run_app([](corvane::shell::AppContext const& context) {
        auto framework = corvane::platform::gtk::create_framework(context.identifier);
        if (!framework) {
            fmt::print(stderr, "corvane: {}\n", framework.error().message);
            std::exit(1);
        }
        return std::move(*framework);
    }, args);
}
