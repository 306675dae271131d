// What a side chat's agent sends: its updates and stream messages applied to the side chat,
// its asks, and the texts the side chat addresses to its session.
#include "side_chat/side_chat_run.hpp"

#include "acp/agent_loop.hpp"
#include "acp/methods.hpp"
#include "conversation/send.hpp"
#include "side_chat/side_chat_texts.hpp"
#include "supervisor/runner/agent_asks.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/claude_stream.hpp"
#include "transcript/entries.hpp"
#include "transcript/updates.hpp"
#include "util/log_lines.hpp"

#include "side_chat/side_chat_run_parts.hpp"

namespace corvane {

using namespace side_chat_parts;
namespace fs = std::filesystem;

// The key here is "session_id", unlike the "sessionId" in the parameters of session updates.
std::optional<std::string> claude_session_id(acp::Json const& message) {
    return json_read::owned_string_at(message, "session_id");
}

// The first element of the list wins over the single field. An empty list, or one whose first
// element is not a string, falls through to "user_message_uuid".
std::optional<std::string> claude_user_message_uuid(acp::Json const& message) {
    if (message.is_object())
        if (auto const found = message.find("user_message_uuids");
            found != message.end() && found->is_array() && !found->empty() && found->front().is_string())
            return found->front().get<std::string>();
    return json_read::owned_string_at(message, "user_message_uuid");
}

// The two parts add up: 2 seconds and 500000000 nanoseconds give a deadline 2.5 seconds from now.
Clock::Instant deadline_after(Clock const& clock, std::chrono::seconds seconds, std::chrono::nanoseconds nanoseconds) {
    return clock.now() + seconds + nanoseconds;
}

bool side_chat_busy(LiveSession const& state) { return busy(state); }

// A notification gets no answer, so success means only that the cancel was sent, not that the turn
// has ended.
std::expected<void, acp::SendError> cancel_side_chat_turn(OpenedFork const& agent) {
    return agent.connection->notify(acp::method::session_cancel, acp::Json{{"sessionId", agent.session_id}});
}

namespace {

// Applies the change, publishes it and takes the waiting texts within one record update, so
// nothing can come between them. No value means the record was not updated, which the event
// handler below reads as the side chat being gone.
template <typename Apply>
std::optional<std::vector<std::string>> apply_to_side_chat(SideChats& chats, std::string const& id,
                                                           RunToken const& token, Apply&& apply) {
    return update_record(chats, id, token, [&](SideChatRecord& record) {
        apply(record.state);
        chats.publish_side_chat_changes(record.state);
        // Leaves the outbox empty, so a text handed out here is not handed out again by the next
        // update.
        return std::exchange(record.state.peer_outbox, {});
    });
}

}  // namespace

std::optional<std::vector<std::string>> apply_side_chat_update(SideChats& chats, std::string const& session_id,
                                                               RunToken const& token, acp::Json const& params) {
    auto const named = json_read::owned_string_at(params, "sessionId");
    bool foreign = false;
    auto texts = update_record(chats, session_id, token, [&](SideChatRecord& record) {
        // Until the opening answer names the agent's session, every update is the side chat's.
        auto const& own = record.agent_session_id;
        // Dropped only when both ids are known and differ: with own id "a", an update for "b" is
        // dropped. One that names no session is applied, and so is any update while the own id is
        // missing or empty.
        if (named && own && !own->empty() && *named != *own) {
            foreign = true;
            // An empty list rather than no value: the side chat still exists, and the caller must
            // not take the dropped update for its end.
            return std::vector<std::string>{};
        }
        apply_session_update(record.state, member_or_null(params, "update"), false);
        chats.publish_side_chat_changes(record.state);
        return std::exchange(record.state.peer_outbox, {});
    });
    // Logged once the record update is over. Reading *named is valid here because foreign is set
    // only when it holds a value.
    if (foreign) {
        // An agent can send these without end: the first is logged, later ones counted.
        static CountedLine foreign_drops{
            "corvane sessions: {} updates for an agent session that is not a side chat's own were dropped so far"};
        foreign_drops.note([&] {
            return fmt::format("corvane sessions: the side chat of {} dropped an update session/update for the agent "
                               "session {}, which is not its own (later ones are counted)",
                               session_id, quote_outside(*named));
        });
    }
    return texts;
}

std::optional<std::vector<std::string>> apply_side_chat_stream_message(SideChats& chats,
                                                                       std::string const& session_id,
                                                                       RunToken const& token,
                                                                       acp::Json const& message) {
    return apply_to_side_chat(chats, session_id, token,
                              [&](LiveSession& state) { apply_claude_stream_message(state, message, false); });
}

// Texts are sent in order and independently: one the session refuses leaves an error entry in the
// side chat, and the next is still tried. The delivery runs outside update_record, so the record
// is not being updated while the session takes the message.
void deliver_side_chat_texts(SideChats& chats, std::string const& session_id, RunToken const& token,
                             std::string const& name, std::vector<std::string> const& texts) {
    for (auto const& text : texts) {
        auto delivered = deliver_message(chats.supervisor(), session_id, text,
                                         side_chat_message_for_session(name, text), {}, Via::SideChat);
        if (delivered) continue;
        (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
            add_error_entry(record.state,
                            fmt::format("The session did not take the message: {}", delivered.error().message));
            chats.publish_side_chat_changes(record.state);
            write_side(chats, session_id, record);
            return true;
        });
    }
}

// The outcome's result is set only by a stream message of type "result", and its end only when the
// agent's output ended or the side chat is gone. Requests, withdrawals and skipped lines give an
// empty outcome.
SideChatEventOutcome handle_side_chat_event(SideChats& chats, std::string const& session_id, RunToken const& token,
                                            std::string const& name, acp::AcpConnection& connection,
                                            acp::AgentMessage const& message) {
    // An ask of the agent, or its withdrawal.
    auto const ask = [&](acp::AgentRequest const* request, acp::AgentNotification const* withdrawal) {
        // Callers pass exactly one of the two pointers; the else branch dereferences withdrawal
        // without a test.
        auto const on_screen = update_record(chats, session_id, token, [&](SideChatRecord& record) {
            bool changed = false;
            bool shown = false;
            if (request) {
                changed = handle_runner_ask(record.state, record.ask_ids, &connection, request->id, request->method,
                                            request->params);
            } else {
                // The withdrawal names its request by "requestId". An id that matches no open ask
                // changes nothing, so nothing is published or saved for it.
                auto const withdrawn = withdraw_runner_ask(record.state, record.ask_ids, &connection,
                                                           member_or_null(withdrawal->params, "requestId"));
                if (withdrawn) {
                    changed = true;
                    // The erase count tells whether this ask was on the screen. A new ask leaves
                    // shown false, so only a withdrawal can close one there.
                    shown = record.asks_on_screen.erase(*withdrawn) > 0;
                }
            }
            // Publishing, writing and saving follow only a real change, and happen inside the same
            // record update so that they see the state just made.
            if (changed) {
                chats.publish_side_chat_changes(record.state);
                write_side(chats, session_id, record);
                chats.save_side_chat(session_id, record);
            }
            return shown;
        });
        // The host is called after the record update has returned. A record that was gone counts
        // as nothing shown.
        if (on_screen.value_or(false)) chats.supervisor().host().close_on_screen_ask();
        return SideChatEventOutcome{};
    };
    // Once an update or a stream message is applied: the texts it gave for the session go to it,
    // or the side chat is gone.
    auto const deliver = [&](std::optional<std::vector<std::string>> const& texts, SideChatEventOutcome outcome) {
        // No texts at all means the side chat is gone, so a result already read is discarded and
        // the outcome carries the reason instead. An empty list is the normal case and delivers
        // nothing.
        if (!texts) {
            outcome.result.reset();
            outcome.end = gone_text(chats);
            return outcome;
        }
        deliver_side_chat_texts(chats, session_id, token, name, *texts);
        return outcome;
    };
    // These handlers capture this call's arguments and local lambdas by reference, so they must
    // not be kept beyond it.
    acp::NotificationSlots notification{
        .update =
            [&](acp::AgentNotification const& note) {
                return deliver(apply_side_chat_update(chats, session_id, token, note.params), SideChatEventOutcome{});
            },
        .cancel_request = [&](acp::AgentNotification const& note) { return ask(nullptr, &note); },
        .stream_message =
            [&](acp::AgentNotification const& note) {
                SideChatEventOutcome outcome;
                acp::Json const& stream = member_or_null(note.params, "message");
                std::optional<acp::Json> result;
                // The message is copied because the notification is const and is still applied
                // below. One of type "result" thus both changes the side chat's state and reaches
                // the caller; other types only change the state.
                if (json_read::owned_string_at(stream, "type") == "result") result = stream;
                auto const texts = apply_side_chat_stream_message(chats, session_id, token, stream);
                if (texts) outcome.result = std::move(result);
                return deliver(texts, std::move(outcome));
            },
        .other = [](acp::AgentNotification const&) { return SideChatEventOutcome{}; },
    };
    acp::AgentHandlers handlers{
        .request = [&](acp::AgentRequest const& request) { return ask(&request, nullptr); },
        .notification = notification,
        .ended =
            [](acp::AgentEnded const&) {
                // The record is left untouched here: the end is only reported, and acting on it is
                // up to the caller.
                SideChatEventOutcome ended;
                ended.end = std::string(process_ended_text);
                return ended;
            },
        .skipped =
            [&](acp::AgentLineSkipped const&) {
                (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
                    // A skipped line shows up as an error entry but does not end the run, since
                    // the outcome returned below has no end.
                    add_error_entry(record.state, std::string(acp::agent_line_skipped_text));
                    chats.publish_side_chat_changes(record.state);
                    write_side(chats, session_id, record);
                    return true;
                });
                return SideChatEventOutcome{};
            },
    };
    return acp::handle_agent_message(message, handlers);
}

}  // namespace corvane
