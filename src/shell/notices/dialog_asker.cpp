/*
 * Wraps the framework's dialog call in a function that runs it on the main thread and returns the
 * label pressed.
 */
#include "shell/notices/dialog_asker.hpp"

#include "shell/windows.hpp"

namespace corvane::shell {

DialogAsker main_thread_asker(platform::WindowFramework& framework, DialogParent parent) {
    return [&framework, parent](platform::MessageDialog dialog) -> std::optional<std::string> {
        // The dialog can be captured by reference because this call waits. The outer optional is
        // empty when the task never ran, which value_or turns into no answer.
        return framework
            .on_main_and_wait<std::optional<std::string>>([&framework, parent, &dialog] {
                if (parent == DialogParent::MainWindow) dialog.parent = main_window(framework);
                return framework.dialogs().ask(dialog);
            })
            .value_or(std::nullopt);
    };
}

}  // namespace corvane::shell
