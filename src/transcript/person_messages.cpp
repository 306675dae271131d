/*
 * Carries a person's message through its states in the main transcript: entered, queued or joined
 * to a turn, read by the agent, or dropped. The id given out when the entry is made ties it to its
 * prompt mark and is what later calls use to find it again. A changed entry is written as an
 * altered copy, through upsert_entry, or move_entry_after when its place changes too. Session
 * fields such as the outcome, stop reason and turn count steer these steps, and the status is
 * refreshed after them. Smaller functions track side waits and look up a command's output file.
 */
#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

[[nodiscard]] std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto const first = text.find_first_not_of(blanks);
    // Text of blanks alone ends here, since substr would throw on a start of npos.
    if (first == std::string_view::npos) return {};
    // For "\t/clear \n" the first kept byte is 1 and the last 6, so the length is 6 - 1 + 1 = 6.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string add_prompt_entry(LiveSession& live, std::string text, std::vector<MessageImage> const& images, bool queued,
                             bool taken, std::optional<Via> via) {
    if (live.session.outcome) {
        live.session.outcome.reset();
        live.dirty = true;
        refresh_status(live);
    }
    std::string id = "p-" + new_random_id(*live.clock);
    entry::Message message;
    message.id = id;
    message.role = Role::Person;
    message.text = std::move(text);
    message.at = now_timestamp(*live.clock);
    message.queued = queued;
    message.joined = taken;
    message.unread = taken;
    message.via = via;
    for (auto const& image : images) message.images.push_back(MessageImage{image.id, image.mime_type, std::nullopt});
    upsert_entry(live, std::nullopt, std::move(message));
    // A new message replaces what a rewind offered back; what a take-back handed back stays offered.
    if ((!via || *via == Via::DecideRun) && live.rewound_texts && !live.rewound_texts->handed_back)
        live.rewound_texts.reset();
    return id;
}

// The entry starts joined and unread, not queued. Its mark carries the same id, by which
// note_steer_taken later flags or erases it.
std::string add_prompt_entry_plain(LiveSession& live, std::string text, std::vector<MessageImage> const& images,
                                   std::optional<Via> via) {
    std::string id = add_prompt_entry(live, std::move(text), images, false, true, via);
    live.prompt_marks.push_back(PromptMark{id, false});
    return id;
}

void note_steer_taken(LiveSession& live, std::string const& message_id, std::optional<std::string> const& agent_id) {
    bool const in_turn = live.turns_in_flight > 0;
    // Only a message taken outside a turn, with neither runner flag set, can go back; with no stop
    // reason, or EndTurn, it is settled as read below.
    if (!in_turn && !live.runner_names_steers && !live.runner_takes_back) {
        auto const& stop = live.session.stop_reason;
        if (stop && *stop != StopReason::EndTurn) {
            // The turn was refused or failed before the agent got to the message: it goes back.
            take_back_messages(live, {message_id});
            refresh_status(live);
            return;
        }
    } else {
        if (live.runner_names_steers && !agent_id)
            log_line(fmt::format("corvane sessions: {} had a steer taken with no id, though its adapter names them: "
                                 "read when the prompt closes",
                                 live.session.id));
        if (in_turn) {
            // Pushed even when empty, so the list keeps one element for each steer taken in the
            // turn.
            live.taken_steer_ids.push_back(agent_id);
            if (!live.runner_names_steers) {
                live.unnamed_taken_steers.push_back(message_id);
                for (auto& mark : live.prompt_marks)
                    if (mark.entry_id == message_id) mark.taken = true;
            }
            live.turn_answered = false;
            live.resumed_after_answer = false;
        }
    }
    live.cleared_this_turn = false;

    // Outer empty: no reading is recorded for this agent id. Inner empty: it was read, but there
    // is no entry to move behind.
    std::optional<std::optional<std::string>> read;
    if (agent_id)
        if (auto const it = live.read_steers.find(*agent_id); it != live.read_steers.end()) read = it->second;

    auto const at = entry_index(live.entries, message_id);
    auto const* message = at ? std::get_if<entry::Message>(&live.entries[*at]) : nullptr;
    if (message == nullptr) {
        refresh_status(live);
        return;
    }
    entry::Message copy = *message;
    bool const was_unread = message->unread;
    copy.queued = false;
    copy.joined = true;
    // Stays unread only while a turn runs and no reading is recorded; outside a turn it becomes
    // read at once.
    copy.unread = in_turn && was_unread && !read.has_value();
    if (agent_id) copy.agent_id = agent_id;
    if (!in_turn)
        std::erase_if(live.prompt_marks, [&](PromptMark const& mark) { return mark.entry_id == message_id; });
    // A message that was already read keeps its place, so a repeated call does not move it again.
    if (in_turn && was_unread && read && *read)
        move_entry_after(live, std::move(copy), **read);
    else
        upsert_entry(live, std::nullopt, std::move(copy));
    refresh_status(live);
}

void note_clear_command(LiveSession& live, std::string const& prompt_id, std::string_view text) {
    // Only the whole trimmed text counts: " /clear\n" matches, "/clear now" does not.
    if (trimmed(text) == "/clear") live.pending_clear_prompt = prompt_id;
}

void drop_queued_messages(LiveSession& live, std::vector<std::string> const& ids) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < live.entries.size(); ++i)
        if (auto const* message = std::get_if<entry::Message>(&live.entries[i]);
            message != nullptr && message->queued && std::ranges::find(ids, message->id) != ids.end())
            found.push_back(i);
    // Ids that are unknown or no longer queued are passed over; if none is left, no follow-up
    // becomes due.
    if (found.empty()) return;
    std::vector<std::string> removed;
    for (std::size_t const i : found) {
        auto const& message = std::get<entry::Message>(live.entries[i]);
        // The text and id are copied out here because the entry is gone after the removal below.
        if (message.via == Via::SideChat) live.side_chat_taken_back.push_back(message.text);
        removed.push_back(message.id);
    }
    // Removed from the back so the remaining positions stay valid: with 2 and 5, removing 2 first
    // would shift 5 to 4.
    for (auto it = found.rbegin(); it != found.rend(); ++it) (void)remove_main_entry(live, *it);
    live.follow_up_due = true;
    for (auto& id : removed) live.events.emplace_back(SessionEvent::EntryRemoved{live.session.id, std::move(id), std::nullopt});
}

void note_side_waits(LiveSession& live, std::optional<std::string> time) {
    Session& session = live.session;
    // Only presence is compared: a new time while one is set leaves the first standing and sends
    // no second notice.
    if (session.side_waits.has_value() == time.has_value()) return;
    session.side_waits = time;
    live.dirty = true;
    if (time)
        live.late_events.emplace_back(SessionEvent::Notice{session.id, session.project_id, NoticeKind::Ask, *time, true});
}

// Outer empty means no command has this id; inner empty means the command has no output file. The
// main transcript is searched before the keyed ones.
std::optional<std::optional<std::string>> command_output_file(LiveSession const& live, std::string const& entry_id) {
    auto const find_in = [&](auto const& list) -> std::optional<std::optional<std::string>> {
        for (auto const& entry : list)
            if (auto const* command = std::get_if<entry::Command>(&entry); command != nullptr && command->id == entry_id)
                return command->output_file;
        return std::nullopt;
    };
    if (auto found = find_in(live.entries)) return found;
    for (auto const& [key, list] : live.keyed_transcripts)
        if (auto found = find_in(list)) return found;
    return std::nullopt;
}

}  // namespace corvane
