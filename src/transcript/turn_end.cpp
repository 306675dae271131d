/*
 * Closes a turn: finish_turn takes the session from running to settled, and several of the other
 * functions are its steps, while the two that fail everything open stand apart from it. Control
 * runs from the messages the agent never read, through pending asks and the outcome, to subagents,
 * tool calls and a possible error entry. The state shared is the LiveSession, where one step reads
 * flags that a later one clears, so the order of steps matters. Loops that rewrite entries first
 * collect ids or copies, because the rewrite works on the same list.
 */
#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "transcript/entries.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"
#include "util/turn_ending.hpp"
#include "util/log_lines.hpp"

namespace corvane {

namespace {

template <typename List, typename Value>
[[nodiscard]] bool has(List const& list, Value const& value) {
    return std::ranges::find(list, value) != std::ranges::end(list);
}

// Gives the first match. The position goes stale once entries are moved or removed, so it is
// looked up afresh for each id.
template <class List>
[[nodiscard]] std::optional<std::size_t> index_of(List const& entries, std::string_view id) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].id() == id) return i;
    return std::nullopt;
}

// The lambda spells out its reference return type: with a deduced one it would return a copy, and
// this function would hand out a dangling reference. The result lives as long as the request.
[[nodiscard]] std::optional<std::string> const& subagent_of(PendingRequest const& request) {
    return std::visit([](auto const& ask) -> std::optional<std::string> const& { return ask.subagent_id; },
                      static_cast<PendingRequest::variant const&>(request));
}

[[nodiscard]] bool is_open(ToolStatus status) {
    return status == ToolStatus::Pending || status == ToolStatus::InProgress;
}

// Fails the chosen open calls in byte order of their ids and applies their effects; a
// subagent's own call shows in the main transcript and in the subagent's own.
template <typename Choose>
void fail_open_tool_calls(LiveSession& live, Choose choose) {
    // Ids are collected before anything is applied, since the effects get the whole session while
    // the loop would still be walking tool_calls. Sorting makes the order independent of the map's
    // own.
    std::vector<std::string> ids;
    for (auto const& [id, call] : live.tool_calls)
        if (is_open(call.status) && choose(id, call)) ids.push_back(id);
    std::ranges::sort(ids);
    for (auto const& id : ids) {
        auto const it = live.tool_calls.find(id);
        // The effects of an earlier id may have changed the map, so each record is looked up
        // again.
        if (it == live.tool_calls.end()) continue;
        it->second.status = ToolStatus::Failed;
        // A copy, so that the state handed over stays valid whatever the effects do to the record
        // in the session.
        ToolCallState const copy = it->second;
        if (copy.parent == id) {
            apply_tool_call_effects(live, id, std::nullopt, copy);
            apply_tool_call_effects(live, id, id, copy);
        } else {
            apply_tool_call_effects(live, id, copy.parent, copy);
        }
    }
}

// Puts the person's messages the agent never read before the next agent message, or at the end.
void place_unread_messages(LiveSession& live) {
    std::vector<std::string> ids;
    for (auto const& entry : live.entries)
        if (auto const* message = std::get_if<entry::Message>(&entry); message != nullptr && message->unread)
            ids.push_back(message->id);
    // Marks that point at these messages go first, because the messages are about to change place.
    std::erase_if(live.prompt_marks, [&](PromptMark const& mark) { return has(ids, mark.entry_id); });
    // Several unread messages keep their order: U1 U2 A becomes U2 U1 A after the first pass, then
    // U1 U2 A after the second.
    for (auto const& id : ids) {
        auto const p = index_of(live.entries, id);
        if (!p) continue;
        TranscriptEntry clone = live.entries[*p];
        auto* copy = std::get_if<entry::Message>(&clone);
        if (copy == nullptr) continue;
        copy->unread = false;
        // Positions in the transcript without the entry itself.
        auto const shortened = [&](std::size_t k) -> TranscriptEntry const& {
            return live.entries[k < *p ? k : k + 1];
        };
        // Cannot wrap below zero, as the entry at *p exists.
        std::size_t const length = live.entries.size() - 1;
        // The search starts at the message's own place, so it only ever moves later. With A B U C
        // D, where C is a tool call and D an agent message, p is 2, the list without U is A B C D,
        // k stops at 3, and U lands after C.
        std::size_t k = *p;
        for (; k < length; ++k) {
            auto const* message = std::get_if<entry::Message>(&shortened(k));
            if (message != nullptr && message->role == Role::Claude) break;
        }
        // k is 0 only when the message is first and nothing, or an agent message, follows it.
        // There is no entry to move it after, so it is only written back with unread cleared.
        if (k > 0)
            move_entry_after(live, std::move(clone), shortened(k - 1).id());
        else
            upsert_entry(live, std::nullopt, std::move(clone));
    }
}

}  // namespace

void fail_all_open_tool_calls(LiveSession& live) {
    fail_open_tool_calls(live, [](std::string const&, ToolCallState const&) { return true; });
}

// Works on the shown entries alone and leaves the records in tool_calls as they are, unlike
// fail_all_open_tool_calls.
void fail_open_tool_entries(LiveSession& live) {
    auto const fail_in = [&](std::optional<std::string> const& key, auto const& list) {
        std::vector<entry::Tool> open;
        for (auto const& entry : list)
            if (auto const* tool = std::get_if<entry::Tool>(&entry); tool != nullptr && is_open(tool->status))
                open.push_back(*tool);
        for (auto& tool : open) {
            tool.status = ToolStatus::Failed;
            upsert_entry(live, key, std::move(tool));
        }
    };
    fail_in(std::nullopt, live.entries);
    // The keys are copied so that the map is not being iterated while entries are written into its
    // transcripts.
    std::vector<std::string> keys;
    for (auto const& [key, list] : live.keyed_transcripts) keys.push_back(key);
    for (auto const& key : keys) fail_in(key, live.keyed_transcripts[key]);
}

void cancel_open_compactions(LiveSession& live) {
    live.compaction_summaries.clear();
    std::vector<entry::Compaction> open;
    for (auto const& entry : live.entries)
        if (auto const* compaction = std::get_if<entry::Compaction>(&entry);
            compaction != nullptr && compaction->status == CompactionStatus::InProgress)
            open.push_back(*compaction);
    for (auto& compaction : open)
        upsert_entry(live, std::nullopt,
                     entry::Compaction{std::move(compaction.id), CompactionStatus::Cancelled, std::move(compaction.at),
                                       std::nullopt});
}

void settle_turn_outcome(LiveSession& live) {
    Session& session = live.session;
    // The exchange makes each change of the last message count once. When nothing is pending, the
    // stored outcome stays; when something is pending but no message or ending is found, it is
    // cleared.
    if (std::exchange(live.outcome_pending, false)) {
        std::optional<Outcome> outcome;
        if (session.last_message) {
            // Read where it is: a long message is not copied while the lock is held (the entry's
            // change below leaves the session's last message as it is).
            std::string const& text = *session.last_message;
            if (auto ending = read_turn_ending(text)) {
                // Searches from the newest entry back, so when two agent messages have identical
                // text the later one gets the ending. The post-decrement lets the unsigned index
                // cover 0 and still stop.
                for (std::size_t i = live.entries.size(); i-- > 0;) {
                    auto const* message = std::get_if<entry::Message>(&live.entries[i]);
                    if (message == nullptr || message->role != Role::Claude || message->text != text) continue;
                    entry::Message copy = *message;
                    copy.ending = ending->ending;
                    upsert_entry(live, std::nullopt, std::move(copy));
                    break;
                }
                outcome = std::move(ending->outcome);
            } else if (auto const lines = text_when_no_ending(text)) {
                // The agent's own lines: quoted, on the one line.
                log_line(fmt::format("corvane sessions: {} ended on marker-like lines read as no ending: {}",
                                     session.id, quote_outside(*lines)));
            }
        }
        session.outcome = std::move(outcome);
    }
    // finish_turn relies on cleared_this_turn still being set here, clears it only afterwards, and
    // then gives review_not_needed its final value.
    live.review_not_needed = live.cleared_this_turn;
    live.dirty = true;
}

void take_back_messages(LiveSession& live, std::vector<std::string> const& ids) {
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < live.entries.size(); ++i)
        if (auto const* message = std::get_if<entry::Message>(&live.entries[i]);
            message != nullptr && message->role == Role::Person && message->joined &&
            has(ids, message->id))
            selected.push_back(i);
    // Without a match nothing is touched, neither the dirty flag nor follow_up_due.
    if (selected.empty()) return;

    live.follow_up_due = true;
    std::vector<PromptText> group;
    std::optional<std::string> first_id;
    for (std::size_t const i : selected) {
        auto const& message = std::get<entry::Message>(live.entries[i]);
        // Side-chat texts go to their own list and stay out of the merged prompt, but their
        // entries are removed below like the others.
        if (message.via == Via::SideChat) {
            live.side_chat_taken_back.push_back(message.text);
            continue;
        }
        if (!first_id) first_id = message.id;
        group.push_back({message.text, message.images});
    }
    if (!group.empty()) {
        std::vector<PromptText> prompts;
        std::string entry_id = *first_id;
        // A prompt already offered back is not lost: its text comes first in the merge and its
        // entry id is kept. With "a" waiting and "b", "c" taken back, the merge gets a, b, c.
        if (live.rewound_texts) {
            entry_id = live.rewound_texts->entry_id;
            prompts.push_back({live.rewound_texts->text, live.rewound_texts->images});
        }
        prompts.insert(prompts.end(), group.begin(), group.end());
        PromptText merged = merge_prompts(prompts);
        live.rewound_texts = Rewound{std::move(entry_id), std::move(merged.text), std::move(merged.images), 0, {}, true};
        // Counts once per call however many messages were merged, and not at all when only
        // side-chat messages were taken back.
        ++live.session.rewinds;
    }
    // Removal goes from the highest index down so the remaining indices stay right: with 2 and 5
    // selected, removing 2 first would shift the other to 4.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        TranscriptEntry removed = remove_main_entry(live, *it);
        live.events.emplace_back(SessionEvent::EntryRemoved{live.session.id, removed.id(), std::nullopt});
    }
    live.dirty = true;
}

void finish_turn(LiveSession& live, StopReason stop_reason, std::optional<std::string> error_text,
                 std::optional<AgentStatus> not_ready) {
    Session& session = live.session;
    // There are three kinds of ending: cancelled, an ordinary end, and any other stop reason,
    // which falls to the last branch wherever both flags are tested.
    bool const cancelled = stop_reason == StopReason::Cancelled;
    bool const end_turn = stop_reason == StopReason::EndTurn;

    finish_named_message_reading(live);
    live.turns_in_flight = 0;
    live.turn_message_id.reset();
    live.mode_switch_by_person = false;
    if (!(cancelled && live.taken_steer_ids.empty())) live.turn_message_follows.reset();

    // Messages the agent took but never read go back to the person when it named them.
    if (cancelled && live.interrupt_requested && live.interrupt_named_steers) {
        std::vector<std::string> named;
        // Steers taken without an agent id cannot be matched here and are skipped.
        for (auto const& id : live.taken_steer_ids)
            if (id) named.push_back(*id);
        std::vector<std::string> ids;
        for (auto const& entry : live.entries)
            if (auto const* message = std::get_if<entry::Message>(&entry);
                message != nullptr && message->role == Role::Person && message->joined && message->agent_id &&
                has(named, *message->agent_id) && !live.read_steers.contains(*message->agent_id))
                ids.push_back(message->id);
        take_back_messages(live, ids);
    }

    // Must be worked out before the interrupt, question and rejection flags are reset below.
    live.runner_takes_back = cancelled && live.runner_can_take_back && live.interrupt_requested &&
                             !live.question_at_interrupt && !live.rejected_in_turn;
    live.question_at_interrupt = false;
    live.rejected_in_turn = false;

    // The list is emptied on every ending, even when nothing is taken back. On the other endings
    // only messages still marked unread are returned to the person, and a missing entry is dropped
    // from the list.
    auto unnamed = std::exchange(live.unnamed_taken_steers, {});
    if (!end_turn && !live.runner_takes_back) {
        std::erase_if(unnamed, [&](std::string const& id) {
            auto const at = index_of(live.entries, id);
            if (!at) return true;
            auto const* message = std::get_if<entry::Message>(&live.entries[*at]);
            return message == nullptr || !message->unread;
        });
        take_back_messages(live, unnamed);
    }

    // Runs after both take-backs: it clears the unread marks the second one tests, and it should
    // move only the messages that remain.
    place_unread_messages(live);
    live.prompt_marks.clear();
    live.taken_steer_ids.clear();
    live.read_steers.clear();

    live.interrupt_requested = false;
    live.interrupt_named_steers = false;
    live.unprompted_begun = false;
    live.turn_answered = false;
    // Reads resumed_after_answer, so it has to stand before the reset on the next line.
    if (end_turn && live.resumed_after_answer && live.idle_reported) live.working_unprompted = true;
    live.resumed_after_answer = false;
    live.without_process = false;
    session.setup.reset();
    session.waiting_for.reset();
    live.open_messages.clear();

    bool const stand = session.standing_down || live.stood_down;
    session.standing_down = false;
    live.stood_down = false;
    live.steers_at_stand_down = false;

    // Asks raised by a background subagent that runs on outlive an ordinary end of the turn.
    auto const background = running_background_subagents(session.subagents);
    // A request without a subagent is dropped on every ending, and a cancelled or failed turn
    // drops them all.
    std::erase_if(session.pending, [&](PendingRequest const& request) {
        auto const& subagent = subagent_of(request);
        return !(end_turn && subagent && has(background, *subagent));
    });

    session.stop_reason = stop_reason;
    cancel_open_compactions(live);
    if (!end_turn || stand) {
        session.outcome.reset();
        // Dropping the pending mark as well keeps a later settle_turn_outcome from reading an
        // outcome out of this turn's message.
        live.outcome_pending = false;
    } else {
        settle_turn_outcome(live);
    }

    settle_grown_texts(live);

    bool const was_cleared = std::exchange(live.cleared_this_turn, false);
    live.pending_clear_prompt.reset();
    live.review_not_needed = end_turn && (stand || was_cleared);
    live.dirty = true;

    // Kept are backgrounded tasks and those whose call runs inside a subagent. A task of call "b"
    // with parent "a" stays; one whose call is unknown, has no parent or is its own parent goes.
    std::erase_if(live.beside_work, [&](auto const& item) {
        auto const& task = item.second;
        if (task.backgrounded) return false;
        auto const call = live.tool_calls.find(task.tool_call_id);
        bool const inside_subagent =
            call != live.tool_calls.end() && call->second.parent && *call->second.parent != task.tool_call_id;
        return !inside_subagent;
    });

    // Taken before the subagents are ended, so the cancelled branch can tell those stopped now
    // from those that had ended earlier.
    std::set<std::string> running_before;
    for (auto const& subagent : session.subagents)
        if (subagent.state == SubagentState::Running) running_before.insert(subagent.id);

    if (end_turn) {
        end_running_subagents(live, SubagentState::Failed, false);
    } else if (cancelled) {
        end_running_subagents(live, SubagentState::Stopped, true);
        std::set<std::string> stopped;
        for (auto const& subagent : session.subagents)
            if (running_before.contains(subagent.id) && subagent.state != SubagentState::Running)
                stopped.insert(subagent.id);
        std::set<std::string> backgrounded;
        for (auto const& [task_id, task] : live.beside_work)
            if (task.backgrounded) backgrounded.insert(task.tool_call_id);
        // Background calls are spared. Otherwise a top-level call, a subagent's own call and the
        // calls inside a subagent stopped just now fail, while calls inside a subagent that still
        // runs stay open.
        fail_open_tool_calls(live, [&](std::string const& id, ToolCallState const& call) {
            if (call.background || backgrounded.contains(id)) return false;
            return !call.parent || *call.parent == id || stopped.contains(*call.parent);
        });
    } else {
        end_running_subagents(live, SubagentState::Failed, true);
    }

    if (error_text)
        upsert_entry(live, std::nullopt,
                     entry::Error{"e-" + new_random_id(*live.clock), std::move(*error_text),
                                  now_timestamp(*live.clock), std::move(not_ready), true});
    // Comes last so that the status is worked out from the settled session, error entry included.
    refresh_status(live);
}

}  // namespace corvane
