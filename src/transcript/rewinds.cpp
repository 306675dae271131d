/*
 * Works out which of the person's messages a conversation can go back to, and carries that out by
 * cutting the transcript there and keeping the removed prompts for reuse. The list of points is
 * derived afresh from `live.entries` each time, while the session stores just the entry ids. The
 * cut also drops the tables that hang on removed entries and rebuilds the session's closing fields
 * from what is left. The last part brackets a replay with `insert_cursor` and `replay_start`;
 * while the cursor is set, no rewind point is offered.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "agents/agent_adapter.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "util/turn_ending.hpp"

namespace corvane {

namespace {

// Entries that neither start nor break an exchange between the person and the agent.
[[nodiscard]] bool is_aside(TranscriptEntry const& entry) {
    // The walks below step over these, so an error between two of the person's messages does not
    // split them into separate prompts.
    return std::holds_alternative<entry::Error>(entry) || std::holds_alternative<entry::Restarted>(entry) ||
           std::holds_alternative<entry::RestartCancelled>(entry) || std::holds_alternative<entry::Switch>(entry) ||
           std::holds_alternative<entry::Notice>(entry);
}

// Empty text counts as blank too, since the search then finds nothing.
[[nodiscard]] bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The search goes on behind the inserted text, so a replacement is not itself replaced. `from`
// must not be empty: it would match at each position and the text would grow without end.
void replace_all(std::string& text, std::string const& from, std::string const& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// The indexes in the result fit `live.entries` as it stands now and go stale once entries are
// added or removed. One queued message anywhere is enough to empty the list.
std::vector<RewindPoint> rewind_points(LiveSession const& live) {
    if (!adapter_for(live.session.agent).can_rewind() || !is_at_rest_now(live) || live.insert_cursor) return {};
    for (auto const& entry : live.entries)
        if (auto const* message = std::get_if<entry::Message>(&entry); message != nullptr && message->queued) return {};

    // What a person's message at this point would answer: nothing yet, something that cannot be
    // rewound to, or the agent's own message id.
    enum class State : std::uint8_t { Start, Cleared, Agent };
    // `Start` lasts until the first entry that is not an aside; a message met in it gets a point
    // without an agent message, as nothing comes before it.
    State state = State::Start;
    std::string agent_message;
    std::optional<std::string> continued_since;
    std::vector<RewindPoint> points;

    for (std::size_t i = 0; i < live.entries.size(); ++i) {
        auto const& entry = live.entries[i];
        if (auto const* message = std::get_if<entry::Message>(&entry)) {
            // Messages stamped no later than the continuation get no point, and an agent message
            // among them cannot serve as the one a later message answers.
            if (continued_since && message->at <= *continued_since) {
                state = State::Cleared;
                continue;
            }
            if (message->role == Role::Person) {
                bool const open = !message->queued && !message->joined;
                if (message->via != Via::SideChat && open) {
                    if (state == State::Start)
                        points.push_back({i, std::nullopt});
                    else if (state == State::Agent && message->follows == agent_message)
                        points.push_back({i, agent_message});
                }
                // This holds for side-chat and joined messages too: they get no point and also
                // stop the next message from getting one.
                state = State::Cleared;
            } else if (message->id.size() < 2 || !message->id.starts_with("m-")) {
                state = State::Agent;
                agent_message = message->id;
            } else {
                // An id starting with "m-" is not the agent's own, so there is nothing to name as
                // the place to return to.
                state = State::Cleared;
            }
        } else if (is_aside(entry)) {
        } else if (std::holds_alternative<entry::Compaction>(entry) || std::holds_alternative<entry::Cleared>(entry)) {
            // Points already found lie before the cut in the agent's context and are dropped; new
            // ones need another agent message first.
            points.clear();
            state = State::Cleared;
        } else if (auto const* continued = std::get_if<entry::Continued>(&entry)) {
            points.clear();
            state = State::Cleared;
            continued_since = continued->at;
        } else {
            // A tool call after the agent's message, for instance, means the next person's message
            // no longer directly answers it.
            state = State::Cleared;
        }
    }
    return points;
}

// Compares the ids before storing them, so an unchanged list does not mark the session dirty.
void refresh_rewind_points(LiveSession& live) {
    std::vector<std::string> ids;
    for (auto const& point : rewind_points(live)) ids.push_back(live.entries[point.index].id());
    if (ids == live.session.rewindable) return;
    live.session.rewindable = std::move(ids);
    live.dirty = true;
}

// Checks both the bound and the id, because the points may have been computed before the entries
// changed.
std::optional<RewindPoint> find_rewind_point(std::vector<RewindPoint> const& points, LiveSession const& live,
                                             std::string const& entry_id) {
    for (auto const& point : points)
        if (point.index < live.entries.size() && live.entries[point.index].id() == entry_id) return point;
    return std::nullopt;
}

// Computes the points again instead of relying on `session.rewindable`, so an id that has stopped
// being a point gives nothing.
std::optional<RewindTarget> rewind_targets(LiveSession const& live, std::string const& entry_id) {
    auto const point = find_rewind_point(rewind_points(live), live, entry_id);
    if (!point) return std::nullopt;
    auto const* message = std::get_if<entry::Message>(&live.entries[point->index]);
    if (message == nullptr) return std::nullopt;
    return RewindTarget{rewound_prompt(live.entries, point->index), point->uuid, message->agent_id};
}

// Reads the setting backwards from the first Chrome switch at or after the entry. With no such
// switch the transcript does not tell, and the answer is `Unknown`.
ChromeAt chrome_at_entry(LiveSession const& live, std::string const& entry_id) {
    auto const from = entry_index(live.entries, entry_id);
    if (!from) return ChromeAt::Unknown;
    for (std::size_t i = *from; i < live.entries.size(); ++i) {
        auto const* change = std::get_if<entry::Switch>(&live.entries[i]);
        if (change == nullptr || change->what != SwitchLine::Chrome) continue;
        // Switched on later: it was off at the message.
        return change->to.id == "on" ? ChromeAt::Off : ChromeAt::On;
    }
    return ChromeAt::Unknown;
}

// Gathers the run of the person's messages from `index`, which must be within the list. Person
// "a", an error, person "b", then an agent message gives "a" and "b" joined by a blank line.
Rewound rewound_prompt(EntryList const& entries, std::size_t index) {
    std::vector<PromptText> prompts;
    for (std::size_t i = index; i < entries.size(); ++i) {
        auto const& entry = entries[i];
        if (is_aside(entry)) continue;
        auto const* message = std::get_if<entry::Message>(&entry);
        if (message == nullptr || message->role != Role::Person || message->joined) break;
        // A side-chat message is left out but does not end the run, unlike a joined one.
        if (message->via == Via::SideChat) continue;
        prompts.push_back({message->text, message->images});
    }
    PromptText merged = merge_prompts(prompts);
    return Rewound{entries[index].id(), std::move(merged.text), std::move(merged.images), 0, {}, false};
}

// Images are appended in prompt order, so the markers in later texts must shift by the number of
// images already merged.
PromptText merge_prompts(std::vector<PromptText> const& prompts) {
    PromptText merged;
    for (auto const& prompt : prompts) {
        if (!merged.text.empty()) merged.text += "\n\n";
        std::string text = prompt.text;
        // With 2 images before, a prompt with 3 turns #3 into #5, #2 into #4 and #1 into #3. Going
        // upwards, #1 would become #3 and then #5.
        std::size_t const before = merged.images.size();
        // From the highest number down, so that no marker is renumbered twice.
        if (before > 0)
            for (std::size_t n = prompt.images.size(); n >= 1; --n)
                replace_all(text, "[Image #" + std::to_string(n) + "]", "[Image #" + std::to_string(n + before) + "]");
        merged.text += text;
        merged.images.insert(merged.images.end(), prompt.images.begin(), prompt.images.end());
    }
    return merged;
}

// Removes the entry and everything after it. An unknown id changes nothing; whether the entry is a
// rewind point is for the caller to settle first.
void rewind_entries(LiveSession& live, std::string const& entry_id) {
    auto const index = entry_index(live.entries, entry_id);
    if (!index) return;
    Session& session = live.session;
    live.follow_up_due = true;

    // Must be read before the entries are removed below.
    Rewound fresh = rewound_prompt(live.entries, *index);
    // Text handed back earlier is kept behind the fresh text, with its image markers renumbered;
    // text not handed back is simply replaced.
    if (live.rewound_texts && live.rewound_texts->handed_back) {
        PromptText merged = merge_prompts({{fresh.text, fresh.images}, {live.rewound_texts->text, live.rewound_texts->images}});
        fresh.text = std::move(merged.text);
        fresh.images = std::move(merged.images);
        fresh.handed_back = true;
    }
    live.rewound_texts = std::move(fresh);
    ++session.rewinds;

    // Ids are noted front to back before the removal, which runs from the end, so the events
    // follow transcript order.
    std::vector<std::string> removed;
    for (std::size_t i = *index; i < live.entries.size(); ++i) removed.push_back(live.entries[i].id());
    while (live.entries.size() > *index) (void)remove_main_entry(live, live.entries.size() - 1);
    for (auto const& id : removed) live.events.emplace_back(SessionEvent::EntryRemoved{session.id, id, std::nullopt});

    std::set<std::string> const gone(removed.begin(), removed.end());
    std::erase_if(session.subagents, [&](Subagent const& subagent) {
        if (!gone.contains(subagent.id)) return false;
        live.keyed_transcripts.erase(subagent.id);
        live.keyed_ids.erase(subagent.id);
        live.keyed_layouts.erase(subagent.id);
        live.background_agent_calls.erase(subagent.id);
        // `ended_task_states` is keyed by task id, so it has to be cleared before the row that
        // leads from the call to its task.
        if (auto const task = live.agent_task_of_call.find(subagent.id); task != live.agent_task_of_call.end()) {
            live.ended_task_states.erase(task->second);
            live.agent_task_of_call.erase(task);
        }
        return true;
    });
    std::erase_if(live.tool_calls, [&](auto const& item) { return gone.contains(item.first); });
    live.call_trees.clear();

    entry::Message const* last = nullptr;
    for (std::size_t i = live.entries.size(); i-- > 0 && last == nullptr;)
        if (auto const* message = std::get_if<entry::Message>(&live.entries[i]);
            message != nullptr && message->role == Role::Claude)
            last = message;
    // With no agent message left, the last message, stop reason and outcome all end up empty.
    session.last_message = last ? std::optional<std::string>(last->text) : std::nullopt;
    session.stop_reason = last ? std::optional<StopReason>(StopReason::EndTurn) : std::nullopt;
    session.outcome.reset();
    if (last != nullptr && last->ending)
        if (auto ending = read_turn_ending(last->text)) session.outcome = std::move(ending->outcome);

    live.open_messages.clear();
    live.turn_message_id.reset();
    live.outcome_pending = false;
    live.unprompted_begun = false;
    live.woken_by_task = false;
    live.hold_reply = false;
    live.wakeup_did_other_work = false;
    live.wakeup_was_noop = false;
    live.held_reply.reset();
    live.seen = true;
    live.dirty = true;
    refresh_status(live);
}

// Takes `turn_message_follows` out of the session, so a second call gives nothing even when the
// first one failed. A target comes back only if the turn holds nothing but plain person's
// messages, blank agent text, asides and interruptions.
std::optional<std::string> empty_turn_rewind_target(LiveSession& live) {
    auto const follows = std::exchange(live.turn_message_follows, std::nullopt);
    if (!follows) return std::nullopt;
    auto const from = entry_index(live.entries, *follows);
    if (!from) return std::nullopt;
    for (std::size_t i = *from; i < live.entries.size(); ++i) {
        auto const& entry = live.entries[i];
        if (is_aside(entry) || std::holds_alternative<entry::Interrupted>(entry)) continue;
        auto const* message = std::get_if<entry::Message>(&entry);
        if (message == nullptr) return std::nullopt;
        bool const plain_person = message->role == Role::Person && !message->joined && !message->via;
        bool const blank_agent = message->role == Role::Claude && is_blank(message->text);
        if (!plain_person && !blank_agent) return std::nullopt;
    }
    // The stretch may be empty and still not be open to rewinding, for instance while a message is
    // queued.
    if (!rewind_targets(live, *follows)) return std::nullopt;
    return follows;
}

// An index past the end is pulled back to it, so the replay then appends.
void begin_replay(LiveSession& live, std::size_t index) {
    index = std::min(index, live.entries.size());
    live.insert_cursor = index;
    live.replay_start = index;
}

// Keeping the replay clears both marks. Otherwise the cursor stays set, and the replay remains
// open for another try.
void settle_replay(LiveSession& live, bool keep) {
    live.open_messages.clear();
    if (!live.insert_cursor) {
        live.replay_start.reset();
        return;
    }
    if (keep) {
        live.insert_cursor.reset();
        live.replay_start.reset();
        return;
    }
    // Only what this replay inserted goes; what arrived meanwhile (the person's queued message, the
    // errors of the failed load) stays after it, and the next replay starts at the same place.
    std::size_t const start = std::min(live.replay_start.value_or(0), *live.insert_cursor);
    // The loop needs `remove_main_entry` to draw the cursor back with each removal: from start 4
    // and cursor 7, three entries go.
    std::vector<std::string> removed;
    while (*live.insert_cursor > start) removed.push_back(remove_main_entry(live, start).id());
    for (auto& id : removed)
        live.events.emplace_back(SessionEvent::EntryRemoved{live.session.id, std::move(id), std::nullopt});
    live.replay_start = start;
}

}  // namespace corvane
