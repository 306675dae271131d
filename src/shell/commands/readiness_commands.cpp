/*
 * Registers the single command that reports the runner state for the window that asked.
 */
#include "shell/commands/readiness_commands.hpp"

#include <string>
#include <utility>

#include "supervisor/readiness/readiness.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane::shell {

void register_readiness_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    // The pointer is moved into the handler because this is its last use here.
    dispatcher.add("sessions_runner", Runs::OnPool, [supervisor = std::move(supervisor)](CommandContext const& call) {
        return answer_value(runner_state(*supervisor, std::string(call.window())));
    });
}

}  // namespace corvane::shell
