#pragma once
// Answers to requests the supervisor sent an agent without waiting for them — a message sent
// during a turn, an interruption, remote control switched on or off — and the timer that settles
// a remote-control request nobody answered. The dispatch hands each one here under the lock and
// counts the session as changed afterwards.

#include "supervisor/inbox.hpp"

namespace corvane {

class Supervisor;
struct SupervisorState;
struct SessionSlot;

void handle_steer_reply(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot,
                        InboxMessage::SteerReply reply);
// The reply to a steer whose process is gone (its end, a let-go or a restart came first): unless
// that process took the message, it waits again, for the next process or the next turn.
void handle_stale_steer_reply(SessionSlot& slot, InboxMessage::SteerReply reply);
void handle_interrupt_reply(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot,
                            InboxMessage::InterruptReply const& reply);
void handle_remote_control_answer(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot,
                                  InboxMessage::RemoteControlAnswer const& answer);
void handle_remote_control_unanswered(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot,
                                      InboxMessage::RemoteControlUnanswered const& unanswered);

}  // namespace corvane
