/*
 * Registers the handlers that rewind a session, take back what was rewound, and interrupt its
 * agent. Optional flags count as false when the page leaves them out. Interrupt and cancel share
 * interrupt_session but pass it different flags and answer differently: one returns its result,
 * the other only null or the error.
 */
#include "shell/commands/rewind_commands.hpp"

#include <string>
#include <utility>

#include "conversation/interrupts.hpp"
#include "conversation/rewinds.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "util/try.hpp"

namespace corvane::shell {

void register_rewind_commands(Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
    dispatcher.add("sessions_take_rewound", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto handed_back_only = TRY(call.optional_flag("handedBackOnly"));
        // Without handedBackOnly the value is false, so a call that names just the session is
        // complete.
        return answer_of(take_rewound(*supervisor, session_id, handed_back_only.value_or(false)));
    });
    dispatcher.add("sessions_rewind", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto entry_id = TRY(call.text("entryId"));
        // The scope is parsed before rewind_session runs, so an unreadable one rewinds nothing.
        auto what = TRY(call.arg_with<RewindWhat>(read_rewind_what_arg, "what"));
        return answer_of(rewind_session(*supervisor, session_id, entry_id, what, false));
    });
    dispatcher.add("sessions_rewind_files", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto entry_id = TRY(call.text("entryId"));
        return answer_of(rewind_files(*supervisor, session_id, entry_id));
    });
    dispatcher.add("sessions_interrupt", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto take_back = TRY(call.optional_flag("takeBack"));
        // The fixed true sets this command apart from sessions_cancel, which passes false there;
        // only takeBack is left to the page.
        return answer_of(interrupt_session(*supervisor, session_id, true, take_back.value_or(false)));
    });
    dispatcher.add("sessions_cancel", Runs::OnPool, [supervisor](CommandContext const& call) -> Answer {
        auto session_id = TRY(call.text("sessionId"));
        auto stopped = interrupt_session(*supervisor, session_id, false, false);
        // The result's value is dropped, but its error is not: a failed stop still reaches the
        // page as a rejection.
        if (!stopped) return std::unexpected(reject(stopped.error()));
        return answer_null();
    });
}

}  // namespace corvane::shell
