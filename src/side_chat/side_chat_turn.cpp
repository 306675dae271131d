// One turn of a side chat's agent: the agent started when none runs, the session's mode
// taken, the prompt sent and its answer awaited while the agent's messages are handled.
#include "acp/methods.hpp"
#include "side_chat/side_chat_run.hpp"

#include "acp/agent_loop.hpp"
#include "agents/agent_adapter.hpp"
#include "conversation/send.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "side_chat/fork/fork_source.hpp"
#include "side_chat/side_chat_start.hpp"
#include "side_chat/side_chat_texts.hpp"
#include "supervisor/start/session_start.hpp"
#include "transcript/choices.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/scope_exit.hpp"
#include "util/time_text.hpp"

#include "side_chat/side_chat_run_parts.hpp"

namespace corvane {

using namespace side_chat_parts;
namespace fs = std::filesystem;

namespace {

// The turn's wait for the agent: events are handled as they come; none when the run goes on.
struct TurnContext {
    // The run's slot must hold an agent while this is in use, as first_turn_event reads its
    // connection without a check.
    SideChatRun& run;
    std::string name;
    // The latest result the agent sent; the ids of the conversation and the first prompt are read
    // from it once the turn is over.
    std::optional<acp::Json> last_result;
};

// A returned text stops the wait and becomes the run's end text. A result is only stored, so a
// later one replaces it.
[[nodiscard]] std::optional<std::string> first_turn_event(TurnContext& context, acp::AgentMessage const& message) {
    SideChatRun& run = context.run;
    auto outcome = handle_side_chat_event(run.chats, run.session_id, run.token, context.name, *run.slot->connection,
                                          message);
    if (outcome.end) return outcome.end;
    if (outcome.result) context.last_result = std::move(outcome.result);
    return std::nullopt;
}

}  // namespace

// Returns none when the run goes on, which includes a cancelled turn and one the agent answered
// with an error. A returned text means the run is over, and side_chat_events hands it to
// end_side_chat_run.
std::optional<std::string> start_side_chat(SideChatRun& run, SideChatMessage const& message) {
    SideChats& chats = run.chats;
    Supervisor& supervisor = chats.supervisor();
    std::string const& id = run.session_id;
    // The run guard: on every way out of a turn, the record's turn marks are settled and the
    // session's marker comes off.
    std::optional<BesideKind> marker;
    // The marker is captured by reference, so the guard sees the value set further down. A return
    // before that point releases the run with no marker.
    ScopeExit const guard([&] { chats.release_side_chat_run(id, run.token, marker); });

    // 1. Opening.
    auto const opening = update_record(chats, id, run.token, [&](SideChatRecord& record) {
        record.side_chat.working = true;
        chats.save_side_chat(id, record);
        return record.side_chat;
    });
    if (!opening) return gone_text(chats);
    // This is the copy taken at opening. It can be read outside the record's pass, but does not
    // show changes made to the record later in the turn.
    SideChat const& side_chat = *opening;

    // 2, 3. The start and the session's marker.
    auto start = make_side_chat_hook(run.agent, side_chat.session);
    if (!start) return start.error().message;
    // Set only once the start is known to be good, and before the marker goes up, so the guard
    // knows which one to take down.
    marker = start->beside;
    chats.set_session_marker(id, start->beside, true);

    // 4. The prompt's text.
    std::string const time_label = utc_time_label(side_chat.forked_at.value_or(std::string()));
    std::string const text =
        message.from_session ? session_message_text(side_chat.session, message.text) : message.text;
    // The instructions go out until a conversation is known. A first "Why?" is sent as the
    // instructions, a blank line and "Why?"; once `opened` is on it is sent as it is.
    std::string const prompt =
        side_chat.opened ? text
                         : join_with_blank_line(side_chat_instructions(run.agent, side_chat.name, side_chat.session,
                                                                       time_label),
                                                text);

    // 5. The agent.
    if (!run.slot) {
        // A stop asked for while the agent was starting turns the failed start into a cancelled
        // message, and the run goes on. The flag is cleared as it is read, so it does not stop the
        // next turn too.
        if (auto failed = start_side_chat_agent(run, *start, side_chat)) {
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
        // An agent kept from an earlier turn is checked again, because the settings may have
        // changed since it started.
        return refused;
    }
    OpenedFork& agent = *run.slot;
    TurnContext context{run, side_chat.name, std::nullopt};
    // The turn's waits for the agent: its messages are handled as they come, the person's queue up.
    std::optional<std::string> end_text;
    SideChatSource source(run.inbox);
    acp::ReplyLoop loop(source,
                        [&](acp::AgentMessage& event) {
                            // The text is kept here because the loop reports only that the handler
                            // ended it. After HandlerEnded, `end_text` therefore holds a value.
                            end_text = first_turn_event(context, event);
                            return end_text.has_value();
                        },
                        acp::ReplyLoopSetup{.clock = supervisor.clock(),
                                            .stop = run.stop,
                                            .stopped = [&run] { return run.cleared(); },
                                            .poll = side_chat_poll});

    // 6. The session's mode.
    std::optional<std::string> wanted = fork_source_of(supervisor, id).mode;
    // When the start asks for the default mode, the agent's own default replaces the session's
    // mode. With neither, the mode is left alone.
    if (start->default_mode_asked) wanted = std::string(adapter_for(run.agent).default_mode());
    if (wanted) {
        struct ModeStep {
            std::uint64_t serial = 0;
            std::vector<ChoiceRequest> requests;
        };
        // No outer value means the record is no longer this run's; an empty inner one means the
        // mode is already right and nothing is sent. The requests are only planned here and go out
        // after the pass.
        auto const step = update_record(chats, id, run.token, [&](SideChatRecord& record) -> std::optional<ModeStep> {
            if (record.state.choices.default_mode == *wanted) return std::nullopt;
            ModeStep planned;
            // The change is tracked before any request is sent; its serial lets
            // apply_config_options settle this very change afterwards.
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
                // The limit is counted anew for each request, so two requests may together take
                // twice as long.
                auto const deadline = supervisor.clock().now() + side_chat_mode_limit;
                auto reply = agent.connection->request(change.method, change.params);
                auto got = loop.wait(reply, deadline);
                if (!got) {
                    if (got.error() == acp::LoopEnd::HandlerEnded) return end_text;
                    if (got.error() == acp::LoopEnd::OutputEnded) return std::string(process_ended_text);
                    // A failure leaves the loop instead of returning, because the tracked change
                    // has still to be settled below.
                    failure = "it did not answer in time";
                    break;
                }
                // A lost connection ends the run as an ended process. An error the agent answered
                // with is worded as a refusal by the next check.
                if (acp::connection_failed(*got)) return std::string(process_ended_text);
                if (!*got) {
                    failure = fmt::format("{}: {}", change.method, error_message_or_refused(got->error()));
                    break;
                }
                last = std::move(**got);
            }
            // Results seen during the mode change do not belong to the prompt, and its ids must
            // not be read from them.
            context.last_result.reset();
            (void)update_record(chats, id, run.token, [&](SideChatRecord& record) {
                // After a failure no options are passed, even if an earlier request succeeded.
                // After success the last reply counts, and the mode is set by hand if that reply
                // did not bring it.
                apply_config_options(record.state, (*step)->serial, failure ? std::nullopt : last);
                if (!failure && record.state.choices.default_mode != *wanted)
                    set_current_mode_id(record.state.choices, *wanted);
                chats.publish_side_chat_changes(record.state);
                return true;
            });
            if (failure) return fmt::format("The side chat could not take the session's mode: {}", *failure);
        }
    }

    // 7. Content.
    acp::Json blocks = prompt_content_blocks(prompt, message.images, supervisor.store().images_folder());

    // 8. The turn opens, unless a stop came first.
    auto const stopped = update_record(chats, id, run.token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        // The message is marked as sent and its turn begun even when a stop is waiting, so that
        // the cancelled turn has its message in it.
        mark_messages_sent(state, {message.entry_id});
        begin_turn(state);
        mark_turn_message(state, {message.entry_id});
        bool const stop = std::exchange(record.stop_asked, false);
        // A stop that came before the prompt closes the turn at once. The prompt is not sent, and
        // the agent stays for the next message.
        if (stop) {
            (void)turn_done(state, StopReason::Cancelled, std::nullopt, std::nullopt);
            record.side_chat.stop_reason = StopReason::Cancelled;
            chats.publish_side_chat_changes(state);
            write_side(chats, id, record);
        } else {
            // While this id is set, handle_batch leaves the record's `working` mark alone.
            record.turn_session_id = agent.session_id;
            chats.publish_side_chat_changes(state);
        }
        return stop;
    });
    if (!stopped) return gone_text(chats);
    if (*stopped) return std::nullopt;

    // 9, 10, 11. The prompt, and its answer awaited without a limit.
    auto reply = agent.connection->request(acp::method::session_prompt,
                                           acp::Json{{"prompt", std::move(blocks)}, {"sessionId", agent.session_id}});
    // A turn may take as long as it needs. The wait ends with the answer, an end text from the
    // handler, a stop, or the end of the agent's output.
    auto answer = loop.wait(reply, std::nullopt);
    if (!answer) {
        if (answer.error() == acp::LoopEnd::HandlerEnded) return end_text;
        if (answer.error() == acp::LoopEnd::Stopped) return gone_text(chats);
        return std::string(process_ended_text);
    }
    if (acp::connection_failed(*answer)) return std::string(process_ended_text);

    // 12. The answer.
    SideChatTurnEnd end;
    // An error as the answer fails this turn only: it is recorded like any other end, and the
    // agent is kept.
    if (!*answer) {
        end.stop_reason = StopReason::Failed;
        end.error = fmt::format("The side chat failed: {}", error_message_or_refused(answer->error()));
    } else if (auto const reason = json_read::owned_string_at(**answer, "stopReason")) {
        // A reason that is not known counts as EndTurn. When the answer names none, the field
        // keeps its default.
        end.stop_reason = enum_from_string<StopReason>(*reason).value_or(StopReason::EndTurn);
    }

    // 13, 14. What the record keeps of it.
    if (agent.native) {
        // A native agent's session id is itself the conversation, taken only after a good answer.
        // For the others the id comes from the last result, and without one it stays unset.
        if (*answer) end.conversation = agent.session_id;
    } else if (context.last_result) {
        end.conversation = claude_session_id(*context.last_result);
    }
    if (context.last_result) end.first_prompt = claude_user_message_uuid(*context.last_result);
    // This is the time of the fork, not of this turn's end.
    end.start_time = time_label;
    end.projects = supervisor.home_folder() / ".claude" / "projects";
    if (!record_side_chat_turn_end(chats, id, run.token, std::move(end))) return gone_text(chats);
    return std::nullopt;
}

}  // namespace corvane
