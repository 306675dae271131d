#include "app/hook_mode.hpp"

namespace corvane::app {

bool run_side_chat_hook(std::vector<std::string> const& args) {
    if (args.size() < 2 || args[1] != "--side-chat-hook")
        return false;
    // The hook's work arrives with side chats; until then the mode answers nothing and ends.
    return true;
}

} // namespace corvane::app
