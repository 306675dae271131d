#include "conversation/interrupts.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acp/methods.hpp"
#include "conversation/rewinds.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"
#include "util/try.hpp"

namespace corvane {

namespace {

[[nodiscard]] std::optional<std::string> const& asker_of(PendingRequest const& ask) {
    return std::visit([](auto const& request) -> std::optional<std::string> const& { return request.subagent_id; },
                      static_cast<PendingRequest::variant const&>(ask));
}

// Stops the main agent's turn in place and leaves its teammates running. False when the process
// cannot be reached this way (no connection, inbox, conversation or steering): nothing was sent.
bool stop_main_agent(Supervisor& supervisor, SessionSlot& slot) {
    if (slot.runner == nullptr || !slot.inbox || !slot.acp_id || !slot.steering_key) return false;
    LiveSession& live = slot.live;
    auto const teammates = running_background_subagents(live.session.subagents);
    std::vector<PendingRequest> const asks = live.session.pending;
    for (auto const& ask : asks) {
        auto const& asker = asker_of(ask);
        if (asker && std::ranges::find(teammates, *asker) != teammates.end()) continue;
        if (auto const id = slot.ask_ids.find(ask.request_id()); id != slot.ask_ids.end()) {
            acp::Json const agent_id = std::move(id->second);
            slot.ask_ids.erase(id);
            (void)slot.runner->respond(agent_id, cancel_answer(ask));  // a failed write: the output is ending
        }
        AnswerResponse response = std::holds_alternative<PendingRequest::Question>(ask)
                                      ? AnswerResponse(QuestionAnswer{QuestionAnswer::Cancel{}})
                                      : AnswerResponse(PermissionOutcome{PermissionOutcome::Cancelled{}});
        (void)answer_pending_request(live, ask.request_id(), std::move(response));
    }
    for (auto const& task : interrupt_targets(live))
        slot.runner->send_request(acp::method::corvane_stop_task, acp::Json{{"sessionId", *slot.acp_id}, {"taskId", task}},
                                  acp::discard_reply());
    acp::Json params{
        {"_meta", {{"steering", {{"idleBehavior", *slot.steering_key}, {"priority", "now"}}}}},
        {"prompt",
         acp::Json::array({{{"type", "text"}, {"text", interrupt_marker_text}},
                           {{"type", "text"}, {"text", interrupt_instruction_text}}})},
        {"sessionId", *slot.acp_id},
    };
    auto reply = slot.runner->request(acp::method::session_steering, std::move(params));
    live.stand_down_token = live.stand_down_token.value_or(0) + 1;
    live.session.standing_down = true;
    live.tasks_to_stop.clear();
    live.dirty = true;
    refresh_status(live);
    // A waiter that cannot start has posted the stopped process's reply already.
    (void)start_reply_waiter(supervisor.threads(), std::move(reply), *slot.inbox, slot.runner_generation,
                             InboxKind::InterruptReply);
    return true;
}

}  // namespace

void drop_waiting_messages(SessionSlot& slot) {
    auto const messages = std::exchange(slot.queued_messages, {});
    if (messages.empty()) return;
    drop_queued_messages(slot.live, collect_message_ids(messages));
    slot.live.dirty = true;
}

std::expected<bool, CommandError> interrupt_session(Supervisor& supervisor, std::string const& session_id,
                                                    bool interrupt, bool take_back) {
    auto state = supervisor.lock();
    SessionSlot& slot = *TRY(find_session(*state, session_id));
    LiveSession& live = slot.live;

    bool stopped = false;
    if (slot.messages_wait_for_process && live.turns_in_flight == 0) {
        // The process is being started or brought back only for the waiting messages: they go, and
        // the start goes on (the session stays marked starting, so a later message waits for it).
        drop_waiting_messages(slot);
        finish_turn(live, StopReason::Cancelled, std::nullopt, std::nullopt);
        slot.messages_wait_for_process = false;
        stopped = true;
    } else {
        auto const kind = busy_kind(live);
        if (!kind) return false;
        if (interrupt) {
            if (*kind == InterruptScope::Turn) {
                if (take_back) live.turn_message_follows = live.turn_message_id;
                cancel_turn(slot);
                stopped = true;
            } else if (*kind == InterruptScope::Main) {
                // Without a way to stop the main agent alone nothing stopped: the page can cancel.
                stopped = stop_main_agent(supervisor, slot);
            }
        } else if (*kind == InterruptScope::Main) {
            drop_waiting_messages(slot);
            if (!stop_main_agent(supervisor, slot)) cancel_turn(slot);
            stopped = true;
        } else {
            drop_waiting_messages(slot);
            cancel_turn(slot);
            stopped = true;
        }
    }
    if (!stopped) return false;
    live.dirty = true;
    supervisor.session_changed(*state, slot);
    supervisor.publish_sessions(*state, session_id);
    return true;
}

void take_back_interrupted(Supervisor& supervisor, std::string const& session_id,
                           std::string const& entry_id) {
    auto rewound = rewind_session(supervisor, session_id, entry_id, RewindWhat::Conversation, true);
    if (rewound) return;
    log_line(fmt::format("corvane sessions: {}: the message Esc stopped stays in the conversation: {}", session_id,
                         quote_outside(rewound.error().message)));
}

void install_take_back_hook(Supervisor& supervisor) {
    // The thread is the supervisor's own, joined before the supervisor goes.
    supervisor.install_dispatch_hooks([&supervisor](DispatchHooks& hooks) {
        hooks.rewind_empty_turn = [&supervisor](std::string const& session_id, std::string const& entry_id) {
            bool const started = supervisor.start_owned_thread([&supervisor, session_id, entry_id](std::stop_token) {
                take_back_interrupted(supervisor, session_id, entry_id);
            });
            if (started) return;
            // Nothing takes the message back: the mark must not hold the session for good.
            auto state = supervisor.lock();
            if (SessionSlot* slot = find_slot(*state, session_id)) {
                slot->rewinding = false;
                supervisor.session_changed(*state, *slot);
            }
        };
    });
}

}  // namespace corvane
