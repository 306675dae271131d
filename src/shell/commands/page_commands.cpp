/*
 * Gathers the page's command groups behind one call by passing the same dispatcher and supervisor
 * to each group's register function. Two groups also receive the window framework, and the side
 * chat group is added only when its store exists.
 */
#include "shell/commands/page_commands.hpp"

#include "shell/commands/account_commands.hpp"
#include "shell/commands/change_commands.hpp"
#include "shell/commands/choice_commands.hpp"
#include "shell/commands/listener_commands.hpp"
#include "shell/commands/conversation_commands.hpp"
#include "shell/commands/project_commands.hpp"
#include "shell/commands/readiness_commands.hpp"
#include "shell/commands/remote_commands.hpp"
#include "shell/commands/rewind_commands.hpp"
#include "shell/commands/running_commands.hpp"
#include "shell/commands/session_commands.hpp"
#include "shell/commands/show_me_commands.hpp"
#include "shell/commands/side_chat_commands.hpp"
#include "shell/commands/dispatcher.hpp"

namespace corvane::shell {

// The supervisor pointer comes by reference and is passed on unmoved, because each following group
// needs it too.
void register_page_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor,
                            platform::WindowFramework& framework, std::shared_ptr<SideChats> const& side_chats) {
    register_session_commands(dispatcher, supervisor);
    register_readiness_commands(dispatcher, supervisor);
    register_choice_commands(dispatcher, supervisor);
    register_project_commands(dispatcher, supervisor);
    // The framework travels as a plain reference, without ownership, so it has to outlive the
    // handlers that keep it, as those of the show-me group do.
    register_account_commands(dispatcher, supervisor, framework);
    register_listener_commands(dispatcher, supervisor);
    register_remote_commands(dispatcher, supervisor);
    register_show_me_commands(dispatcher, supervisor, framework);
    register_change_commands(dispatcher, supervisor);
    register_conversation_commands(dispatcher, supervisor);
    register_rewind_commands(dispatcher, supervisor);
    register_running_commands(dispatcher, supervisor);
    // With a null side_chats the group is left out entirely, so its handlers need not cover a
    // missing store; the groups above are registered either way.
    if (side_chats) register_side_chat_commands(dispatcher, supervisor, side_chats);
}

}  // namespace corvane::shell
