/*
 * Accepts an agent's steer and interrupt replies and the outcomes of remote-control requests
 * without acting on them: the four handlers have empty bodies, so the slot and the supervisor's
 * state stay unchanged.
 */
#include "supervisor/background_replies.hpp"

#include "supervisor/supervisor.hpp"

namespace corvane {

void handle_steer_reply(Supervisor&, SupervisorState&, SessionSlot&, InboxMessage::SteerReply) {}
void handle_interrupt_reply(Supervisor&, SupervisorState&, SessionSlot&, InboxMessage::InterruptReply const&) {}
void handle_remote_control_answer(Supervisor&, SupervisorState&, SessionSlot&,
                                  InboxMessage::RemoteControlAnswer const&) {}
void handle_remote_control_unanswered(Supervisor&, SupervisorState&, SessionSlot&,
                                      InboxMessage::RemoteControlUnanswered const&) {}

}  // namespace corvane
