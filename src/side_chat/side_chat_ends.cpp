// How a side chat's turns and runs end: the agent stopped, the end recorded, a turn released.
#include "side_chat/side_chat_run.hpp"

#include "side_chat/side_chat_texts.hpp"
#include "supervisor/runner/agent_asks.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"

#include "side_chat/side_chat_run_parts.hpp"

namespace corvane {

using namespace side_chat_parts;
namespace fs = std::filesystem;

void end_side_chat_run(SideChatRun& run, std::string const& text) {
    // The exchange empties the slot, so a second call for the same run finds no agent to kill.
    if (auto agent = std::exchange(run.slot, std::nullopt)) agent->connection->kill();
    SideChats& chats = run.chats;
    auto const on_screen = update_record(chats, run.session_id, run.token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        // Read before teardown_driver, which takes the open asks away and applies the runner
        // state, and so could change the answer.
        bool const open = state.turns_in_flight > 0 || busy(state);
        bool const shown = teardown_driver(record);
        record.turn_session_id.reset();
        record.side_chat.working = false;
        // An open turn is closed as failed with the text; with none open there is nothing to
        // finish, and the text becomes an error entry.
        if (open)
            finish_turn(state, StopReason::Failed, text, std::nullopt);
        else
            add_error_entry(state, text);
        record.side_chat.stop_reason = state.session.stop_reason;
        chats.publish_side_chat_changes(state);
        write_side(chats, run.session_id, record);
        chats.save_side_chat(run.session_id, record);
        return shown;
    });
    // The host and the session marker wait until update_record has returned, since
    // set_session_marker takes the state lock.
    if (on_screen.value_or(false)) chats.supervisor().host().close_on_screen_ask();
    chats.set_session_marker(run.session_id, BesideKind::SideChat, false);
}

bool record_side_chat_turn_end(SideChats& chats, std::string const& session_id, RunToken const& token,
                               SideChatTurnEnd end) {
    auto const taken = update_record(chats, session_id, token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        // With three turns in flight and no error, the count drops to two and the side chat goes
        // on. An error finishes the turn whatever the count.
        if (state.turns_in_flight < 2 || end.error)
            finish_turn(state, end.stop_reason, end.error, std::nullopt);
        else
            --state.turns_in_flight;
        record.side_chat.stop_reason = state.session.stop_reason;
        record.turn_session_id.reset();
        std::optional<std::pair<std::string, std::string>> search;
        // The pair is copied out here because the search below runs after the record step, when
        // the record may change.
        if (note_turn_end(record.side_chat, end.conversation, end.first_prompt))
            search.emplace(*record.side_chat.conversation, *record.side_chat.first_prompt);
        chats.publish_side_chat_changes(state);
        write_side(chats, session_id, record);
        chats.save_side_chat(session_id, record);
        return search;
    });
    if (!taken) return false;
    // The end is recorded even when there is nothing to search for, so the result is still true;
    // false is kept for a record step that did not run.
    if (!*taken) return true;
    // The agent's files are read with no lock held; the notes count only for the same first prompt.
    auto const& [conversation, first_prompt] = **taken;
    auto const start = find_conversation_start(end.projects, conversation, first_prompt);
    if (!start) return true;
    (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
        // The first prompt may have changed during the search, and a start found for the earlier
        // one must not be noted.
        if (record.side_chat.first_prompt != first_prompt) return false;
        write_side_chat_notes(record.side_chat, end.start_time, *start);
        chats.save_side_chat(session_id, record);
        return true;
    });
    return true;
}

// Leaves a cancelled turn in the transcript: the messages are marked as sent, a turn is begun for
// them, and it is ended at once. With other turns in flight just the count goes down, so those
// stay open.
void record_side_chat_cancelled(SideChats& chats, std::string const& session_id, RunToken const& token,
                                std::vector<std::string> const& message_ids) {
    (void)update_record(chats, session_id, token, [&](SideChatRecord& record) {
        LiveSession& state = record.state;
        (void)teardown_driver(record);
        mark_messages_sent(state, message_ids);
        begin_turn(state);
        mark_turn_message(state, message_ids);
        if (state.turns_in_flight > 1)
            --state.turns_in_flight;
        else
            finish_turn(state, StopReason::Cancelled, std::nullopt, std::nullopt);
        record.side_chat.stop_reason = StopReason::Cancelled;
        chats.publish_side_chat_changes(state);
        write_side(chats, session_id, record);
        return true;
    });
}

// Hands back whether an ask was on screen instead of closing it, which leaves that step to the
// caller.
std::optional<bool> release_side_chat_turn(SideChats& chats, std::string const& session_id, RunToken const& token) {
    return update_record(chats, session_id, token, [&](SideChatRecord& record) { return teardown_driver(record); });
}

}  // namespace corvane
