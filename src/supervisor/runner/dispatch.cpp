#include "supervisor/runner/dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "acp/agent_loop.hpp"
#include "acp/methods.hpp"
#include "agents/agent_adapter.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "supervisor/runner/background_replies.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/runner/runner_asks.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/choices.hpp"
#include "transcript/claude_stream.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/log_lines.hpp"
#include "util/rate_limits.hpp"

namespace corvane {

namespace {

constexpr std::string_view process_stopped_turn_text = "The session's process stopped.";
constexpr std::string_view not_utf8_text = "The agent sent text that is not UTF-8.";
constexpr std::string_view cleared_conversation_lost_text =
    "The conversation after /clear could not be loaded, so Claude remembers what came before it again.";
// A signed-in report makes the agent's last signed-out check this old, so the next look checks again.
constexpr std::chrono::seconds signed_in_check_age{10};
// JSON-RPC's "invalid params".
constexpr std::int64_t invalid_params_code = -32602;

// What one call gathers across its messages.
struct Batch {
    bool changed = false;
    AuthReport auth = AuthReport::None;
    Clock::Instant auth_at{};
    std::vector<RateLimitReport> limit_reports;
    bool turn_ended = false;
    std::optional<std::string> turn_message;
    std::vector<std::shared_ptr<acp::AcpConnection>> released;
};

constexpr auto member_or_null = &json_read::member_or_null;

// Updates that still count while a loaded conversation is replayed without a place to insert it.
[[nodiscard]] bool is_ordinary_update(acp::Json const& update) {
    auto const kind = json_read::string_at(update, "sessionUpdate");
    if (kind && (*kind == "plan" || *kind == "available_commands_update")) return false;
    return !failed_mcp_startup_server(update).has_value();
}

// Whether a message of the session's process names a conversation that process holds for this
// session: the one it opened or loaded, the one the agent continues in since it named it, or the
// one the session forks. A message naming no id, or one that comes while the conversation is still
// being opened and no id is known, is the session's.
[[nodiscard]] bool names_held_session(SessionSlot const& slot, std::optional<std::string_view> named) {
    if (!named) return true;
    bool const forking = slot.forks && slot.continued;
    if (!slot.acp_id && !slot.conversation && !forking) return true;
    return *named == slot.acp_id || *named == slot.conversation || (forking && *named == slot.continued->conversation);
}

// A message for a conversation this session's process does not hold is never applied to the
// session; a request among them is refused so that the agent does not wait on it. `named`: the
// message's text "sessionId".
[[nodiscard]] bool drop_foreign(SessionSlot& slot, std::string_view kind, std::string_view method,
                                std::optional<std::string_view> named, acp::Json const* request_id) {
    if (names_held_session(slot, named)) return false;
    // An agent can send these without end: the first of each kind is logged, later ones counted
    // (and written once the lock is released, like every line).
    static CountedLine foreign_updates{
        "corvane sessions: {} updates for an agent session that is not the session's own were dropped so far"};
    static CountedLine foreign_requests{
        "corvane sessions: {} requests for an agent session that is not the session's own were refused so far"};
    (request_id != nullptr ? foreign_requests : foreign_updates).note([&] {
        return fmt::format(
            "corvane sessions: {} dropped {} {} for the agent session {}, which is not its own (later ones are counted)",
            slot.live.session.id, kind, quote_outside(method), quote_outside(*named));
    });
    if (request_id != nullptr && slot.runner != nullptr)
        (void)slot.runner->respond_error(*request_id, invalid_params_code, fmt::format("Unknown session {}", *named));
    return true;
}

[[nodiscard]] bool drop_foreign(SessionSlot& slot, std::string_view kind, std::string_view method,
                                acp::Json const& params, acp::Json const* request_id) {
    return drop_foreign(slot, kind, method, json_read::string_at(params, "sessionId"), request_id);
}

void withdraw_ask(Supervisor& supervisor, SessionSlot& slot, acp::Json const& request_id, Batch& batch) {
    auto const withdrawn = withdraw_ask_by_request_id(slot, request_id);
    if (!withdrawn.withdrawn) return;
    batch.changed = true;
    if (withdrawn.on_screen) supervisor.host().close_on_screen_ask();
}

// What the handling of an update reads of it, for an update's tree and for a piece of reply text
// read without one.
void apply_update(LiveSession& live, acp::Json const& update, bool replayed) {
    apply_session_update(live, update, replayed);
}
void apply_update(LiveSession& live, acp::AgentTextChunk const& chunk, bool replayed) {
    apply_reply_chunk(live, std::nullopt, chunk.message_id, chunk.text, replayed);
}
// Whether the update is a tool call (or its update) to note while a loaded history is replayed.
[[nodiscard]] bool is_replayed_tool_call(acp::Json const& update) {
    auto const kind = json_read::string_at(update, "sessionUpdate");
    return kind && (*kind == "tool_call" || *kind == "tool_call_update");
}
[[nodiscard]] bool is_ordinary_update(acp::AgentTextChunk const&) { return true; }
[[nodiscard]] bool is_replayed_tool_call(acp::AgentTextChunk const&) { return false; }
void note_replayed_tool_call(LiveSession&, acp::AgentTextChunk const&) {}
// The agents withdraw an ask in an update's `_meta`, which a piece of reply text read without a
// tree never has.
[[nodiscard]] std::optional<acp::Json> find_resolved_ask(SessionSlot const&, acp::AgentTextChunk const&) {
    return std::nullopt;
}

template <class Update>
void handle_session_update(Supervisor& supervisor, SessionSlot& slot, Update const& update, Batch& batch) {
    if (!slot.start_hold) {
        apply_update(slot.live, update, false);
    } else if (is_ordinary_update(update) && !slot.live.insert_cursor) {
        // The history is already in the transcript: only the tool calls are noted, so the cards
        // and call details of the replayed calls stay known.
        if (is_replayed_tool_call(update)) note_replayed_tool_call(slot.live, update);
    } else {
        apply_update(slot.live, update, true);
    }
    if (auto const request_id = find_resolved_ask(slot, update)) withdraw_ask(supervisor, slot, *request_id, batch);
}

// A piece of reply text read straight from its line, handled as its "session/update" notification is.
void handle_text_chunk(Supervisor& supervisor, SessionSlot& slot, acp::AgentTextChunk const& chunk, Batch& batch) {
    auto const named = chunk.session_id ? std::optional<std::string_view>(*chunk.session_id) : std::nullopt;
    if (drop_foreign(slot, "an update", acp::method::session_update, named, nullptr)) return;
    handle_session_update(supervisor, slot, chunk, batch);
}

void handle_stream_message(SessionSlot& slot, acp::Json const& message, Batch& batch) {
    auto const result_id = result_session_id(message);
    auto const new_id = changed_agent_session_id(result_id, slot);
    bool const known_before = new_id && std::ranges::find(slot.earlier_conversations, *new_id) !=
                                            slot.earlier_conversations.end();
    bool expected = false;
    if (slot.first_result_pending && is_result_with_turns(message) && result_id) {
        slot.first_result_pending = false;
        batch.changed = true;
        expected = true;
    }
    apply_claude_stream_message(slot.live, message, new_id && !known_before && !expected);
    // A conversation the session forked from is left once the agent names its own.
    if (std::exchange(slot.live.conversation_confirmed, false) && slot.forks) {
        slot.forks = false;
        batch.changed = true;
    }
    if (auto report = std::exchange(slot.live.rate_limits, std::nullopt))
        batch.limit_reports.push_back(std::move(*report));
    if (new_id) {
        if (known_before) add_error_entry(slot.live, std::string(cleared_conversation_lost_text));
        adopt_agent_session_id(slot, *new_id);
        batch.changed = true;
    }
    send_stop_requests(slot);
}

void note_auth_status(Supervisor& supervisor, AgentId agent, acp::Json const& params, Batch& batch) {
    if (!adapter_for(agent).reports_auth_status()) return;
    auto const report = auth_status_kind(params);
    if (report == AuthReport::None) return;
    batch.auth = report;
    batch.auth_at = supervisor.clock().now();
}

void handle_ended(SessionSlot& slot, acp::OutputEnd why, Batch& batch) {
    if (slot.runner != nullptr && slot.restart_pending_for == slot.runner_generation) slot.restart_wanted = true;
    slot.restart_pending_for.reset();
    if (auto taken = std::exchange(slot.runner, nullptr)) {
        if (auto earlier = std::exchange(slot.previous_runner, std::move(taken))) batch.released.push_back(std::move(earlier));
    }
    slot.inbox.reset();
    // A generation that belongs to no process: whatever is still in flight for the old one is dropped.
    slot.runner_generation = ++slot.generation_counter;
    slot.ask_ids.clear();
    slot.asks_on_screen.clear();
    slot.start_hold = false;
    clear_compactions(slot.live, false);

    bool const not_utf8 = why == acp::OutputEnd::NotUtf8;
    if (slot.live.turns_in_flight > 0 || slot.live.without_process) {
        if (std::exchange(slot.process_killed, false))
            finish_turn(slot.live, StopReason::Cancelled, std::nullopt, std::nullopt);
        else
            finish_turn(slot.live, StopReason::Failed,
                        std::string(not_utf8 ? not_utf8_text : process_stopped_turn_text), std::nullopt);
    } else if (not_utf8) {
        // No turn to end, but the reader stopped the process: the transcript says why.
        add_error_entry(slot.live, std::string(not_utf8_text));
    }
    apply_runner_state(slot.live);
    batch.changed = true;
}

void handle_prompt_reply(SupervisorState& state, SessionSlot& slot, AgentId agent,
                         InboxMessage::PromptReply const& reply, Batch& batch) {
    StopReason stop = StopReason::EndTurn;
    std::optional<std::string> error_text;
    std::optional<AgentStatus> readiness;
    bool transport = false;
    if (!reply.outcome) {
        auto const& error = reply.outcome.error();
        auto const& code = member_or_null(error, "code");
        bool const integer = code.is_number_integer();
        std::int64_t const value = integer ? code.get<std::int64_t>() : 0;
        transport = integer && value == acp::client_error_code;
        if (!transport && ((integer && value == -32000) || state.signed_out_agents.contains(agent)))
            readiness = reset_agent_entry(state, agent);
        error_text = rpc_error_text(error);
        stop = StopReason::Failed;
    } else if (auto const& reason = member_or_null(*reply.outcome, "stopReason"); reason.is_string()) {
        if (auto read = json::from_value<StopReason>(reason)) stop = *read;
    }
    // The agent answered a turn of the conversation it took up at the resume point, which now
    // goes on from there: a later start takes it up whole, not cut at that point again.
    if (!transport) slot.resume_at.reset();
    if (turn_done(slot.live, stop, std::move(error_text), std::move(readiness))) {
        std::erase_if(slot.ask_ids,
                      [&](auto const& item) { return pending_request_exists(slot.live, item.first) == nullptr; });
        batch.turn_message = empty_turn_rewind_target(slot.live);
        // Holds off a let-go, a restart and the idle timer until the rewind has run.
        if (batch.turn_message) slot.rewinding = true;
        batch.turn_ended = true;
    }
    batch.changed = true;
}

void handle_message(Supervisor& supervisor, SupervisorState& state, SessionSlot& slot, AgentId agent,
                    InboxMessage& message, Batch& batch) {
    using Message = InboxMessage;
    std::visit(
        [&](auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Message::Agent>) {
                acp::AgentHandlers handlers{
                    .request =
                        [&](acp::AgentRequest& request) {
                            if (drop_foreign(slot, "a request", request.method, request.params, &request.id)) return;
                            batch.changed |= handle_runner_ask(slot.live, slot.ask_ids, slot.runner.get(),
                                                               std::move(request.id), request.method, request.params);
                        },
                    .notification =
                        acp::NotificationSlots{
                            .update =
                                [&](acp::AgentNotification& note) {
                                    if (drop_foreign(slot, "an update", note.method, note.params, nullptr)) return;
                                    handle_session_update(supervisor, slot, member_or_null(note.params, "update"),
                                                          batch);
                                },
                            .cancel_request =
                                [&](acp::AgentNotification& note) {
                                    withdraw_ask(supervisor, slot, member_or_null(note.params, "requestId"), batch);
                                },
                            .stream_message =
                                [&](acp::AgentNotification& note) {
                                    handle_stream_message(slot, member_or_null(note.params, "message"), batch);
                                },
                            .auth_status =
                                [&](acp::AgentNotification& note) {
                                    note_auth_status(supervisor, agent, note.params, batch);
                                },
                            .other = [](acp::AgentNotification&) {},
                        },
                    .ended = [&](acp::AgentEnded& ended) { handle_ended(slot, ended.why, batch); },
                    .skipped =
                        [&](acp::AgentLineSkipped&) {
                            add_error_entry(slot.live, std::string(acp::agent_line_skipped_text));
                            batch.changed = true;
                        },
                };
                acp::handle_agent_message(payload.message, handlers);
            } else if constexpr (std::is_same_v<T, Message::AgentChunk>) {
                handle_text_chunk(supervisor, slot, payload.chunk, batch);
            } else if constexpr (std::is_same_v<T, Message::AgentLines>) {
                // Never here: handle_inbox_message reads a batch into its messages before the lock.
            } else if constexpr (std::is_same_v<T, Message::PromptReply>) {
                handle_prompt_reply(state, slot, agent, payload, batch);
            } else if constexpr (std::is_same_v<T, Message::LoadDone>) {
                slot.start_hold = false;
                clear_compactions(slot.live, payload.loaded);
                batch.changed = true;
            } else if constexpr (std::is_same_v<T, Message::StandDownElapsed>) {
                end_wait_for(slot.live, payload.token);
                batch.changed = true;
            } else if constexpr (std::is_same_v<T, Message::ConfigOptions>) {
                apply_config_options(slot.live, payload.change_no, payload.options);
                batch.changed = true;
            } else if constexpr (std::is_same_v<T, Message::SteerReply>) {
                handle_steer_reply(supervisor, state, slot, std::move(payload));
                batch.changed = true;
            } else if constexpr (std::is_same_v<T, Message::InterruptReply>) {
                handle_interrupt_reply(supervisor, state, slot, payload);
                batch.changed = true;
            } else if constexpr (std::is_same_v<T, Message::RemoteControlAnswer>) {
                handle_remote_control_answer(supervisor, state, slot, payload);
                batch.changed = true;
            } else if constexpr (std::is_same_v<T, Message::RemoteControlUnanswered>) {
                handle_remote_control_unanswered(supervisor, state, slot, payload);
                batch.changed = true;
            } else {
                static_assert(std::is_same_v<T, Message::ProcessChange>);  // handled before the generation test
            }
        },
        message.payload);
}

// The session's Chrome choice differs from the one its process started with.
[[nodiscard]] bool chrome_switch_waits(SessionSlot const& slot) {
    auto const& chrome = slot.live.session.chrome;
    return chrome && chrome->on != slot.chrome_running;
}

struct SentOrLetGo {
    bool acted = false;
    std::optional<LetGo> let_go;
    bool read_images = false;  // not sent: the messages' images are read first, without the lock
};

SentOrLetGo send_queued_messages(ThreadSet& threads, SessionSlot& slot, Batch& batch) {
    (void)cancel_restart_for_beside_work(slot);
    bool const at_rest = is_at_rest(slot.live) && !slot.messages_wait_for_process && !slot.live.without_process;
    if (!at_rest || slot.start_hold || slot.queued_messages.empty() || slot.runner == nullptr || !slot.acp_id)
        return {};
    // The process is going: its end comes next, and the messages wait for the next process
    // rather than go to one that can no longer read them.
    if (slot.runner->output_ended()) return {};
    if (chrome_switch_waits(slot) || slot.restart_pending_for == slot.runner_generation) {
        auto detached = detach_session_process(slot);
        if (detached.taken.earlier) batch.released.push_back(std::move(detached.taken.earlier));
        if (detached.taken.connection == nullptr) return {};
        return {true, LetGo{std::move(detached.taken.connection), detached.asks_on_screen}};
    }
    if (prompt_images_unread(slot.queued_messages)) return {false, std::nullopt, true};
    auto messages = std::exchange(slot.queued_messages, {});
    auto const ids = collect_message_ids(messages);
    if (!send_prompt(threads, slot, messages)) {
        slot.queued_messages = std::move(messages);
        return {};
    }
    mark_messages_sent(slot.live, ids);
    return {true, std::nullopt};
}

void note_signed_in(Supervisor& supervisor, SupervisorState& state, AgentId agent, RunnerFollowUp& follow_up) {
    auto const now = supervisor.clock().now();
    state.signed_in_at[agent] = now;
    bool changed = state.signed_out_agents.erase(agent) > 0;
    auto const signed_out = [](std::optional<NotReady> const& reason) {
        return reason && std::holds_alternative<NotReady::SignedOut>(*reason);
    };
    if (auto const entry = state.agent_table.find(agent);
        entry != state.agent_table.end() && signed_out(entry->second.status.reason)) {
        state.agent_table.erase(entry);
        changed = true;
    }
    if (auto const entry = state.runner_table.find(agent);
        entry != state.runner_table.end() && signed_out(entry->second.status.reason)) {
        entry->second.probed_at = now - signed_in_check_age;
        changed = true;
    }
    if (!changed) return;
    ++state.agent_generations[agent];
    follow_up.publish_runner = true;
}

}  // namespace

AuthReport auth_status_kind(acp::Json const& params) {
    auto const& status = member_or_null(params, "authStatus");
    if (!json_read::string_at(status, "label")) return AuthReport::None;
    auto const kind = json_read::string_at(status, "kind");
    if (!kind) return AuthReport::None;
    if (*kind == "none") return AuthReport::SignedOut;
    if (*kind == "external" || *kind == "account" || *kind == "api_key" || *kind == "gateway")
        return AuthReport::SignedIn;
    return AuthReport::None;
}

AgentStatus reset_agent_entry(SupervisorState& state, AgentId agent) {
    AgentStatus status = Supervisor::signed_out_status(state, agent);
    auto& entry = state.agent_table[agent];
    entry.status = status;
    return status;
}

RateLimits copy_limits(SupervisorState const& state) { return state.limits; }

std::optional<RunnerFollowUp> dispatch_runner_message(Supervisor& supervisor, SupervisorState& state,
                                                      std::string const& session_id,
                                                      std::vector<InboxMessage> messages) {
    SessionSlot* slot = find_slot(state, session_id);
    if (slot == nullptr) return std::nullopt;
    AgentId const agent = slot->live.session.agent;
    Batch batch;
    // What the batch let go of must outlive the lock even when the session goes meanwhile.
    auto const released_only = [&]() -> std::optional<RunnerFollowUp> {
        if (batch.released.empty()) return std::nullopt;
        RunnerFollowUp follow_up;
        follow_up.released = std::move(batch.released);
        return follow_up;
    };

    for (auto& message : messages) {
        if (auto* change = std::get_if<InboxMessage::ProcessChange>(&message.payload)) {
            if (auto const& apply = supervisor.dispatch_hooks().apply_process_change)
                apply(state, session_id, std::move(change->change));
            continue;
        }
        slot = find_slot(state, session_id);
        if (slot == nullptr) return released_only();
        if (message.generation != slot->runner_generation) {
            // The process's end can come before the failed reply of a steer it never answered;
            // dropped with the rest of that process's messages, the message would be lost.
            if (auto* steer = std::get_if<InboxMessage::SteerReply>(&message.payload)) {
                handle_stale_steer_reply(*slot, std::move(*steer));
                batch.changed = true;
            }
            continue;
        }
        handle_message(supervisor, state, *slot, agent, message, batch);
    }

    slot = find_slot(state, session_id);
    if (slot == nullptr) return released_only();
    RunnerFollowUp follow_up;

    if (!batch.limit_reports.empty()) {
        for (auto& report : batch.limit_reports)
            merge_rate_limits(state.limits, state.other_limit_windows, std::move(report), session_id,
                              supervisor.clock());
        supervisor.host().publish_session_event(SessionEvent::Limits{copy_limits(state)});
    }

    auto const& remote = slot->live.session.remote;
    if (slot->remote_asker == RemoteAsker::NewSession && remote) {
        if (auto const* refused = std::get_if<RemoteControl::Refused>(&*remote); refused && refused->policy) {
            slot->remote_asker = RemoteAsker::None;
            supervisor.set_remote_control_default(state, false, slot->remote_revision);
        }
    }

    auto const& title = slot->live.session.title;
    if (remote && std::holds_alternative<RemoteControl::On>(*remote) && title && title != slot->remote_title_sent &&
        slot->runner != nullptr && slot->acp_id) {
        // Nobody waits for the answer: a failed write shows as the end of the agent's output.
        slot->runner->send_request(acp::method::corvane_rename_session, acp::Json{{"sessionId", *slot->acp_id}, {"title", *title}},
                                   acp::discard_reply());
        slot->remote_title_sent = title;
    }

    SentOrLetGo queued;
    if (!slot->live.without_process) queued = send_queued_messages(supervisor.threads(), *slot, batch);

    supervisor.session_changed(state, *slot);
    if (batch.changed || queued.acted) supervisor.publish_sessions(state, session_id);

    if (batch.auth == AuthReport::SignedIn) note_signed_in(supervisor, state, agent, follow_up);
    if (batch.auth == AuthReport::SignedOut) follow_up.recheck_sign_in = batch.auth_at;

    auto& to_keep = slot->live.named_images.to_keep;
    follow_up.images.assign(std::make_move_iterator(to_keep.begin()), std::make_move_iterator(to_keep.end()));
    to_keep.clear();
    follow_up.refresh_prs = batch.turn_ended || std::exchange(slot->live.pr_refresh_due, false);
    follow_up.rewind_point = std::move(batch.turn_message);
    follow_up.let_go = std::move(queued.let_go);
    follow_up.read_prompt_images = queued.read_images;
    follow_up.agent = agent;
    follow_up.released = std::move(batch.released);
    return follow_up;
}

}  // namespace corvane
