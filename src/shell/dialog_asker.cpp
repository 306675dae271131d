/*
 * Builds a callable that shows a native dialog on the main thread and returns the pressed label to
 * the calling thread.
 */
#include "shell/dialog_asker.hpp"

#include <future>
#include <memory>

#include "shell/windows.hpp"

namespace corvane::shell {

DialogAsker main_thread_asker(platform::WindowFramework& framework, std::thread::id main_thread, DialogParent parent) {
    return [&framework, main_thread, parent](platform::MessageDialog dialog) -> std::optional<std::string> {
        auto show = [&framework, parent](platform::MessageDialog d) {
            if (parent == DialogParent::MainWindow) d.parent = main_window(framework);
            return framework.dialogs().ask(d);
        };
        // Posting from the main thread and then waiting would block the very loop that has to run
        // the dialog.
        if (std::this_thread::get_id() == main_thread) return show(std::move(dialog));
        // std::promise cannot be copied; sharing it keeps the posted callable copyable.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = promise->get_future();
        framework.post([promise, show, dialog = std::move(dialog)]() mutable { promise->set_value(show(std::move(dialog))); });
        return answer.get();
    };
}

}  // namespace corvane::shell
