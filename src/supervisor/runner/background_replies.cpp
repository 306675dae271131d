#include "supervisor/runner/background_replies.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/members.hpp"
#include "supervisor/runner/remote_control.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

// The text at `_meta.corvane.uuid` of a result.
std::optional<std::string> corvane_uuid(acp::Json const& result) {
    auto const& uuid = json_read::at_path(result, {"_meta", "corvane", "uuid"});
    if (!uuid.is_string()) return std::nullopt;
    return uuid.get<std::string>();
}

bool outcome_is(acp::Json const& result, std::initializer_list<std::string_view> texts) {
    auto const outcome = json_read::string_at(result, "outcome");
    return outcome && std::ranges::find(texts, *outcome) != texts.end();
}

[[nodiscard]] bool steer_taken(InboxMessage::SteerReply const& reply) {
    // An error, the closed channel's included, is never taken, whatever its members say.
    return reply.reply && outcome_is(*reply.reply, {"injected", "startedNewTurn"});
}

// Not taken: the message waits again and goes out when the turn ends, in its place in the
// transcript: a message the person sent while the steer was on its way waits behind it. The walk
// goes back from the end only as far as the steered message, which was sent in this turn.
void wait_again(SessionSlot& slot, QueuedMessage message) {
    mark_message_queued(slot.live, message.entry_id);
    auto& queue = slot.queued_messages;
    auto const& entries = slot.live.entries;
    std::vector<bool> sent_after(queue.size(), false);
    bool found = false;
    for (std::size_t i = entries.size(); i-- > 0 && !found;) {
        std::string const& id = entries[i].id();
        if (id == message.entry_id) found = true;
        for (std::size_t q = 0; q < queue.size() && !found; ++q)
            if (queue[q].entry_id == id) sent_after[q] = true;
    }
    auto place = queue.end();
    if (found) {
        auto const first_after = std::ranges::find(sent_after, true);
        place = queue.begin() + (first_after - sent_after.begin());
    }
    queue.insert(place, std::move(message));
}

// The interruption is over without the agent taking it.
void end_standing_down(LiveSession& live) {
    if (!live.session.standing_down) return;
    live.session.standing_down = false;
    live.dirty = true;
    refresh_status(live);
}

template <typename State>
bool state_is(std::optional<RemoteControl> const& remote) {
    return remote && std::holds_alternative<State>(*remote);
}

// An explicit wish of the person is fulfilled: it becomes the agents' default, unless the agents
// record changed since the person asked.
void wish_fulfilled(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot, bool on) {
    RemoteAsker const asker = std::exchange(slot.remote_asker, RemoteAsker::None);
    if (asker == RemoteAsker::Person) supervisor.set_remote_control_default(state, on, slot.remote_revision);
}

}  // namespace

void handle_steer_reply(Supervisor&, SupervisorState&, SessionSlot& slot, InboxMessage::SteerReply reply) {
    if (steer_taken(reply)) {
        note_steer_taken(slot.live, reply.message.entry_id, corvane_uuid(*reply.reply));
        return;
    }
    wait_again(slot, std::move(reply.message));
}

void handle_stale_steer_reply(SessionSlot& slot, InboxMessage::SteerReply reply) {
    // Taken, it belongs to the conversation of the process that took it.
    if (steer_taken(reply)) return;
    // Gone from the transcript meanwhile (a rewind cut it off): nothing is left to send.
    if (!entry_index(slot.live.entries, reply.message.entry_id)) return;
    wait_again(slot, std::move(reply.message));
}

void handle_interrupt_reply(Supervisor& supervisor, SupervisorState&, SessionSlot& slot,
                            InboxMessage::InterruptReply const& reply) {
    LiveSession& live = slot.live;
    if (!reply.outcome) {
        end_standing_down(live);
        cancel_turn(slot);
        return;
    }
    if (!outcome_is(*reply.outcome, {"injected"})) {
        end_standing_down(live);
        return;
    }
    if (auto uuid = corvane_uuid(*reply.outcome)) note_injected_prompt_uuid(live, std::move(*uuid));
    if (auto const token = add_interrupted_entry(live); token && !start_wait_timer(supervisor.timers(), slot, *token)) {
        log_line(fmt::format("corvane sessions: {}: no timer for the stand-down wait", live.session.id));
        // Nothing else would end it: end it now, as the elapsed wait would have.
        end_wait_for(live, *token);
    }
}

void handle_remote_control_answer(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot,
                                  InboxMessage::RemoteControlAnswer const& answer) {
    LiveSession& live = slot.live;
    auto const outcome = read_remote_outcome(answer.reply, answer.enabling, supervisor.remote_control_prefix());
    auto const* address = std::get_if<remote_outcome::Address>(&outcome);
    if (answer.request_no != slot.remote_request) {
        // A newer request decides the state; the bridge the agent reported is still the one to reattach to.
        if (address) slot.remote_bridge = address->bridge_session_id;
        return;
    }
    std::optional<RemoteControl> const current = live.session.remote;
    if (answer.enabling) {
        if (address) {
            slot.remote_bridge = address->bridge_session_id;
            if (!state_is<RemoteControl::TurningOn>(current)) {
                // Nobody wants it on any more.
                request_remote_control(supervisor, slot, false);
                return;
            }
            set_remote_control(live, RemoteControl::On{address->url});
            wish_fulfilled(supervisor, state, slot, true);
            return;
        }
        auto const* refusal = std::get_if<remote_outcome::Refusal>(&outcome);
        if (!refusal || !state_is<RemoteControl::TurningOn>(current)) return;
        slot.remote_bridge.reset();
        set_remote_control(live, RemoteControl::Refused{live.remote_policy_blocked, refusal->words});
        // The agent may have switched it on without saying where: make sure it is off.
        if (refusal->without_words) request_remote_control(supervisor, slot, false);
        return;
    }
    auto const* turning_off = current ? std::get_if<RemoteControl::TurningOff>(&*current) : nullptr;
    if (turning_off == nullptr) return;
    if (std::holds_alternative<remote_outcome::TurnedOff>(outcome)) {
        set_remote_control(live, RemoteControl::Off{});
        wish_fulfilled(supervisor, state, slot, false);
    } else if (std::holds_alternative<remote_outcome::Nothing>(outcome)) {
        set_remote_control(live, RemoteControl::Off{});
    } else if (std::holds_alternative<remote_outcome::Refusal>(outcome)) {
        set_remote_control(live, RemoteControl::On{turning_off->url});
    }
}

void handle_remote_control_unanswered(Supervisor&, SupervisorState&, SessionSlot& slot,
                                      InboxMessage::RemoteControlUnanswered const& unanswered) {
    LiveSession& live = slot.live;
    if (unanswered.request_no != slot.remote_request || !live.session.remote) return;
    if (std::holds_alternative<RemoteControl::TurningOff>(*live.session.remote))
        set_remote_control(live, RemoteControl::Off{});
    else if (std::holds_alternative<RemoteControl::TurningOn>(*live.session.remote))
        set_remote_control(live, RemoteControl::Refused{live.remote_policy_blocked, std::nullopt});
}

}  // namespace corvane
