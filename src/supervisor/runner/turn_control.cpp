/*
 * Carries out stops and cancellations on a session slot and keeps track of which conversation the
 * agent is in. An open ask is recorded twice, in the session's pending list and as the agent's
 * JSON-RPC id in `ask_ids`, and the cancel and withdraw paths clear both while answering the
 * agent. The conversation functions form a chain: read an id from a result message, check whether
 * it differs from the current one, then adopt it.
 */
#include "supervisor/runner/turn_control.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "acp/methods.hpp"
#include "acp/rpc.hpp"
#include "agents/agent_adapter.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"

namespace corvane {

namespace {

// The typed form, used to settle the ask in the session; cancel_answer builds the JSON that goes
// to the agent.
[[nodiscard]] AnswerResponse cancel_response(PendingRequest const& request) {
    if (std::holds_alternative<PendingRequest::Question>(request)) return QuestionAnswer{QuestionAnswer::Cancel{}};
    return PermissionOutcome{PermissionOutcome::Cancelled{}};
}

[[nodiscard]] acp::Json session_id_param(SessionSlot const& slot) {
    return slot.acp_id ? acp::Json(*slot.acp_id) : acp::Json(nullptr);
}

// An adopted conversation takes precedence over the id the session was opened with. The reference
// points into the slot, so use it before changing either field.
[[nodiscard]] std::optional<std::string> const& current_conversation(SessionSlot const& slot) {
    return slot.conversation ? slot.conversation : slot.acp_id;
}

[[nodiscard]] bool is_result(acp::Json const& message) {
    if (!message.is_object()) return false;
    auto const type = message.find("type");
    return type != message.end() && type->is_string() && type->get_ref<std::string const&>() == "result";
}

}  // namespace

acp::Json cancel_answer(PendingRequest const& request) {
    // The two kinds differ in shape: a question's cancel is sent as it is, a permission's is
    // wrapped in an "outcome" member.
    if (std::holds_alternative<PendingRequest::Question>(request))
        return json::to_value(QuestionAnswer{QuestionAnswer::Cancel{}});
    return acp::Json{{"outcome", json::to_value(PermissionOutcome{PermissionOutcome::Cancelled{}})}};
}

void cancel_turn(SessionSlot& slot) {
    if (slot.runner == nullptr) return;
    // A failed write means the agent's output is ending, which is reported on its own.
    (void)slot.runner->notify(acp::method::session_cancel, acp::Json{{"sessionId", session_id_param(slot)}});
    mark_interrupt_requested(slot.live);
    // A copy, so the loop does not depend on the pending list staying unchanged while its asks are
    // answered.
    std::vector<PendingRequest> const asks = slot.live.session.pending;
    for (auto const& ask : asks) {
        // An ask with no agent id here gets no reply on the connection but is still settled in the
        // session.
        if (auto const id = slot.ask_ids.find(ask.request_id()); id != slot.ask_ids.end()) {
            // Moved out before the erase destroys it. Removing the entry also means a later cancel
            // cannot answer the same request again.
            acp::Json const agent_id = std::move(id->second);
            slot.ask_ids.erase(id);
            (void)slot.runner->respond(agent_id, cancel_answer(ask));
        }
        (void)answer_pending_request(slot.live, ask.request_id(), cancel_response(ask));
    }
}

std::optional<std::string> withdraw_runner_ask(LiveSession& live, std::map<std::string, acp::Json>& ask_ids,
                                               acp::AcpConnection* connection, acp::Json const& request_id) {
    // The map is keyed by the ask's own id, so finding the agent's id means searching the values.
    auto const entry = std::ranges::find_if(ask_ids, [&](auto const& item) { return item.second == request_id; });
    if (entry == ask_ids.end()) return std::nullopt;
    // Copied because erasing the entry destroys its key.
    std::string const ask_id = entry->first;
    acp::Json const agent_id = std::move(entry->second);
    ask_ids.erase(entry);
    auto const ask = take_pending_request(live, ask_id);
    // The mapping is gone by now even if no pending ask belonged to it; the agent then gets no
    // answer.
    if (!ask) return std::nullopt;
    if (connection != nullptr) (void)connection->respond(agent_id, cancel_answer(*ask));
    return ask_id;
}

WithdrawnAsk withdraw_ask_by_request_id(SessionSlot& slot, acp::Json const& request_id) {
    auto const id = withdraw_runner_ask(slot.live, slot.ask_ids, slot.runner.get(), request_id);
    if (!id) return {};
    // Withdrawing leaves asks_on_screen alone, so it can still tell whether the ask was being
    // shown.
    return {true, slot.asks_on_screen.contains(*id)};
}

// Only looks: the ask and its mapping stay in place, and the id returned is a copy.
std::optional<acp::Json> ask_for_tool_call(SessionSlot const& slot, std::string_view tool_call_id) {
    for (auto const& request : slot.live.session.pending) {
        auto const* permission = std::get_if<PendingRequest::Permission>(&request);
        if (permission == nullptr || permission->tool_call.tool_call_id != tool_call_id) continue;
        auto const id = slot.ask_ids.find(permission->request_id);
        // The search ends at the first matching permission, even when that one has no agent id.
        if (id == slot.ask_ids.end()) return std::nullopt;
        return id->second;
    }
    return std::nullopt;
}

std::optional<acp::Json> find_resolved_ask(SessionSlot const& slot, acp::Json const& update) {
    auto const tool_call_id = adapter_for(slot.live.session.agent).cancelled_interaction(update);
    if (!tool_call_id) return std::nullopt;
    return ask_for_tool_call(slot, *tool_call_id);
}

void send_stop_requests(SessionSlot& slot) {
    // The list is emptied before the checks, so without a process or session id the requests are
    // dropped, not saved for a later one.
    auto const tasks = std::exchange(slot.live.tasks_to_stop, {});
    if (slot.runner == nullptr || !slot.acp_id) return;
    for (auto const& task : tasks)
        slot.runner->send_request(acp::method::corvane_stop_task, acp::Json{{"sessionId", *slot.acp_id}, {"taskId", task}},
                                  acp::discard_reply());
}

// A "num_turns" of 3 gives true and 0 gives false. A missing value, a string or a fraction such as
// 0.0 counts as having run turns.
bool is_result_with_turns(acp::Json const& message) {
    if (!is_result(message)) return false;
    auto const turns = message.find("num_turns");
    if (turns == message.end()) return true;
    if (turns->is_number_unsigned()) return turns->get<std::uint64_t>() != 0;
    if (turns->is_number_integer()) return turns->get<std::int64_t>() != 0;
    return true;
}

std::optional<std::string> result_session_id(acp::Json const& message) {
    if (!is_result(message)) return std::nullopt;
    auto const id = json_read::string_at(message, "session_id");
    if (!id) return std::nullopt;
    std::string_view const text = *id;
    // Accepts the 8-4-4-4-12 form: 36 characters with hyphens at 8, 13, 18 and 23 and hex digits
    // elsewhere, in either case. The cast matters because isxdigit is undefined for negative char
    // values.
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> changed_agent_session_id(std::optional<std::string> const& id, SessionSlot const& slot) {
    if (!id) return std::nullopt;
    auto const& current = current_conversation(slot);
    // With no current conversation there is nothing to have changed from, so the result is empty.
    if (!current) return std::nullopt;
    if (current->size() == 36 && *current == *id) return std::nullopt;
    return id;
}

// Say the session opened as A. Adopting B gives earlier [A] and conversation B; adopting A again
// gives earlier [B] and clears the override, so the opening id counts once more.
void adopt_agent_session_id(SessionSlot& slot, std::string const& id) {
    if (auto const& current = current_conversation(slot)) slot.earlier_conversations.push_back(*current);
    // Comes after the push so that the adopted id is never listed as earlier, even if it was
    // already the current one.
    std::erase(slot.earlier_conversations, id);
    if (slot.acp_id == id)
        slot.conversation.reset();
    else
        slot.conversation = id;
}

bool start_wait_timer(TimerService& timers, SessionSlot const& slot, std::uint64_t token) {
    // Having no inbox counts as success; false is kept for a timer that could not be armed.
    if (!slot.inbox) return true;
    // The sender and generation are copied into the callback, which may fire after the slot has
    // changed or gone.
    return timers.after(slot.stand_down_timeout,
                        [sender = *slot.inbox, generation = slot.runner_generation, token] {
                            (void)sender.send(InboxMessage{generation, InboxMessage::StandDownElapsed{token}});
                        }) != TimerService::no_timer;
}

}  // namespace corvane
