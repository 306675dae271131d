#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view side_chat_hook_flag = "--side-chat-hook";

// The side-chat hook mode: handles the run when the second argument is exactly
// "--side-chat-hook" (the third, when present, names the side chat). Returns whether it did.
// It starts nothing of the desktop application.
[[nodiscard]] bool run_side_chat_hook(std::vector<std::string> const& args);

} // namespace corvane::app
