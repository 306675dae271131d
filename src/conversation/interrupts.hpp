#pragma once
// Stopping what a session's agent does: the page's Esc (`interrupt`, which keeps the messages that
// wait) and its cancel (which drops them), and taking the message Esc stopped back out of the
// conversation once its turn has ended.
//
//   bool const stopped = TRY(interrupt_session(supervisor, "s-1", true, false));
//   install_take_back_hook(supervisor);   // once, before any session runs
//
// Everything but the take-back runs under the supervisor's lock and never waits for the agent:
// requests go on the connection's queue, and the interrupt's reply is awaited on a thread.

#include <expected>
#include <string>

#include "model/commands.hpp"

namespace corvane {

class Supervisor;
struct SessionSlot;

// The text the agent is stopped with when its teammates are to keep running.
inline constexpr std::string_view interrupt_marker_text = "[corvane: interrupt]";
inline constexpr std::string_view interrupt_instruction_text =
    "The person interrupted you. Do nothing more this turn: run no tool and start nothing new. Leave your "
    "teammates (the subagents you sent to the background) running, and do not message them. Reply with one line "
    "saying where you were, without a result:, needs input: or failed: line.";

// `interrupt` true: the page's Esc; false: its cancel. True when something was stopped; false
// when nothing ran that this stop ends, and then nothing changed.
[[nodiscard]] std::expected<bool, CommandError> interrupt_session(Supervisor& supervisor,
                                                                  std::string const& session_id, bool interrupt,
                                                                  bool take_back);

// Empties the session's waiting messages and takes their entries out of the transcript.
void drop_waiting_messages(SessionSlot& slot);

// The body of the take-back thread: the conversation goes back to before `entry_id`, the message
// kept for the page as handed back. A failure only writes a line on standard error.
void take_back_interrupted(Supervisor& supervisor, std::string const& session_id,
                           std::string const& entry_id);

// Makes the runner-message dispatch take the stopped turn's message back on a thread of the
// supervisor's own (the mark it set is cleared when no thread starts).
void install_take_back_hook(Supervisor& supervisor);

}  // namespace corvane
