#include "shell/commands/page_commands.hpp"

#include "shell/commands/account_commands.hpp"
#include "shell/commands/choice_commands.hpp"
#include "shell/commands/conversation_commands.hpp"
#include "shell/commands/project_commands.hpp"
#include "shell/commands/readiness_commands.hpp"
#include "shell/commands/session_commands.hpp"
#include "shell/dispatcher.hpp"

namespace corvane::shell {

void register_page_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor,
                            platform::WindowFramework& framework, std::shared_ptr<SideChats> const& side_chats) {
    (void)side_chats;  // for the side chats' commands
    register_session_commands(dispatcher, supervisor);
    register_readiness_commands(dispatcher, supervisor);
    register_choice_commands(dispatcher, supervisor);
    register_project_commands(dispatcher, supervisor);
    register_account_commands(dispatcher, supervisor, framework);
    register_conversation_commands(dispatcher, supervisor);
}

}  // namespace corvane::shell
