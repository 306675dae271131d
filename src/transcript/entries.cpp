/*
 * Keeps the order and content of a session's transcripts and queues an event for each entry it
 * stores or moves. Most changes funnel through `upsert_entry`, which replaces an entry by id or
 * picks a place for a new one; the message-marking functions look an entry up, change a copy and
 * hand it back there. The list's length is tracked beside its id index and layout log, so a change
 * made elsewhere is noticed at the next synced access and the index is rebuilt. Inserting,
 * removing or moving a main entry also shifts `insert_cursor` and `replay_start`, which are plain
 * indexes into the same list.
 */
#include "transcript/entries.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>

#include "transcript/entry_lookup.hpp"
#include "transcript/live_session.hpp"
#include "util/ids.hpp"
#include "util/time_text.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

using EntryEvent = SessionEvent::Entry;

// The place of the main transcript's entry `id`: the only entry with the id, or the first of
// several.
[[nodiscard]] std::optional<std::size_t> find_main_entry(LiveSession& live, std::string_view id);

// Whether the new entry is the old Message with only more text at its end.
[[nodiscard]] std::optional<SessionEvent::AppendedText> text_delta(TranscriptEntry const& old_entry,
                                                                   TranscriptEntry const& new_entry) {
    auto const* before = std::get_if<entry::Message>(&old_entry);
    auto const* after = std::get_if<entry::Message>(&new_entry);
    if (before == nullptr || after == nullptr) return std::nullopt;
    // The id is not compared, because the caller found both entries under the same one. Any other
    // difference, such as a changed `queued` or `follows`, means the event carries no delta.
    bool const same_rest = before->role == after->role && before->at == after->at && before->queued == after->queued &&
                           before->joined == after->joined && before->unread == after->unread &&
                           before->via == after->via && before->images == after->images &&
                           before->named == after->named && before->ending == after->ending &&
                           before->agent_id == after->agent_id && before->follows == after->follows;
    if (!same_rest || after->text.size() <= before->text.size() || !after->text.starts_with(before->text))
        return std::nullopt;
    // The offset counts UTF-16 units, not bytes: "Hé" growing to "Hé!" gives the text "!" at
    // offset 2, although "Hé" takes 3 bytes in UTF-8.
    return SessionEvent::AppendedText{after->text.substr(before->text.size()), utf16_length(before->text)};
}

// Puts `entry` in place of the kept one, reusing the kept one's buffers where the copy can (an
// Agent call's changes are shared pieces: copying them copies no change).
void assign_reusing(TranscriptEntry& kept, TranscriptEntry const& entry) { kept = entry; }

// Entries whose arrival pushes the person's taken messages behind them.
[[nodiscard]] bool is_new_agent_output(TranscriptEntry const& entry) {
    // Judges only the kind of entry, and for a Message its role. Whether the entry is really new
    // is checked by `upsert_entry` through its id.
    if (auto const* message = std::get_if<entry::Message>(&entry)) return message->role == Role::Claude;
    return std::holds_alternative<entry::Tool>(entry) || std::holds_alternative<entry::Corvane>(entry) ||
           std::holds_alternative<entry::Sent>(entry);
}

void queue_entry_event(LiveSession& live, TranscriptEntry entry, std::optional<std::string> key,
                       std::optional<std::string> before, std::optional<std::string> after,
                       std::optional<SessionEvent::AppendedText> delta) {
    live.events.emplace_back(EntryEvent{live.session.id, std::move(entry), std::move(key), std::move(before),
                                        std::move(after), std::move(delta)});
}

// The main transcript's ids as its mirror knows them, caught up when `entries` changed length
// behind their back (the list's own index of ids is always current).
EntryIds& synced_ids(LiveSession& live) {
    // Only the length is compared, so code that rewrites entries and keeps their number has to
    // call `reindex_main_entries` itself.
    if (live.main_ids.synced_size != live.entries.size()) reindex_main_entries(live);
    return live.main_ids;
}

// Has to follow each insertion made here. Otherwise the next `synced_ids` takes the new length for
// an outside change, rebuilds the index and drops the layout log.
void note_added(LiveSession& live) { live.main_ids.synced_size = live.entries.size(); }

void note_keyed_added(LiveSession& live, std::string const& key, EntryList const& list, std::size_t at) {
    live.keyed_ids[key].synced_size = list.size();
    live.keyed_layouts[key].note(LayoutStep::Kind::Insert, at);
}

void note_removed(LiveSession& live) { live.main_ids.synced_size = live.entries.size(); }

std::optional<std::size_t> find_main_entry(LiveSession& live, std::string_view id) {
    (void)synced_ids(live);
    return live.entries.find_first(id);
}

}  // namespace

bool main_transcript_holds(LiveSession& live, std::string_view id) {
    (void)synced_ids(live);
    return live.entries.holds(id);
}

// One counter serves the whole process, and the atomic increment gives no two callers the same
// number, even across threads. The first value handed out is 1.
std::uint64_t LayoutLog::next_generation() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void reindex_main_entries(LiveSession& live) {
    // Entries changed without the index: their order may have changed too.
    ++live.layout_changes;
    live.main_layout.lose();
    live.entries.reindex();
    live.main_ids.synced_size = live.entries.size();
}

EntryList& synced_keyed_list(LiveSession& live, std::string const& key) {
    auto& list = live.keyed_transcripts[key];
    auto& ids = live.keyed_ids[key];
    // The same length test as for the main transcript. The log is dropped as well, since its
    // recorded steps no longer lead to the present order.
    if (ids.synced_size != list.size()) {
        live.keyed_layouts[key].lose();
        list.reindex();
        ids.synced_size = list.size();
    }
    return list;
}

// Queues no event; the caller does that once it knows the entry's neighbour. The sync comes first
// because `note_added` records the new length and would otherwise hide an earlier outside change.
void insert_main_entry(LiveSession& live, std::size_t index, TranscriptEntry entry) {
    (void)synced_ids(live);
    assert(index <= live.entries.size());
    index = std::min(index, live.entries.size());
    // An append moves no existing entry, so only an insertion before the end counts as a layout
    // change.
    if (index < live.entries.size()) ++live.layout_changes;
    live.entries.insert(live.entries.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
    live.main_layout.note(LayoutStep::Kind::Insert, index);
    note_added(live);
    // A mark equal to `index` stays where it is and so points at the new entry. The replay branch
    // of `upsert_entry` relies on this and steps the cursor on by itself.
    if (live.insert_cursor && index < *live.insert_cursor) ++*live.insert_cursor;
    if (live.replay_start && index < *live.replay_start) ++*live.replay_start;
}

// `index` must name an existing entry; it is not clamped as in `insert_main_entry`. A mark equal
// to `index` keeps its value and then points at the entry that followed the removed one. No event
// is queued here.
TranscriptEntry remove_main_entry(LiveSession& live, std::size_t index) {
    (void)synced_ids(live);
    assert(index < live.entries.size());
    ++live.layout_changes;
    TranscriptEntry removed = live.entries.take(index);
    live.main_layout.note(LayoutStep::Kind::Remove, index);
    note_removed(live);
    if (live.insert_cursor && index < *live.insert_cursor) --*live.insert_cursor;
    if (live.replay_start && index < *live.replay_start) --*live.replay_start;
    return removed;
}

void upsert_entry(LiveSession& live, std::optional<std::string> const& key, TranscriptEntry entry) {
    bool const main = !key.has_value();
    // Outside a replay, the first arrival of agent output moves the taken messages to the end, and
    // the output is then appended after them. Later updates of that output find its id stored and
    // move nothing.
    if (main && !live.replaying && is_new_agent_output(entry) &&
        std::ranges::any_of(live.prompt_marks, [](PromptMark const& mark) { return mark.taken; }) &&
        !main_transcript_holds(live, entry.id())) {
        // The ids are collected first because `move_entry_after` erases the matching mark from
        // `prompt_marks`, which would break a loop running over it.
        std::vector<std::string> taken;
        for (auto const& mark : live.prompt_marks)
            if (mark.taken) taken.push_back(mark.entry_id);
        // Each message goes behind the current last entry, so they keep their mark order: with u1
        // and u2 taken, [u1, t, u2] becomes [t, u2, u1] and then [t, u1, u2]. The nested calls
        // cannot start this step again, since the moved ids are already stored.
        for (auto const& id : taken) {
            auto const at = live.entries.find_first(id);
            if (!at) continue;
            TranscriptEntry copy = live.entries[*at];
            if (auto* message = std::get_if<entry::Message>(&copy)) message->unread = false;
            std::string const last = live.entries.back().id();
            move_entry_after(live, std::move(copy), last);
        }
    }

    std::optional<std::string> before;
    std::optional<SessionEvent::AppendedText> delta;
    // The main transcript and a keyed one are both held in pieces, each with its index of ids.
    auto const store = [&](EntryList& list) {
        // An entry whose id is not counted is new: no scan needed.
        bool const may_exist = main ? main_transcript_holds(live, entry.id()) : list.count(entry.id()) > 0;
        if (auto const found = may_exist ? list.find_last(entry.id()) : std::nullopt) {
            // The delta has to be taken before the next line overwrites the old text. With several
            // entries of one id, the last is the one updated.
            delta = text_delta(list[*found], entry);
            assign_reusing(list[*found], entry);  // the entry itself goes to the event below
        } else if (std::holds_alternative<entry::Prompt>(entry)) {
            if (main) {
                insert_main_entry(live, 0, entry);
            } else {
                list.insert(list.begin(), entry);
                note_keyed_added(live, *key, list, 0);
            }
        } else if (main && live.replaying && live.insert_cursor) {
            // Replayed entries go in at the cursor, which then steps past them so that the next
            // one follows. With cursor 2, adding x to [a, b, c] gives [a, b, x, c], cursor 3 and
            // `before` = c. At the end of the list `before` stays empty.
            std::size_t const at = *live.insert_cursor;
            insert_main_entry(live, at, entry);
            *live.insert_cursor = at + 1;
            if (at + 1 < list.size()) before = list[at + 1].id();
        } else {
            list.push_back(entry);
            if (main) {
                live.main_layout.note(LayoutStep::Kind::Insert, list.size() - 1);
                note_added(live);
            } else {
                note_keyed_added(live, *key, list, list.size() - 1);
            }
        }
    };
    if (main)
        store(live.entries);
    else
        store(synced_keyed_list(live, *key));
    queue_entry_event(live, std::move(entry), key, std::move(before), std::nullopt, std::move(delta));
}

void move_entry_after(LiveSession& live, TranscriptEntry entry, std::string const& after_id) {
    std::string const id = entry.id();
    // The mark and the main transcript's open message are dropped before the lookup, so this
    // happens even when the entry is not found and nothing moves.
    std::erase_if(live.prompt_marks, [&](PromptMark const& mark) { return mark.entry_id == id; });
    live.open_messages.erase(std::nullopt);
    auto const i = find_main_entry(live, id);
    if (!i) return;
    auto const l = find_main_entry(live, after_id);
    // With no target, or with the entry already in its place, there is nothing to move, but its
    // new content is still stored and announced.
    if (!l || *l == *i || *i == *l + 1) {
        upsert_entry(live, std::nullopt, std::move(entry));
        return;
    }
    // `k` is the index after the erase. Moving B behind D in [A, B, C, D] has i = 1 and l = 3; the
    // erase shifts D to 2, so k = 3 gives [A, C, D, B]. Moving D behind A has l = 0, which the
    // erase leaves alone, so k = 1.
    std::size_t const k = *l < *i ? *l + 1 : *l;
    ++live.layout_changes;
    live.entries.erase(live.entries.begin() + static_cast<std::ptrdiff_t>(*i));
    live.entries.insert(live.entries.begin() + static_cast<std::ptrdiff_t>(k), entry);
    live.main_layout.note(LayoutStep::Kind::Remove, *i);
    live.main_layout.note(LayoutStep::Kind::Insert, k);
    // Entries between the two places shift by one, and the marks go with them. In the first move
    // above, a mark at 2 (C) becomes 1; in the second it becomes 3. The length is unchanged in the
    // end, so `synced_size` needs no update.
    for (auto* mark : {&live.insert_cursor, &live.replay_start}) {
        if (!*mark) continue;
        std::size_t& c = **mark;
        if (*i < c && c <= k)
            --c;
        else if (k < c && c <= *i)
            ++c;
    }
    // The removal is queued before the entry event, as both carry the same id and the reverse
    // order would remove the entry just placed.
    live.events.emplace_back(SessionEvent::EntryRemoved{live.session.id, id, std::nullopt});
    queue_entry_event(live, entry, std::nullopt, std::nullopt, after_id, std::nullopt);
}

void insert_entry_before(LiveSession& live, TranscriptEntry entry, std::optional<std::string> const& before_id) {
    // This path does not look for an entry with the same id, so the id must be new. The fallback
    // for an unset or unknown `before_id` does replace an existing one.
    if (before_id) {
        if (auto const at = live.entries.find_first(*before_id)) {
            insert_main_entry(live, *at, entry);
            queue_entry_event(live, entry, std::nullopt, *before_id, std::nullopt, std::nullopt);
            return;
        }
    }
    upsert_entry(live, std::nullopt, std::move(entry));
}

std::optional<std::size_t> last_settled_entry_index(EntryList const& entries, std::size_t end,
                                                    std::vector<std::string> const& ids) {
    // Walks backwards and tests before decrementing, so the unsigned index never wraps: `end` 3
    // visits 2, 1, 0, and an empty list gives no result. Entries in `ids`, queued messages and the
    // status kinds below are passed over.
    for (std::size_t i = std::min(end, entries.size()); i-- > 0;) {
        auto const& entry = entries[i];
        if (std::ranges::find(ids, entry.id()) != ids.end()) continue;
        if (auto const* message = std::get_if<entry::Message>(&entry); message != nullptr && message->queued) continue;
        if (std::holds_alternative<entry::Error>(entry) || std::holds_alternative<entry::Restarted>(entry) ||
            std::holds_alternative<entry::RestartCancelled>(entry) || std::holds_alternative<entry::Switch>(entry) ||
            std::holds_alternative<entry::Notice>(entry))
            continue;
        return i;
    }
    return std::nullopt;
}

void mark_turn_message(LiveSession& live, std::vector<std::string> const& ids) {
    live.turn_message_follows.reset();
    if (ids.empty()) return;
    live.turn_message_id = ids[0];
    auto const p = live.entries.find_first(ids[0]);
    if (!p) return;
    auto const a = last_settled_entry_index(live.entries, live.entries.size(), ids);
    auto const b = last_settled_entry_index(live.entries, *p, ids);
    // Equal indexes mean nothing settled stands after the message except entries in `ids`. For
    // [c1, u1] with u1 in `ids` both are 0 and u1 may follow c1; for [c1, u1, tool] they are 2 and
    // 0, so no link is made.
    if (!a || !b || *a != *b) return;
    auto const* answered = std::get_if<entry::Message>(&live.entries[*a]);
    if (answered == nullptr || answered->role != Role::Claude || answered->id.starts_with("m-")) return;
    TranscriptEntry copy = live.entries[*p];
    if (auto* message = std::get_if<entry::Message>(&copy)) message->follows = answered->id;
    upsert_entry(live, std::nullopt, std::move(copy));
}

void mark_message_queued(LiveSession& live, std::string const& id) {
    auto const at = live.entries.find_first(id);
    if (!at) return;
    auto const* message = std::get_if<entry::Message>(&live.entries[*at]);
    if (message == nullptr || message->queued) return;
    entry::Message copy = *message;
    copy.queued = true;
    copy.joined = false;
    copy.unread = false;
    // Without its mark, the message is no longer moved to the end when new agent output arrives.
    std::erase_if(live.prompt_marks, [&](PromptMark const& mark) { return mark.entry_id == id; });
    upsert_entry(live, std::nullopt, std::move(copy));
}

void mark_messages_sent(LiveSession& live, std::vector<std::string> const& ids) {
    for (auto const& id : ids) {
        auto const at = live.entries.find_first(id);
        if (!at) continue;
        auto const* message = std::get_if<entry::Message>(&live.entries[*at]);
        // Messages that are not queued are skipped, so repeating the call queues no further
        // events.
        if (message == nullptr || !message->queued) continue;
        entry::Message copy = *message;
        copy.queued = false;
        upsert_entry(live, std::nullopt, std::move(copy));
    }
}

// The new id matches no stored entry, so the error is added and not merged with an earlier one. It
// does not count as agent output and leaves taken messages in place.
void add_error_entry(LiveSession& live, std::string text, std::optional<AgentStatus> not_ready) {
    upsert_entry(live, std::nullopt,
                 entry::Error{"e-" + new_random_id(*live.clock), std::move(text), now_timestamp(*live.clock),
                              std::move(not_ready), false});
}

std::optional<std::pair<std::string, std::string>> finish_named_message(LiveSession& live) {
    // The id is cleared before the lookups, so a second call returns nothing even if this one
    // finds no message.
    auto id = std::exchange(live.named_message_id, std::nullopt);
    if (!id) return std::nullopt;
    auto const at = live.entries.find_last(*id);
    if (!at) return std::nullopt;
    auto const* message = std::get_if<entry::Message>(&live.entries[*at]);
    if (message == nullptr) return std::nullopt;
    return std::pair{message->id, message->text};
}

void add_named_to_message(LiveSession& live, std::string const& message_id, NamedImage named) {
    auto const at = live.entries.find_last(message_id);
    if (!at) return;
    auto const* message = std::get_if<entry::Message>(&live.entries[*at]);
    // An image is listed once per path; a repeat leaves the message unchanged and queues no event.
    if (message == nullptr ||
        std::ranges::any_of(message->named, [&](NamedImage const& item) { return item.path == named.path; }))
        return;
    entry::Message copy = *message;
    copy.named.push_back(std::move(named));
    upsert_entry(live, std::nullopt, std::move(copy));
}

void note_injected_prompt_uuid(LiveSession& live, std::string uuid) { live.injected_prompt_uuids.insert(std::move(uuid)); }

std::vector<TranscriptEntry> entries_from(LiveSession const& live) {
    // A cursor beyond the end is clamped and gives an empty result. With cursor 2 and five
    // entries, the last three are copied.
    std::size_t const from = std::min(live.insert_cursor.value_or(0), live.entries.size());
    return {live.entries.begin() + static_cast<std::ptrdiff_t>(from), live.entries.end()};
}

std::optional<std::size_t> entry_index(EntryList const& entries, std::string_view id) { return entries.find_first(id); }

}  // namespace corvane
