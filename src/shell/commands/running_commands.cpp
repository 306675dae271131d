/*
 * Registers five commands of one shape: read the session id and one item id, then run a given
 * function on them. A template builds the handler, so a command is just a name, an argument key
 * and a function.
 */
#include "shell/commands/running_commands.hpp"

#include <string>
#include <utility>

#include "conversation/running_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

namespace {

// The commands of this group all take the session and one id of it, and hand both to their work.
template <typename Work>
void add_session_item_command(Dispatcher& dispatcher, std::shared_ptr<Supervisor> const& supervisor,
                              std::string const& name, char const* item_key, Work work) {
    // The key is captured as a bare pointer and read at each call, so it must outlive the handler;
    // the string literals passed below do.
    dispatcher.add(name, Runs::OnPool, [supervisor, item_key, work](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto item = TRY(call.text(item_key));
        return answer_of(work(*supervisor, session_id, item));
    });
}

}  // namespace

void register_running_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    // For example, this call makes a handler that reads sessionId and callId and runs
    // background_call with both.
    add_session_item_command(dispatcher, supervisor, "sessions_background_call", "callId", background_call);
    add_session_item_command(dispatcher, supervisor, "sessions_running_output", "commandId", running_output);
    add_session_item_command(dispatcher, supervisor, "sessions_call_detail", "callId", call_detail);
    add_session_item_command(dispatcher, supervisor, "sessions_command_output", "entryId", command_output);
    add_session_item_command(dispatcher, supervisor, "sessions_stop_command", "commandId", stop_command);
}

}  // namespace corvane::shell
