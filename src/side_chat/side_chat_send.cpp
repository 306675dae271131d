// Asking the side chat: the person's message checked, recorded and handed to the side chat's
// thread (started when none runs).
#include "side_chat/side_chat_run.hpp"

#include "side_chat/side_chat_start.hpp"
#include "store/kept_images.hpp"
#include "supervisor/person_messages.hpp"
#include "transcript/entries.hpp"
#include "transcript/turns.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/time_text.hpp"
#include "util/try.hpp"

#include "side_chat/side_chat_run_parts.hpp"

namespace corvane {

using namespace side_chat_parts;
namespace fs = std::filesystem;

void spawn_side_chat_thread(SideChats& chats, std::string const& session_id, AgentId agent, SideChatRecord& record,
                            SideChatMessage message) {
    // The message is copied, not moved, because a send that fails must leave it whole for the new
    // inbox below. side_chat_events empties its inbox and drops record.sender in one with_record
    // pass, so a message sent from such a pass is either found there or meets no sender and starts
    // a new thread.
    if (record.sender && record.sender->send(side_chat_event::Message{message})) return;

    // The message is put in the inbox before the thread exists, so the thread's first look at it
    // finds work and not silence.
    SideChatInbox inbox = make_side_chat_inbox();
    (void)inbox.sender.send(side_chat_event::Message{std::move(message)});
    record.sender = inbox.sender;
    // The shared pointer lets the lambda be copied without copying the inbox. The body moves the
    // inbox out, so it is good for one run.
    auto held = std::make_shared<SideChatInbox>(std::move(inbox));
    bool const started =
        chats.supervisor().start_owned_thread(
            [&chats, session_id, agent, held, token = record.run_token](std::stop_token stop) {
                // The token is the record's at the time of starting. The thread compares it with
                // the record later, and stops when the record has gone on to another run.
                side_chat_events(chats, session_id, agent, std::move(*held), token, std::move(stop));
            });
    if (started) return;
    // Without a thread nobody reads this inbox, so the sender must go, or the next ask would post
    // into it. The failure is shown as an entry in the side chat; side_ask itself still returns
    // success.
    record.sender.reset();
    add_error_entry(record.state, started_failed("the program is closing"));
    chats.publish_side_chat_changes(record.state);
    write_side(chats, session_id, record);
}

// Checks come first and change nothing in the conversation, so a refused message leaves no entry.
// The changes then happen in one with_record pass, and what has to be told to the rest of the
// program is carried out of it in locals and done afterwards.
std::expected<void, CommandError> side_ask(SideChats& chats, std::string const& session_id, std::string const& text,
                                           std::vector<MessageImage> const& images) {
    Supervisor& supervisor = chats.supervisor();
    // 1, 2. The session and the message.
    AgentId const agent = TRY(chats.side_chat_agent(session_id));
    std::string const trimmed(trim_white_space(text));
    // An empty text is fine when an image comes with it; only a message with neither is refused.
    if (trimmed.empty() && images.empty())
        return std::unexpected(CommandError::make(ErrorCode::Invalid, "Nothing to send."));

    // 3 to 6. The names.
    auto const names = supervisor.command_names(session_id);
    std::optional<std::string> title;
    {
        // The title is copied out and the lock given back at the end of this block, before the
        // side chat is loaded and its record entered.
        auto state = supervisor.lock();
        auto const* slot = TRY(find_session(*state, session_id));
        title = slot->live.session.title;
    }
    TRY(chats.load_side_chat(session_id));
    std::optional<bool> waits_now;
    auto stored_session = chats.with_record(session_id, [&](SideChatRecord& record) {
        waits_now = SideChats::sync_waits(record);
        return record.side_chat.session;
    });
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    // There are two layers here: no outer value means there is no record, while an empty inner one
    // only means that no name is stored yet.
    if (!stored_session) return std::unexpected(missing_session(session_id));
    auto const blank = [](std::optional<std::string> const& value) {
        return !value || trim_white_space(*value).empty();
    };
    // The stored name wins, so the name stays the same when the title changes later. A stored name
    // of only spaces with the title "Fix build" gives "Fix build"; with both blank it is "the
    // session".
    std::string const session_name = !blank(*stored_session) ? *stored_session
                                     : !blank(title)          ? *title
                                                              : std::string("the session");

    // 7, 8. The start, which refuses commands.
    auto const start = TRY(make_side_chat_hook(agent, session_name));
    if (start.refuses_commands && is_slash_command(trimmed, names))
        return std::unexpected(
            CommandError::make(ErrorCode::Invalid, "Commands don't run in the side chat. Ask in words."));

    // 9. The images.
    std::vector<MessageImage> kept;
    // Images are kept before the entry is added, since the entry refers to the kept ones. The
    // first that fails ends the ask with nothing recorded.
    for (auto const& image : images) {
        auto one = keep_message_image(supervisor.store().images_folder(), image);
        if (!one) return std::unexpected(CommandError::make(ErrorCode::Internal, std::move(one.error())));
        kept.push_back(std::move(*one));
    }

    // 10 to 14. Recorded and handed over.
    TRY(chats.load_side_chat(session_id));
    // Cleared so that the value from the first pass is not applied again if the second pass finds
    // no record.
    waits_now.reset();
    struct Asked {
        std::optional<CommandError> refused;
        std::optional<std::string> forked_name;
    };
    auto const asked = chats.with_record(session_id, [&](SideChatRecord& record) {
        Asked result;
        if (record.becoming_session) {
            result.refused =
                CommandError::make(ErrorCode::NotPending, "Not sent: this side chat is becoming a session of its own.");
            waits_now = SideChats::sync_waits(record);
            return result;
        }
        // No fork time means that the next turn forks afresh, so what belonged to an earlier
        // conversation is wiped. With `opened` off, start_side_chat puts the instructions ahead of
        // the prompt.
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
            // The ids are collected first, because taking a request changes the pending ones.
            for (auto const& ask_id : collect_ask_ids(record.state.session.pending))
                (void)take_pending_request(record.state, ask_id);
            record.ask_ids.clear();
            if (start.message_target)
                record.state.peer_link = PeerLink{peer::TheSession{}, session_name};
            else
                record.state.peer_link.reset();
            chats.save_side_chat(session_id, record);
            if (start.message_target) result.forked_name = side.name;
        }
        // Judged before the new entry is added, so that the entry does not count towards its own
        // waiting.
        bool const queued = record.side_chat.working || (record.sender && record.state.turns_in_flight > 0);
        std::string const entry_id = add_prompt_entry(record.state, trimmed, kept, queued, false, std::nullopt);
        chats.publish_side_chat_changes(record.state);
        write_side(chats, session_id, record);
        // The entry must exist by now: the thread marks it as sent by this id, and a failed start
        // adds its error after it.
        spawn_side_chat_thread(chats, session_id, agent, record, SideChatMessage{entry_id, trimmed, kept, false});
        waits_now = SideChats::sync_waits(record);
        return result;
    });
    // Applied before the refusal is returned, because the refused path also sets it.
    if (waits_now) chats.set_side_waits(session_id, *waits_now);
    if (!asked) return std::unexpected(missing_session(session_id));
    if (asked->forked_name) chats.set_side_peer(session_id, *asked->forked_name);
    if (asked->refused) return std::unexpected(*asked->refused);
    return {};
}

}  // namespace corvane
