/*
 * Runs a session's side chat on a worker thread of its own. `side_ask` checks the person's
 * message, records it under the registry lock and hands it to `side_chat_events`, starting that
 * thread when none takes it; the thread then starts queued messages one by one with
 * `start_side_chat`, handles the agent's events between turns and leaves after a quiet time. The
 * thread and its callers share the `SideChatRecord`, which the thread may change only while its
 * run token is still the record's. Steps that can fail return a text that ends the run, or none to
 * go on. Whatever needs the supervisor's state mutex or the screen is carried out of the locked
 * body and done afterwards.
 */
#include "side_chat/side_chat_run.hpp"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agents/agent_adapter.hpp"
#include "conversation/send.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "side_chat/fork/fork_handshake.hpp"
#include "side_chat/fork_source.hpp"
#include "side_chat/side_chat_start.hpp"
#include "side_chat/side_chat_texts.hpp"
#include "store/kept_images.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/life.hpp"
#include "supervisor/open_conversation.hpp"
#include "supervisor/runner_asks.hpp"
#include "supervisor/session_start.hpp"
#include "supervisor/slash_commands.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/turn_control.hpp"
#include "transcript/choices.hpp"
#include "transcript/claude_stream.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cleared_text = "The side chat was cleared.";
constexpr std::string_view process_ended_text = "The side chat's process ended.";

// What a run says when its record is gone: at a quit that is the program's doing, never the
// person clearing the side chat.
[[nodiscard]] std::string gone_text(SideChats& chats) {
    return std::string(chats.supervisor().stopping() ? quit_while_working_text : cleared_text);
}

// A turn that counts as under way: sent and not answered, or the agent working on its own.
[[nodiscard]] bool busy(LiveSession const& state) {
    // A turn already answered does not count by itself: with one turn in flight and
    // `turn_answered` set, this is false unless another flag holds, and the next queued message
    // may start.
    return state.without_process || (state.turns_in_flight > 0 && !state.turn_answered) ||
           state.steers_at_stand_down || state.working_unprompted || state.resumed_after_answer;
}

[[nodiscard]] bool waits(SideChatRecord const& record) { return !record.state.session.pending.empty(); }

// Compares the token by identity, not by value: after a clear and a new ask the same session id
// leads to a record with another token, and the old thread must not touch it. The load covers a
// token that is set while the record still holds it. Call it under the registry lock.
[[nodiscard]] bool is_runs(SideChatRecord const& record, RunToken const& token) {
    return record.run_token == token && !token->load();
}

// Runs `body` on the record when it is still the run's, syncs waits, and reports them after the
// registry lock; none when the record is not the run's.
template <typename F>
auto update_record(SideChats& chats, std::string const& id, RunToken const& token, F&& body)
    -> std::optional<std::invoke_result_t<F, SideChatRecord&>> {
    using Result = std::invoke_result_t<F, SideChatRecord&>;
    // An id without a side chat directory is answered like a record that is gone, and the body
    // does not run.
    if (!side_chat_dir(chats.supervisor().store().root(), id)) return std::nullopt;
    std::optional<bool> waits_now;
    // Two layers of none come back: the outer one when there is no record, the inner one when it
    // belongs to another run. Both become a single none below. A body that itself returns an
    // optional keeps its own layer, so such callers test the result twice, as in `taken &&
    // *taken`.
    auto result = chats.with_record(id, [&](SideChatRecord& record) -> std::optional<Result> {
        if (!is_runs(record, token)) return std::nullopt;
        Result value = body(record);
        // Comes after the body, so that an ask the body added or dropped is already counted.
        waits_now = SideChats::sync_waits(record);
        return value;
    });
    // `set_side_waits` takes the state mutex, which may not be held together with the registry
    // lock.
    if (waits_now) chats.set_side_waits(id, *waits_now);
    if (!result || !*result) return std::nullopt;
    return std::move(**result);
}

// Hands the store the whole list of entries, not just the new ones. The result is dropped, so a
// failed write does not stop the turn. Callers hold the registry lock, which keeps the entries
// still while they are copied.
void write_side(SideChats& chats, std::string const& id, SideChatRecord const& record) {
    (void)chats.supervisor().store().write_side_transcript(id, record.state.entries.to_vector());
}

// The agent's JSON may have any shape: a value that is no object, an absent key and a value that
// is no string all read as none, and `get` is reached only for a string.
[[nodiscard]] std::optional<std::string> text_at(acp::Json const& object, char const* key) {
    if (!object.is_object()) return std::nullopt;
    auto const found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Gives JSON null instead of none, so the result can be passed straight on; `text_at` on that null
// gives none again.
[[nodiscard]] acp::Json member_or_null(acp::Json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? acp::Json(nullptr) : *found;
}

// An error without a text in `message` still yields a readable line, such as "The side chat
// failed: refused".
[[nodiscard]] std::string error_message_or_refused(acp::RpcError const& error) {
    return text_at(error.value(), "message").value_or(std::string("refused"));
}

// A reply the connection failed itself: the agent's output ended or the line could not go.
[[nodiscard]] bool connection_failed(acp::RpcReply const& reply) {
    // Kept apart from errors the agent answered with: this kind ends the run with the text of an
    // ended process, the others are shown with their own message.
    return !reply && reply.error().code() == acp::client_error_code;
}

// One short look between polls: the real clock waits, a test's clock leaves the time to the test.
void idle_pause(Clock& clock, std::stop_token const& stop) {
    if (clock.moves_by_itself())
        (void)clock.sleep_for(side_chat_poll, stop);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The run guard: on every way out of a turn, the record's turn marks are settled and the
// session's marker comes off.
struct RunGuard {
    // The guard borrows the id and the token from the `SideChatRun`, which must therefore outlive
    // it.
    SideChats& chats;
    std::string const& session_id;
    RunToken const& token;
    // Empty until the start is known; a turn that ends before that passes none to the release.
    std::optional<BesideKind> marker;
    RunGuard(SideChats& chats_, std::string const& id, RunToken const& token_)
        : chats(chats_), session_id(id), token(token_) {}
    // A copy would release the same run a second time.
    RunGuard(RunGuard const&) = delete;
    RunGuard& operator=(RunGuard const&) = delete;
    ~RunGuard() { chats.release_side_chat_run(session_id, token, marker); }
};

// The turn's wait for the agent: events are handled as they come; none when the run goes on.
struct TurnContext {
    SideChatRun& run;
    std::string name;
    // The latest `result` message of the agent's stream; the turn's end reads the conversation and
    // the first prompt from it.
    std::optional<acp::Json> last_result;
};

// Needs `run.slot` filled, as the agent's requests are answered over its connection. A later
// result replaces an earlier one.
[[nodiscard]] std::optional<std::string> first_turn_event(TurnContext& context, acp::AgentMessage const& message) {
    SideChatRun& run = context.run;
    auto outcome = handle_side_chat_event(run.chats, run.session_id, run.token, context.name, *run.slot->connection,
                                          message);
    if (outcome.end) return outcome.end;
    if (outcome.result) context.last_result = std::move(outcome.result);
    return std::nullopt;
}

// Takes every event already waiting; the end text when one ends the run.
template <typename Handle>
[[nodiscard]] std::optional<std::string> drain_events(SideChatRun& run, Handle&& handle) {
    // Waits zero time for each event, so it stops as soon as the inbox has no agent event to give.
    // An end text from `handle` stops it early and leaves the rest unread.
    for (;;) {
        auto event = wait_side_chat_event(run.inbox, std::chrono::nanoseconds(0));
        if (std::holds_alternative<side_chat_wait::Closed>(event)) return std::string(process_ended_text);
        auto* agent = std::get_if<side_chat_wait::Agent>(&event);
        if (!agent) return std::nullopt;
        if (auto end = handle(agent->message)) return end;
    }
}

[[nodiscard]] std::string started_failed(std::string_view why) {
    return fmt::format("The side chat did not start: {}", why);
}

}  // namespace

// --- What the agent sends ---------------------------------------------------------------------------

std::optional<std::string> claude_session_id(acp::Json const& message) { return text_at(message, "session_id"); }

// The first element of the list wins over the single field: with `user_message_uuids` ["a", "b"]
// and `user_message_uuid` "c" this gives "a"; with an empty list, or a first element that is no
// string, it gives "c".
std::optional<std::string> claude_user_message_uuid(acp::Json const& message) {
    if (message.is_object())
        if (auto const found = message.find("user_message_uuids");
            found != message.end() && found->is_array() && !found->empty() && found->front().is_string())
            return found->front().get<std::string>();
    return text_at(message, "user_message_uuid");
}

Clock::Instant deadline_after(Clock const& clock, std::chrono::seconds seconds, std::chrono::nanoseconds nanoseconds) {
    return clock.now() + seconds + nanoseconds;
}

bool side_chat_busy(LiveSession const& state) { return busy(state); }

// A notification has no answer, so success only means that the line was sent. The turn stays open
// until its `session/prompt` request is answered.
std::expected<void, acp::SendError> cancel_side_chat_turn(OpenedFork const& agent) {
    return agent.connection->notify("session/cancel", acp::Json{{"sessionId", agent.session_id}});
}

namespace {

// The texts meant for the session are taken out in the same locked step as the change that
// produced them, so no other step can take them again. They are returned rather than delivered
// here because delivery has to happen without the registry lock.
template <typename Apply>
std::optional<std::vector<std::string>> apply_to_side_chat(SideChats& chats, std::string const& id,
                                                           RunToken const& token, Apply&& apply) {
    return update_record(chats, id, token, [&](SideChatRecord& record) {
        apply(record.state);
        chats.publish_side_chat_changes(record.state);
        return std::exchange(record.state.peer_outbox, {});
    });
}

}  // namespace

// None means that the record is no longer the run's, and `handle_side_chat_event` ends the run on
// it. An empty list means only that there is nothing to deliver.
std::optional<std::vector<std::string>> apply_side_chat_update(SideChats& chats, std::string const& session_id,
                                                               RunToken const& token, acp::Json const& params) {
    auto const named = text_at(params, "sessionId");
    bool foreign = false;
    auto texts = update_record(chats, session_id, token, [&](SideChatRecord& record) {
        // Until the opening answer names the agent's session, every update is the side chat's.
        auto const& own = record.agent_session_id;
        // With own session "s1", an update naming "s2" is dropped, while one that names no session
        // is applied. The drop returns an empty list, since none would end the run over a stray
        // update.
        if (named && own && !own->empty() && *named != *own) {
            foreign = true;
            return std::vector<std::string>{};
        }
        apply_session_update(record.state, member_or_null(params, "update"), false);
        chats.publish_side_chat_changes(record.state);
        return std::exchange(record.state.peer_outbox, {});
    });
    // Printed after the registry lock is released. `foreign` is set only where `named` has a
    // value, so reading it here holds.
    if (foreign)
        fmt::print(stderr,
                   "corvane sessions: the side chat of {} dropped an update session/update for the agent session {}, "
                   "which is not its own\n",
                   session_id, *named);
    return texts;
}

// Returns the same as `apply_side_chat_update`, but does not compare session ids: the stream
// message is applied as it comes.
std::optional<std::vector<std::string>> apply_side_chat_stream_message(SideChats& chats,
                                                                       std::string const& session_id,
                                                                       RunToken const& token,
                                                                       acp::Json const& message) {
    return apply_to_side_chat(chats, session_id, token,
                              [&](LiveSession& state) { apply_claude_stream_message(state, message, false); });
}

// Call it without the registry lock: `deliver_message` works on the supervisor, and each failure
// takes the registry lock for itself.
void deliver_side_chat_texts(SideChats& chats, std::string const& session_id, RunToken const& token,
                             std::string const& name, std::vector<std::string> const& texts) {
    // The texts go out in order, and one that is refused does not hold back those after it; the
    // refusal becomes an error entry in the side chat's own transcript.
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

// Handles one message from the agent. `end` in the outcome tells the caller to stop the run with
// that text; `result` carries a Claude `result` message that was applied. An outcome with neither
// means that the run goes on.
SideChatEventOutcome handle_side_chat_event(SideChats& chats, std::string const& session_id, RunToken const& token,
                                            std::string const& name, acp::AcpConnection& connection,
                                            acp::AgentMessage const& message) {
    SideChatEventOutcome outcome;
    if (std::holds_alternative<acp::AgentEnded>(message)) {
        outcome.end = std::string(process_ended_text);
        return outcome;
    }
    // A line that was skipped costs only that line: the transcript gets an error entry and the run
    // goes on.
    if (std::holds_alternative<acp::AgentLineSkipped>(message)) {
        (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
            add_error_entry(record.state, std::string(acp::agent_line_skipped_text));
            chats.publish_side_chat_changes(record.state);
            write_side(chats, session_id, record);
            return true;
        });
        return outcome;
    }
    auto const* request = std::get_if<acp::AgentRequest>(&message);
    auto const* notification = std::get_if<acp::AgentNotification>(&message);
    // Asks and their withdrawals share one path, since both change the pending asks and `ask_ids`
    // together. A `$/cancel_request` notification names the request it takes back in `requestId`.
    if (request || (notification && notification->method == "$/cancel_request")) {
        auto const on_screen = update_record(chats, session_id, token, [&](SideChatRecord& record) {
            bool changed = false;
            bool shown = false;
            if (request) {
                changed = handle_runner_ask(record.state, record.ask_ids, &connection, request->id, request->method,
                                            request->params);
            } else {
                auto const withdrawn = withdraw_runner_ask(record.state, record.ask_ids, &connection,
                                                           member_or_null(notification->params, "requestId"));
                if (withdrawn) {
                    changed = true;
                    // Erasing tells whether the person had this ask in front of them; only then
                    // does the screen have something to close.
                    shown = record.asks_on_screen.erase(*withdrawn) > 0;
                }
            }
            // The stored form contains the pending asks, so both files are written on a change. A
            // withdrawal that matches nothing writes nothing.
            if (changed) {
                chats.publish_side_chat_changes(record.state);
                write_side(chats, session_id, record);
                chats.save_side_chat(session_id, record);
            }
            return shown;
        });
        // Done after the locked step, as it goes to the host and not to the record.
        if (on_screen.value_or(false)) chats.supervisor().host().close_on_screen_ask();
        return outcome;
    }
    if (!notification) return outcome;
    std::optional<std::vector<std::string>> texts;
    if (notification->method == "session/update") {
        texts = apply_side_chat_update(chats, session_id, token, notification->params);
    } else if (notification->method == "_claude/sdkMessage") {
        acp::Json const stream = member_or_null(notification->params, "message");
        std::optional<acp::Json> result;
        // Only messages of type `result` are kept for the turn's end; the others are applied to
        // the state and forgotten.
        if (text_at(stream, "type") == "result") result = stream;
        texts = apply_side_chat_stream_message(chats, session_id, token, stream);
        // A result counts only when the record was still the run's while the message was applied.
        if (texts) outcome.result = std::move(result);
    } else {
        // Other notifications are ignored and do not end the run.
        return outcome;
    }
    if (!texts) {
        outcome.result.reset();
        outcome.end = gone_text(chats);
        return outcome;
    }
    deliver_side_chat_texts(chats, session_id, token, name, *texts);
    return outcome;
}

// --- Ends -------------------------------------------------------------------------------------------

void end_side_chat_run(SideChatRun& run, std::string const& text) {
    // The slot is emptied before anything else, so the next message finds no agent and starts a
    // new one. The process is killed before the registry lock is taken, as no process may be
    // stopped under it.
    if (auto agent = std::exchange(run.slot, std::nullopt)) agent->connection->kill();
    SideChats& chats = run.chats;
    auto const on_screen = update_record(chats, run.session_id, run.token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        // After a failed turn the guard in `start_side_chat` has already settled the record, so
        // `working` cannot tell whether a turn was open. The state's own counters and flags do,
        // and they are read before `finish_turn` changes them.
        bool const open = state.turns_in_flight > 0 || busy(state);
        bool const shown = teardown_driver(record);
        record.turn_session_id.reset();
        record.side_chat.working = false;
        if (open)
            finish_turn(state, StopReason::Failed, text, std::nullopt);
        else
            add_error_entry(state, text);
        // Copied after the finish, so a turn that was open shows up as failed in the stored side
        // chat too.
        record.side_chat.stop_reason = state.session.stop_reason;
        chats.publish_side_chat_changes(state);
        write_side(chats, run.session_id, record);
        chats.save_side_chat(run.session_id, record);
        return shown;
    });
    if (on_screen.value_or(false)) chats.supervisor().host().close_on_screen_ask();
    // Happens even when the record is gone, because the marker sits on the session and not on the
    // record.
    chats.set_session_marker(run.session_id, BesideKind::SideChat, false);
}

// Returns false only when the record was not the run's at the first step. A search that finds
// nothing still counts as recorded.
bool record_side_chat_turn_end(SideChats& chats, std::string const& session_id, RunToken const& token,
                               SideChatTurnEnd end) {
    auto const taken = update_record(chats, session_id, token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        // With one turn in flight and no error the turn is finished. With two, the count drops to
        // one and the state stays open for the other. An error finishes it whatever the count.
        if (state.turns_in_flight < 2 || end.error)
            finish_turn(state, end.stop_reason, end.error, std::nullopt);
        else
            --state.turns_in_flight;
        record.side_chat.stop_reason = state.session.stop_reason;
        record.turn_session_id.reset();
        std::optional<std::pair<std::string, std::string>> search;
        // When `note_turn_end` says yes, both `conversation` and `first_prompt` are read at once,
        // so both must be set by then. They are copied because the record may change once the lock
        // is released.
        if (note_turn_end(record.side_chat, end.conversation, end.first_prompt))
            search.emplace(*record.side_chat.conversation, *record.side_chat.first_prompt);
        chats.publish_side_chat_changes(state);
        write_side(chats, session_id, record);
        chats.save_side_chat(session_id, record);
        return search;
    });
    // None means that the run lost its record; a record that asks for no search is the inner none
    // on the next line.
    if (!taken) return false;
    if (!*taken) return true;
    // The agent's files are read with no lock held; the notes count only for the same first prompt.
    auto const& [conversation, first_prompt] = **taken;
    auto const start = find_conversation_start(end.projects, conversation, first_prompt);
    if (!start) return true;
    (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
        // While the files were read, another step may have given the record a new first prompt,
        // and `side_ask` clears it for a new fork. The notes would then describe another
        // conversation.
        if (record.side_chat.first_prompt != first_prompt) return false;
        write_side_chat_notes(record.side_chat, end.start_time, *start);
        chats.save_side_chat(session_id, record);
        return true;
    });
    return true;
}

// Records a message that was stopped before its agent was up. The entry is still marked sent and
// given a turn, so the transcript shows a cancelled turn instead of a message that waits forever.
void record_side_chat_cancelled(SideChats& chats, std::string const& session_id, RunToken const& token,
                                std::vector<std::string> const& message_ids) {
    (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        (void)teardown_driver(record);
        mark_messages_sent(state, message_ids);
        begin_turn(state);
        mark_turn_message(state, message_ids);
        // With two turns in flight the count just goes back to one and the other turn stays open;
        // otherwise this turn is finished as cancelled.
        if (state.turns_in_flight > 1)
            --state.turns_in_flight;
        else
            finish_turn(state, StopReason::Cancelled, std::nullopt, std::nullopt);
        // Set directly, because the branch that only lowers the count leaves the session's own
        // stop reason as it was.
        record.side_chat.stop_reason = StopReason::Cancelled;
        chats.publish_side_chat_changes(state);
        write_side(chats, session_id, record);
        return true;
    });
}

// Takes the runner and the asks off the record without killing the connection. The caller learns
// whether an ask was on screen; none means that the record was not the run's.
std::optional<bool> release_side_chat_turn(SideChats& chats, std::string const& session_id, RunToken const& token) {
    return update_record(chats, session_id, token, [&](SideChatRecord& record) { return teardown_driver(record); });
}

// --- Starting the agent -----------------------------------------------------------------------------

std::optional<std::string> start_side_chat_agent(SideChatRun& run, RunnerSpec const& start,
                                                 SideChat const& side_chat) {
    // Brings up the agent's process and conversation. None means success with `run.slot` filled; a
    // text tells why it did not start. No lock is held while the process starts and the handshake
    // waits.
    Supervisor& supervisor = run.chats.supervisor();
    auto source = fork_session(supervisor, run.session_id, start);
    if (!source) return source.error().message;
    fs::path const home = supervisor.home_folder();
    // Refused here, before there is a process that would have to be killed.
    if (auto refused = check_hooks_enabled(start, source->working_folder, home)) return refused;

    bool const native = source->fork_answer == ForkSupport::OwnFork;
    // A side chat without a conversation of its own starts from the session's. Once it has one,
    // say "c2", and `fork_kind` is not 1, `fork` is false and the agent continues from "c2", with
    // no resume point.
    bool const fork = !side_chat.conversation || start.fork_kind == 1;
    std::string const continue_from = fork ? source->conversation : *side_chat.conversation;
    std::optional<std::string_view> resume;
    // This is a view into `source`, which therefore has to stay unchanged until the parameters are
    // built.
    if (fork && source->resume_at) resume = *source->resume_at;

    auto const environment = supervisor.environment();
    acp::Json params = fork_session_params(start, continue_from, resume, source->working_folder, source->directories,
                                           source->mcp_entry, source->instructions, source->mcp_names, false,
                                           *environment);
    auto request = fork_load_request(std::move(params), start, fork, native);
    if (!request) return started_failed(request.error());

    // The handshake reads from a channel of its own, so the opening answers do not mix with the
    // run's inbox. The route gets the next generation: with the inbox at 3 it is 4, which sets
    // this agent's batches apart from those of the one before.
    auto [handshake, incoming] = channel<acp::AgentBatch>();
    auto route = MessageRoute::create(std::move(handshake), run.inbox.generation + 1);

    auto setup = start_fork_process(*source, start, route->sink(), supervisor.data_folder() / "logs" / "adapter.log");
    if (!setup) return started_failed(setup.error());
    std::shared_ptr<acp::AcpConnection> connection;
    try {
        connection = run.chats.start_connection(std::move(*setup));
    } catch (std::system_error const& error) {
        // The process stops with its last owner, the setup given up here.
        return started_failed(error.what());
    }
    // A quit kills it with the sessions' bring-ups, before anything waits for this thread.
    supervisor.note_bring_up(connection);

    // The runner is stored and the stop flag read in one locked step: a stop asked earlier is seen
    // here, and whoever takes the lock later finds the runner.
    auto const stop_asked = update_record(run.chats, run.session_id, run.token, [&](SideChatRecord& record) {
        record.runner = connection;
        return record.stop_asked;
    });
    if (!stop_asked) {
        connection->kill();
        return gone_text(run.chats);
    }
    // The flag is left set on purpose of the caller: `start_side_chat` clears it and then records
    // a cancelled turn, so this text is not shown as a failure.
    if (*stop_asked) {
        connection->kill();
        return std::string("Stopped before it started.");
    }

    auto opened = fork_handshake(ForkWait{connection, std::move(incoming), supervisor.clock(), fork_answer_limit,
                                          supervisor.stop_token()},
                                 initialize_params(run.agent, supervisor.client_version()), std::move(*request), start,
                                 source->choices.model, source->choices.mode, source->working_folder, native);
    // The record still holds the runner at this point; the caller's path, ending the run or
    // recording the cancel, takes it off through `teardown_driver`.
    if (!opened) {
        connection->kill();
        return started_failed(opened.error());
    }
    // From here on the agent's messages go to the run's inbox. The inbox takes over the route's
    // generation, since `side_chat_events` drops batches of any other one.
    route->hand_over(opened->incoming, run.inbox.sender);
    run.inbox.generation = route->generation();

    (void)update_record(run.chats, run.session_id, run.token, [&](SideChatRecord& record) {
        record.agent_session_id = opened->session_id;
        record.state.choices = opened->choices;
        return true;
    });
    // Moved last, as the step above still reads `opened`. A filled slot is what tells the next
    // turn that an agent is up.
    run.slot = std::move(*opened);
    return std::nullopt;
}

// --- One turn ---------------------------------------------------------------------------------------

std::optional<std::string> start_side_chat(SideChatRun& run, SideChatMessage const& message) {
    // Plays one message from start to end. None means that the turn is already recorded, also when
    // it was stopped; a text has to be recorded by the caller with `end_side_chat_run`.
    SideChats& chats = run.chats;
    Supervisor& supervisor = chats.supervisor();
    std::string const& id = run.session_id;
    // Declared before the first return, so that every way out below passes through it.
    RunGuard guard(chats, id, run.token);

    // 1. Opening.
    auto const opening = update_record(chats, id, run.token, [&](SideChatRecord& record) {
        // Saved before the agent starts. `side_ask` reads this flag too, and adds messages that
        // arrive meanwhile as queued.
        record.side_chat.working = true;
        chats.save_side_chat(id, record);
        // A copy, so the steps below can read it without the registry lock.
        return record.side_chat;
    });
    if (!opening) return gone_text(chats);
    SideChat const& side_chat = *opening;

    // 2, 3. The start and the session's marker.
    auto start = make_side_chat_hook(run.agent, side_chat.session);
    if (!start) return start.error().message;
    // The guard learns the marker before it is set, so no way out can leave it on the session.
    guard.marker = start->beside;
    chats.set_session_marker(id, start->beside, true);

    // 4. The prompt's text.
    std::string const time_label = utc_time_label(side_chat.forked_at.value_or(std::string()));
    std::string const text =
        message.from_session ? session_message_text(side_chat.session, message.text) : message.text;
    // Until the side chat is `opened`, its instructions go ahead of the text in the same prompt,
    // with a blank line between; afterwards the text goes alone.
    std::string const prompt =
        side_chat.opened ? text
                         : join_with_blank_line(side_chat_instructions(run.agent, side_chat.name, side_chat.session,
                                                                       time_label),
                                                text);

    // 5. The agent.
    if (!run.slot) {
        if (auto failed = start_side_chat_agent(run, *start, side_chat)) {
            // The start may have failed because of a stop. Taking the flag and clearing it in one
            // step keeps it from cancelling the next message as well.
            auto const stopped = update_record(chats, id, run.token, [&](SideChatRecord& record) {
                return std::exchange(record.stop_asked, false);
            });
            if (stopped.value_or(false)) {
                record_side_chat_cancelled(chats, id, run.token, {message.entry_id});
                return std::nullopt;
            }
            return failed;
        }
    } else if (auto refused = check_hooks_enabled(*start, run.slot->working_folder, supervisor.home_folder())) {
        // An agent that is already up is checked again for each message, against the folder it was
        // opened in. The caller then ends the run, which also kills that agent.
        return refused;
    }
    OpenedFork& agent = *run.slot;
    TurnContext context{run, side_chat.name, std::nullopt};
    auto const handle = [&](acp::AgentMessage const& event) { return first_turn_event(context, event); };

    // 6. The session's mode.
    std::optional<std::string> wanted = fork_source_of(supervisor, id).mode;
    // An agent that is asked for its default mode gets the adapter's, whatever the session has.
    // With no mode from either side the whole step is skipped.
    if (start->default_mode_asked) wanted = std::string(adapter_for(run.agent).default_mode());
    if (wanted) {
        struct ModeStep {
            std::uint64_t serial = 0;
            std::vector<ChoiceRequest> requests;
        };
        // The change is planned under the lock and sent without it, because the answers can take a
        // while. The inner none means that the agent is already in the wanted mode and nothing is
        // sent.
        auto const step = update_record(chats, id, run.token, [&](SideChatRecord& record) -> std::optional<ModeStep> {
            if (record.state.choices.default_mode == *wanted) return std::nullopt;
            ModeStep planned;
            // The serial is kept so that the answer, or the failure, can be matched to this change
            // when it is applied.
            planned.serial = track_choice_change(record.state, SwitchLine::Mode,
                                                 choice_for_update(record.state, SwitchLine::Mode, *wanted), true);
            planned.requests = mode_change_requests(record.state.choices, agent.session_id, *wanted);
            return planned;
        });
        if (!step) return gone_text(chats);
        if (*step) {
            std::optional<std::string> failure;
            std::optional<acp::Json> last;
            for (auto const& change : (*step)->requests) {
                auto reply = agent.connection->request(change.method, change.params);
                // The limit counts from here for each request, so two requests may take up to
                // twice `side_chat_mode_limit`.
                auto const sent = supervisor.clock().now();
                std::optional<acp::RpcReply> got;
                // Events are handled during the wait, so an ask or an ended process is noticed
                // before the reply comes.
                while (!(got = reply.try_take())) {
                    if (supervisor.clock().now() - sent >= side_chat_mode_limit || run.cleared()) break;
                    auto event = wait_side_chat_event(run.inbox, side_chat_poll);
                    if (std::holds_alternative<side_chat_wait::Closed>(event)) return std::string(process_ended_text);
                    if (auto* read = std::get_if<side_chat_wait::Agent>(&event))
                        if (auto end = handle(read->message)) return end;
                }
                if (!got) {
                    failure = "it did not answer in time";
                    break;
                }
                // Events that are already waiting are handled before the reply is looked at, so
                // the state has taken them in before the mode is settled.
                if (auto end = drain_events(run, handle)) return end;
                if (connection_failed(*got)) return std::string(process_ended_text);
                if (!*got) {
                    failure = fmt::format("{}: {}", change.method, error_message_or_refused(got->error()));
                    break;
                }
                // Only the last request's answer is kept, and only that one is applied below.
                last = std::move(**got);
            }
            // A result that came during the mode change does not belong to the prompt and must not
            // supply its conversation or first prompt.
            context.last_result.reset();
            (void)update_record(chats, id, run.token, [&](SideChatRecord& record) {
                apply_config_options(record.state, (*step)->serial, failure ? std::nullopt : last);
                // The answer may not show the new mode, or there may have been no request at all;
                // with no failure the wanted mode is then set here.
                if (!failure && record.state.choices.default_mode != *wanted)
                    set_current_mode_id(record.state.choices, *wanted);
                chats.publish_side_chat_changes(record.state);
                return true;
            });
            // The prompt is not sent in another mode than the wanted one: this text ends the run.
            if (failure) return fmt::format("The side chat could not take the session's mode: {}", *failure);
        }
    }

    // 7. Content.
    acp::Json blocks = prompt_content_blocks(prompt, message.images, supervisor.store().images_folder());

    // 8. The turn opens, unless a stop came first.
    auto const stopped = update_record(chats, id, run.token, [&](SideChatRecord& record) {
        // The turn is opened and the stop flag taken in one locked step, so a stop asked before it
        // is honoured before the prompt goes out.
        LiveSession& state = record.state;
        mark_messages_sent(state, {message.entry_id});
        begin_turn(state);
        mark_turn_message(state, {message.entry_id});
        bool const stop = std::exchange(record.stop_asked, false);
        // The turn is closed right after it was opened, and nothing is sent. The agent stays up in
        // the slot for the next message.
        if (stop) {
            (void)turn_done(state, StopReason::Cancelled, std::nullopt, std::nullopt);
            record.side_chat.stop_reason = StopReason::Cancelled;
            chats.publish_side_chat_changes(state);
            write_side(chats, id, record);
        } else {
            // Marks the turn as the one the agent works on; while it is set, `handle_batch` leaves
            // the working flag alone.
            record.turn_session_id = agent.session_id;
            chats.publish_side_chat_changes(state);
        }
        return stop;
    });
    if (!stopped) return gone_text(chats);
    if (*stopped) return std::nullopt;

    // 9, 10, 11. The prompt, and its answer awaited without a limit.
    auto reply = agent.connection->request("session/prompt",
                                           acp::Json{{"prompt", std::move(blocks)}, {"sessionId", agent.session_id}});
    std::optional<acp::RpcReply> answer;
    while (!(answer = reply.try_take())) {
        // Looked at on every poll, because this wait has no limit and a cleared side chat would
        // otherwise hold the thread.
        if (run.cleared()) return gone_text(chats);
        auto event = wait_side_chat_event(run.inbox, side_chat_poll);
        if (std::holds_alternative<side_chat_wait::Closed>(event)) return std::string(process_ended_text);
        if (auto* read = std::get_if<side_chat_wait::Agent>(&event))
            if (auto end = handle(read->message)) return end;
    }
    // Takes in the events still waiting beside the answer, among them the `result` message read
    // below, before the turn is recorded.
    if (auto end = drain_events(run, handle)) return end;
    if (connection_failed(*answer)) return std::string(process_ended_text);

    // 12. The answer.
    SideChatTurnEnd end;
    if (!*answer) {
        end.stop_reason = StopReason::Failed;
        end.error = fmt::format("The side chat failed: {}", error_message_or_refused(answer->error()));
    } else if (auto const reason = text_at(**answer, "stopReason")) {
        // A reason the enum does not know counts as `EndTurn`. An answer without a `stopReason`
        // text leaves the field at its default.
        end.stop_reason = enum_from_string<StopReason>(*reason).value_or(StopReason::EndTurn);
    }

    // 13, 14. What the record keeps of it.
    if (agent.native) {
        // A native fork's conversation is the agent's session itself, noted only when the prompt
        // was answered without an error. For the others the id comes from the `result` message, if
        // there was one.
        if (*answer) end.conversation = agent.session_id;
    } else if (context.last_result) {
        end.conversation = claude_session_id(*context.last_result);
    }
    if (context.last_result) end.first_prompt = claude_user_message_uuid(*context.last_result);
    end.start_time = time_label;
    end.projects = supervisor.home_folder() / ".claude" / "projects";
    if (!record_side_chat_turn_end(chats, id, run.token, std::move(end))) return gone_text(chats);
    return std::nullopt;
}

// --- The thread -------------------------------------------------------------------------------------

namespace {

// Handles a batch of the agent's events between turns; the end text when one ends the run.
[[nodiscard]] std::optional<std::string> handle_batch(SideChatRun& run, std::vector<acp::AgentMessage> batch) {
    SideChats& chats = run.chats;
    for (auto const& event : batch) {
        // Without an agent the rest of the batch is dropped.
        if (!run.slot) return std::nullopt;
        // Read anew for each event; none becomes an empty name, and the step after the event then
        // finds that the record is gone.
        std::string const name =
            update_record(chats, run.session_id, run.token, [](SideChatRecord& record) { return record.side_chat.name; })
                .value_or(std::string());
        auto outcome = handle_side_chat_event(chats, run.session_id, run.token, name, *run.slot->connection, event);
        if (outcome.end) return outcome.end;
        struct Changed {
            bool changed = false;
            bool working = false;
        };
        auto const changed = update_record(chats, run.session_id, run.token, [&](SideChatRecord& record) {
            bool const now = busy(record.state);
            // Between turns the agent may start or stop working by itself. If `working` is false
            // and the state turns busy, it is saved as true and the marker goes on. During a turn,
            // or without a difference, nothing is written.
            if (record.turn_session_id || record.side_chat.working == now) return Changed{};
            record.side_chat.working = now;
            // The work came to rest, so its stop reason and the transcript are kept as they are
            // now.
            if (!now) {
                record.side_chat.stop_reason = record.state.session.stop_reason;
                write_side(chats, run.session_id, record);
            }
            chats.save_side_chat(run.session_id, record);
            return Changed{true, now};
        });
        if (!changed) return gone_text(chats);
        if (changed->changed) chats.set_session_marker(run.session_id, BesideKind::SideChat, changed->working);
    }
    return std::nullopt;
}

// Ends a run with a text: recorded when the side chat was busy or waited for the person, else the
// process goes quietly.
void end_run(SideChatRun& run, std::string const& text) {
    SideChats& chats = run.chats;
    // None means that the record is gone. That takes the quiet path too, where the agent is killed
    // and the locked step does nothing.
    auto const quiet = update_record(chats, run.session_id, run.token,
                                     [](SideChatRecord& record) { return !busy(record.state) && !waits(record); });
    // A pending ask is enough for a recorded end, even when no turn is under way, since the person
    // would otherwise see the question vanish without a word.
    if (quiet && !*quiet) {
        end_side_chat_run(run, text);
        return;
    }
    if (auto agent = std::exchange(run.slot, std::nullopt)) agent->connection->kill();
    auto const on_screen = update_record(chats, run.session_id, run.token, [&](SideChatRecord& record) {
        bool const shown = teardown_driver(record);
        chats.publish_side_chat_changes(record.state);
        write_side(chats, run.session_id, record);
        chats.save_side_chat(run.session_id, record);
        return shown;
    });
    if (on_screen.value_or(false)) chats.supervisor().host().close_on_screen_ask();
}

// What the idle check found.
enum class IdleCheck : std::uint8_t { Gone, LetGo, Batch };

}  // namespace

// The thread's body. Each pass starts one queued message or takes one item from the inbox. It
// leaves when the run is cleared, the inbox is closed or the idle check lets it go. The token and
// the stop token are its own copies, while `chats` must outlive the thread.
void side_chat_events(SideChats& chats, std::string const& session_id, AgentId agent, SideChatInbox inbox,
                      RunToken token, std::stop_token stop) {
    SideChatRun run{chats, session_id, agent, std::move(token), std::move(stop), std::nullopt, std::move(inbox)};
    Clock& clock = chats.supervisor().clock();
    // Start of the quiet time. Turns and handled batches move it forward; a message that is merely
    // put in the queue does not.
    auto last_activity = clock.now();

    for (;;) {
        // 1 to 3. A queued message starts once the side chat is idle.
        if (run.cleared()) break;
        auto const taken = update_record(chats, session_id, run.token, [&](SideChatRecord& record) {
            std::optional<SideChatMessage> next;
            // A message waits here while the agent works on its own, so two turns are not started
            // over each other.
            if (!busy(record.state) && !run.inbox.queue.empty()) {
                next = std::move(run.inbox.queue.front());
                run.inbox.queue.pop_front();
            }
            return next;
        });
        if (taken && *taken) {
            // A failed turn does not end the thread: its text is recorded, and the next message
            // can start a new agent.
            if (auto end = start_side_chat(run, **taken)) end_side_chat_run(run, *end);
            last_activity = clock.now();
            // Goes back to the queue before the inbox is read, so messages already waiting are
            // started first.
            continue;
        }

        // 4. The next item, or the idle check once the quiet time is used up.
        std::vector<acp::AgentMessage> batch;
        bool idle = false;
        bool closed = false;
        if (!run.inbox.unread.empty()) {
            batch = take_unread(run.inbox);
        } else {
            for (;;) {
                if (run.cleared()) break;
                if (auto item = run.inbox.receiver.try_recv()) {
                    if (auto* queued = std::get_if<side_chat_event::Message>(&*item)) {
                        run.inbox.queue.push_back(std::move(queued->message));
                    } else if (auto* read = std::get_if<side_chat_event::Agent>(&*item)) {
                        // A batch from an agent that was replaced, such as generation 3 while the
                        // inbox is at 4, is dropped, and so is one that comes when no agent is up.
                        if (read->generation == run.inbox.generation && run.slot)
                            batch = std::move(read->batch).messages();
                    }
                    break;
                }
                // Asked only after nothing could be received, so items sent before the close are
                // still read.
                if (run.inbox.receiver.closed()) {
                    closed = true;
                    break;
                }
                if (clock.now() - last_activity >= side_chat_idle_limit) {
                    idle = true;
                    break;
                }
                idle_pause(clock, run.stop);
            }
        }
        if (closed || run.cleared()) break;

        // 5. The idle check: let go when nothing waits and the conversation is at rest.
        if (idle) {
            bool on_screen = false;
            std::optional<bool> waits_now;
            IdleCheck check = IdleCheck::Gone;
            // The same check as in `update_record`, repeated because this step calls `with_record`
            // directly. Without a directory the check stays `Gone` and the thread leaves.
            if (side_chat_dir(chats.supervisor().store().root(), session_id)) {
                // `side_ask` sends to the thread under this same lock. Emptying the receiver and
                // dropping the sender in one locked step therefore leaves no moment in which a
                // message could go to a thread that is about to leave.
                auto const found = chats.with_record(session_id, [&](SideChatRecord& record) {
                    if (!is_runs(record, run.token)) return IdleCheck::Gone;
                    while (auto item = run.inbox.receiver.try_recv()) {
                        if (auto* queued = std::get_if<side_chat_event::Message>(&*item))
                            run.inbox.queue.push_back(std::move(queued->message));
                        else if (auto* read = std::get_if<side_chat_event::Agent>(&*item);
                                 read && read->generation == run.inbox.generation)
                            for (auto& one : std::move(read->batch).messages()) batch.push_back(std::move(one));
                    }
                    if (run.inbox.queue.empty() && batch.empty() && is_at_rest(record.state)) {
                        // Without a sender the next ask makes a new inbox and a new thread.
                        record.sender.reset();
                        on_screen = teardown_driver(record);
                        waits_now = SideChats::sync_waits(record);
                        return IdleCheck::LetGo;
                    }
                    waits_now = SideChats::sync_waits(record);
                    // Also the answer when nothing was read but the conversation is not at rest;
                    // the thread then stays.
                    return IdleCheck::Batch;
                });
                if (found) check = *found;
            }
            if (on_screen) chats.supervisor().host().close_on_screen_ask();
            if (waits_now) chats.set_side_waits(session_id, *waits_now);
            // `Gone` and `LetGo` both end the thread; the agent is killed after the loop.
            if (check != IdleCheck::Batch) break;
        }

        // 6. A batch of the agent's events.
        if (idle || !batch.empty()) {
            // After an idle check that kept the thread, the quiet time starts over even if the
            // batch is empty. Otherwise the check would run again on the next pass at once.
            last_activity = clock.now();
            // Ending the run empties the slot but keeps the loop, so a later message can still be
            // served.
            if (auto end = handle_batch(run, std::move(batch))) end_run(run, *end);
        }
    }

    // 9. The end: the agent goes with the thread.
    if (auto agent = std::exchange(run.slot, std::nullopt)) agent->connection->kill();
}

// --- Asking the side chat ---------------------------------------------------------------------------

void spawn_side_chat_thread(SideChats& chats, std::string const& session_id, AgentId agent, SideChatRecord& record,
                            SideChatMessage message) {
    // Call it under the registry lock, as it changes the record. The message is copied for this
    // first try because a failed send means that no thread takes it, and it is then needed for the
    // new inbox.
    if (record.sender && record.sender->send(side_chat_event::Message{message})) return;

    SideChatInbox inbox = make_side_chat_inbox();
    (void)inbox.sender.send(side_chat_event::Message{std::move(message)});
    // The record keeps a sender to the same inbox, so later asks reach this thread. The first
    // message is already inside before the thread starts.
    record.sender = inbox.sender;
    // The shared pointer keeps the closure copyable. The worker moves the inbox out of it, so the
    // body may run only once.
    auto held = std::make_shared<SideChatInbox>(std::move(inbox));
    bool const started =
        chats.supervisor().start_worker([&chats, session_id, agent, held, token = record.run_token](std::stop_token stop) {
            side_chat_events(chats, session_id, agent, std::move(*held), token, std::move(stop));
        });
    if (started) return;
    // With no thread to read the inbox, a sender left here would suggest that one runs. Dropped,
    // it lets a later ask try again.
    record.sender.reset();
    add_error_entry(record.state, started_failed("the program is closing"));
    chats.publish_side_chat_changes(record.state);
    write_side(chats, session_id, record);
}

std::expected<void, CommandError> side_ask(SideChats& chats, std::string const& session_id, std::string const& text,
                                           std::vector<MessageImage> const& images) {
    // Success means that the message is recorded and handed over, not that it was answered. An
    // error is returned before the message enters the transcript.
    Supervisor& supervisor = chats.supervisor();
    // 1, 2. The session and the message.
    auto agent = chats.side_chat_agent(session_id);
    if (!agent) return std::unexpected(std::move(agent.error()));
    std::string const trimmed(trim_white_space(text));
    // Images alone are enough to send. A text of blanks with no image is refused.
    if (trimmed.empty() && images.empty())
        return std::unexpected(CommandError::make(ErrorCode::Invalid, "Nothing to send."));

    // 3 to 6. The names.
    auto const names = supervisor.command_names(session_id);
    std::optional<std::string> title;
    {
        // The state mutex is held only in this block and is free again before `load_side_chat`
        // reaches for the registry.
        auto state = supervisor.lock();
        auto slot = find_session(*state, session_id);
        if (!slot) return std::unexpected(std::move(slot.error()));
        title = (*slot)->live.session.title;
    }
    if (auto loaded = chats.load_side_chat(session_id); !loaded) return std::unexpected(std::move(loaded.error()));
    std::optional<bool> waits_now;
    auto stored_session = chats.with_record(session_id, [&](SideChatRecord& record) {
        waits_now = SideChats::sync_waits(record);
        return record.side_chat.session;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!stored_session) return std::unexpected(missing_session(session_id));
    auto const blank = [](std::optional<std::string> const& value) {
        return !value || trim_white_space(*value).empty();
    };
    // The first name that is not blank wins: a stored " " with the title "Parser" gives "Parser",
    // and with both blank it is "the session".
    std::string const session_name = !blank(*stored_session) ? *stored_session
                                     : !blank(title)          ? *title
                                                              : std::string("the session");

    // 7, 8. The start, which refuses commands.
    auto start = make_side_chat_hook(*agent, session_name);
    if (!start) return std::unexpected(std::move(start.error()));
    if (start->refuses_commands && is_slash_command(trimmed, names))
        return std::unexpected(
            CommandError::make(ErrorCode::Invalid, "Commands don't run in the side chat. Ask in words."));

    // 9. The images.
    std::vector<MessageImage> kept;
    // The images are stored before the registry lock is taken. One that cannot be kept refuses the
    // whole message.
    for (auto const& image : images) {
        auto one = keep_message_image(supervisor.store().images_folder(), image);
        if (!one) return std::unexpected(CommandError::make(ErrorCode::Internal, std::move(one.error())));
        kept.push_back(std::move(*one));
    }

    // 10 to 14. Recorded and handed over.
    if (auto loaded = chats.load_side_chat(session_id); !loaded) return std::unexpected(std::move(loaded.error()));
    // The record was looked up once more just above because the lock was free in between and it
    // may have been dropped. The earlier waits flag is already reported, so it starts empty again.
    waits_now.reset();
    struct Asked {
        std::optional<CommandError> refused;
        std::optional<std::string> forked_name;
    };
    auto const asked = chats.with_record(session_id, [&](SideChatRecord& record) {
        Asked result;
        // Nothing is recorded or sent in this state. The refusal leaves through the result, so the
        // waits flag can still be reported after the lock.
        if (record.becoming_session) {
            result.refused =
                CommandError::make(ErrorCode::NotPending, "Not sent: this side chat is becoming a session of its own.");
            waits_now = SideChats::sync_waits(record);
            return result;
        }
        // No fork time means that this message starts a new side chat: whatever an earlier one
        // left is reset, so the agent forks from the session instead of continuing an old
        // conversation.
        if (!record.side_chat.forked_at) {
            SideChat& side = record.side_chat;
            side.name = fmt::format("{} \u00b7 side chat", session_name);
            side.session = session_name;
            side.forked_at = now_timestamp(supervisor.clock());
            side.conversation.reset();
            side.first_prompt.reset();
            side.note.reset();
            side.opened = false;
            side.working = false;
            side.continues = false;
            side.stop_reason.reset();
            // The ids are collected first, because taking a request out changes the very list it
            // would otherwise walk over.
            for (auto const& ask_id : collect_ask_ids(record.state.session.pending))
                (void)take_pending_request(record.state, ask_id);
            record.ask_ids.clear();
            if (start->message_target)
                record.state.peer_link = PeerLink{peer::TheSession{}, session_name};
            else
                record.state.peer_link.reset();
            chats.save_side_chat(session_id, record);
            // Carried out of the lock, since `set_side_peer` takes the state mutex.
            if (start->message_target) result.forked_name = side.name;
        }
        // Decides how the entry is added: queued while a turn is marked as working, or while a
        // thread exists with a turn in flight. A thread that is idle does not make it queued.
        bool const queued = record.side_chat.working || (record.sender && record.state.turns_in_flight > 0);
        std::string const entry_id = add_prompt_entry(record.state, trimmed, kept, queued, false, std::nullopt);
        chats.publish_side_chat_changes(record.state);
        // The entry is in the state and written before the thread hears of the message, so when
        // the thread marks this id as sent, the entry is there. Its first locked step has to wait
        // until this body is done anyway.
        write_side(chats, session_id, record);
        spawn_side_chat_thread(chats, session_id, *agent, record, SideChatMessage{entry_id, trimmed, kept, false});
        waits_now = SideChats::sync_waits(record);
        return result;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!asked) return std::unexpected(missing_session(session_id));
    // Only the message that forked the side chat sets a name here; later ones leave the peer as it
    // is.
    if (asked->forked_name) chats.set_side_peer(session_id, *asked->forked_name);
    if (asked->refused) return std::unexpected(*asked->refused);
    return {};
}

}  // namespace corvane
