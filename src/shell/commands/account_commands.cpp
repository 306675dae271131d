/*
 * Answers page commands that tie a window to an account and connect agents to the service's MCP
 * server. Each handler copies the window's label, reads its arguments and passes them to a
 * function working on the supervisor; an argument that cannot be read ends the command before
 * anything is changed.
 */
#include "shell/commands/account_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "mcp/corvane_server_add.hpp"
#include "mcp/corvane_sign_in.hpp"
#include "mcp/project_corvane.hpp"
#include "platform/window/framework.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/readiness/window_readiness.hpp"
#include "util/try.hpp"

namespace corvane::shell {

namespace {

// "corvane", or "corvane — " and the account: its e-mail, and " in " its organisation's name.
std::string window_title(std::optional<WindowAccount> const& account) {
    if (!account) return "corvane";
    return "corvane — " + account_label(*account);
}

}  // namespace

void register_account_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor,
                               platform::WindowFramework& framework) {
    // The handler shares ownership of the supervisor but holds the framework by reference, so the
    // framework must outlive every call of this command.
    dispatcher.add("sessions_window_account", Runs::OnPool,
                   [supervisor, &framework](CommandContext const& call) -> Answer {
                       std::string label(call.window());
                       auto account = TRY(call.arg_with<std::optional<WindowAccount>>(read_window_account_arg, "account"));
                       // A window that is gone, or a loop that has ended, keeps no title: the
                       // account is recorded all the same.
                       (void)framework.on_main_and_wait<bool>([&framework, &label, title = window_title(account)] {
                           // The title text is built on the pool thread, before the job goes to
                           // the main thread. The framework and label can be captured by reference
                           // because this call waits for the job to finish.
                           auto* window = framework.window(label);
                           if (window == nullptr) return false;
                           window->set_title(title);
                           return true;
                       });
                       // Comes after the title because it moves the account away, and the title is
                       // built from it.
                       window_account(*supervisor, label, std::move(account));
                       return answer_null();
                   });
    dispatcher.add("sessions_project_corvane", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        std::string label(call.window());
        auto project_id = TRY(call.text("projectId"));
        auto agent = TRY(call.arg<AgentId>("agent"));
        return answer_value(project_corvane_status(*supervisor, project_id, agent, label));
    });
    dispatcher.add("sessions_add_corvane_server", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        std::string label(call.window());
        // A null project id is accepted here, unlike in the command above, which needs a text.
        auto project_id = TRY(call.arg<std::optional<std::string>>("projectId"));
        auto agent = TRY(call.arg<AgentId>("agent"));
        return answer_of(add_corvane_server(*supervisor, project_id, agent, label));
    });
    dispatcher.add("sessions_sign_in_corvane", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        std::string label(call.window());
        auto agent = TRY(call.arg<AgentId>("agent"));
        return answer_of(sign_in_corvane(*supervisor, agent, label));
    });
}

}  // namespace corvane::shell
