#pragma once
// Showing a native dialog from a worker thread: the parent window is chosen on the main thread,
// where the window list lives, just before the dialog shows; the caller waits for the answer.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/window/framework.hpp"

namespace corvane::shell {

// Shows the dialog and gives the label pressed; none when dismissed otherwise.
using DialogAsker = std::function<std::optional<std::string>(platform::MessageDialog)>;

enum class DialogParent { MainWindow, None };

// An asker for `framework` whose main thread is `main_thread`: called there, it asks at once;
// called elsewhere, it posts the dialog to the main thread and waits.
[[nodiscard]] DialogAsker main_thread_asker(platform::WindowFramework& framework, std::thread::id main_thread,
                                            DialogParent parent);

}  // namespace corvane::shell
