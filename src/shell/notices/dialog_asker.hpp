#pragma once
// Showing a native dialog from a worker thread: the parent window is chosen on the main thread,
// where the window list lives, just before the dialog shows; the caller waits for the answer.

#include <functional>
#include <optional>
#include <string>

#include "platform/window/framework.hpp"

namespace corvane::shell {

// Shows the dialog and gives the label pressed; none when dismissed otherwise.
using DialogAsker = std::function<std::optional<std::string>(platform::MessageDialog)>;

enum class DialogParent { MainWindow, None };

// An asker for `framework`: on its main thread it asks at once; elsewhere it hands the dialog to
// the main loop and waits. Once the loop has ended the dialog is not shown and the answer is none.
[[nodiscard]] DialogAsker main_thread_asker(platform::WindowFramework& framework, DialogParent parent);

}  // namespace corvane::shell
