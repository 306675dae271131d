#pragma once

#include <string>
#include <vector>

namespace corvane::app {

// The side-chat hook mode: handles the run when the second argument is exactly
// "--side-chat-hook" (the third, when present, names the side chat). Returns whether it did.
// It starts nothing of the desktop application.
[[nodiscard]] bool run_side_chat_hook(std::vector<std::string> const& args);

} // namespace corvane::app
