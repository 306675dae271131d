/*
 * Answers questions about sessions (their names, lists, transcripts, search hits and whether a
 * notice still holds) and applies small changes to their cards and review state. The methods take
 * the supervisor's lock, find the session's slot, and either copy what they need or take shared
 * snapshots. Sorting, searching and joining text then happen after the lock is released, so a long
 * read does not hold up other work. The methods that change a session stay under the lock to the
 * end and finish with `session_changed`, then `publish_sessions`.
 */
#include "supervisor/session_views.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "store/transcript_search.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/status.hpp"
#include "util/text.hpp"
#include "util/try.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

// The pointer leads into `session.cards`, so it may be used only under the lock and until that
// list changes. Both ids must match: the same card id under another project is a different card.
[[nodiscard]] SessionCard* find_card(Session& session, std::string const& project_id, std::string const& card_id) {
    auto const it = std::ranges::find_if(session.cards, [&](SessionCard const& card) {
        return card.project_id == project_id && card.card_id == card_id;
    });
    return it == session.cards.end() ? nullptr : &*it;
}

// Returns a copy, so the name can leave the lock with the answer. A project with no workspace
// record has no name, which callers pass on as an empty optional.
[[nodiscard]] std::optional<std::string> project_name_of(SupervisorState const& state, std::string const& project_id) {
    auto const found = std::ranges::find_if(state.workspaces,
                                            [&](WorkspaceRecord const& w) { return w.project_id == project_id; });
    if (found == state.workspaces.end()) return std::nullopt;
    return found->project_name;
}

// A search reads the sessions on up to this many threads, one more for every this many entries.
constexpr std::size_t find_threads_max = 4;
constexpr std::size_t find_entries_per_thread = 100'000;

}  // namespace

std::string untitled_session_name(Session const& session) {
    // A card without a title is passed over here, and the first prompt names the session instead.
    if (auto const* card = std::get_if<SessionOrigin::Card>(&session.origin); card != nullptr && card->card_title)
        return short_first_line(card->card_id + " " + *card->card_title);
    return short_first_line(session.first_prompt);
}

std::string session_short_name(Session const& session) {
    // Only the presence of a title counts: one that is set but empty is still used, with no fall
    // back to the card or prompt.
    return session.title ? short_first_line(*session.title) : untitled_session_name(session);
}

// All the facts are copied under one lock, so the session's name, project and organisation belong
// to the same moment.
std::optional<Supervisor::NoticeFacts> Supervisor::notice_facts(std::string const& session_id) {
    auto state = lock();
    SessionSlot const* slot = find_slot(*state, session_id);
    if (slot == nullptr || slot->archived) return std::nullopt;
    Session const& session = slot->live.session;
    NoticeFacts facts{session_short_name(session), session.project_id, project_name_of(*state, session.project_id),
                      std::nullopt};
    if (slot->corvane_account && slot->corvane_account->organisation) {
        // Works on a copy: a name found in `organisation_names` replaces the one in the notice,
        // while the slot's account keeps its own.
        Organisation organisation = *slot->corvane_account->organisation;
        if (auto const known = state->organisation_names.find(organisation.id);
            known != state->organisation_names.end())
            organisation.name = known->second;
        facts.organisation = std::move(organisation);
    }
    return facts;
}

// Tests the start time as well as the state. A session that waited since T1, went on, and now
// waits since T2 is in the same state again, but a notice raised for T1 no longer holds.
std::optional<Supervisor::NoticeCheck> Supervisor::notice_still_holds(std::string const& session_id, bool side_chat,
                                                                      bool review, std::string const& since) {
    auto state = lock();
    SessionSlot const* slot = find_slot(*state, session_id);
    if (slot == nullptr || slot->archived) return std::nullopt;
    Session const& session = slot->live.session;
    if (side_chat) {
        // A side chat is judged by `side_waits` alone, whatever state the session itself is in,
        // and has no review notice.
        if (review || !session.side_waits || *session.side_waits != since) return std::nullopt;
    } else {
        SessionState const wanted = review ? SessionState::Review : SessionState::Waiting;
        if (session.state != wanted || session.state_since != since) return std::nullopt;
    }
    return NoticeCheck{session_short_name(session), project_name_of(*state, session.project_id)};
}

std::expected<Session, CommandError> Supervisor::session_view(std::string const& session_id) {
    auto state = lock();
    SessionSlot const* slot = find_slot_to_read(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    // The whole session is copied before `state` goes out of scope, so the copy is made under the
    // lock.
    return slot->live.session;
}

std::vector<Session> Supervisor::list_sessions(std::string const& project_id) {
    std::vector<Session> sessions;
    {
        auto state = lock();
        for (auto const& [id, slot] : state->sessions)
            if (!slot.archived && slot.live.session.project_id == project_id) sessions.push_back(slot.live.session);
    }
    sort_newest_first(sessions);  // after the lock: the copies are ours
    return sessions;
}

std::expected<std::string, json::WriteError> Supervisor::list_sessions_text(std::string const& project_id) {
    // The kept index is in the list's order already (newest first, equal times in table order).
    // While the restore still reads the transcripts, the list is the index's as read: what the
    // restore then repairs reaches the windows as the sessions' own events.
    IndexList index;
    // The lock is taken only when there is no early list. Either way `index` holds references to
    // the runs, so the loop below needs no lock.
    if (auto early = restore_list()) {
        index = std::move(*early);
    } else {
        auto state = lock();
        index = shared_index_list(*state);
    }
    std::string text = "[";
    bool first = true;
    for (auto const& entry : index) {
        // The index covers all projects, so the others are passed over here. An entry without
        // `listed` must be skipped too, since `listed_text` reads through that pointer.
        if (entry->archived || entry->session.project_id != project_id || !entry.listed) continue;
        auto const record = entry.listed_text();
        // One record that cannot be written fails the whole answer; no shortened list is returned.
        if (!record) return std::unexpected(record.error());
        // The comma goes before each record but the first one written, so skipped entries leave no
        // stray commas. With no records the text is "[]".
        if (!std::exchange(first, false)) text.push_back(',');
        text.append(*record);
    }
    text.push_back(']');
    return text;
}

std::vector<FindHit> Supervisor::find_in_sessions(std::string const& project_id, std::string_view query) {
    std::string const prepared = to_lower_case(trim_white_space(query));
    // A query of nothing but white space ends here, before the lock is taken.
    if (prepared.empty()) return {};
    // The project's transcripts as they stand, taken as shared snapshots; searched after the lock.
    // A session at rest is searched in its kept text, where its messages stand.
    std::vector<std::pair<std::string, MainTranscriptSource>> transcripts;
    {
        auto state = lock();
        for (auto& [id, slot] : state->sessions) {
            if (slot.archived || slot.live.session.project_id != project_id) continue;
            transcripts.emplace_back(id, main_transcript_source(slot));
        }
    }
    // Each session's hits, searched side by side when there is much to read, put together in the
    // table's order.
    std::vector<std::vector<FindHit>> found(transcripts.size());
    std::atomic<std::size_t> next{0};
    auto const search = [&] {
        std::string pieces_text;  // a message kept as the pieces it grew by, put together
        // The shared counter gives each index to one thread only. Threads take the next transcript
        // as they become free, so one long transcript does not hold back the rest.
        for (std::size_t at = next++; at < transcripts.size(); at = next++) {
            auto const& [id, source] = transcripts[at];
            if (source.kept) {
                found[at] = find_in_kept_transcript(id, *source.kept, prepared);
                continue;
            }
            auto const& transcript = source.snapshot;
            if (!transcript) continue;
            SharedTranscript const& entries = *transcript;
            found[at] = find_in_messages(id, entries.size(), [&](std::size_t i) -> std::optional<SearchedMessage> {
                SharedEntry const& shared = entries[i];
                auto const* message = std::get_if<entry::Message>(shared.entry.get());
                // Entries that are not messages give nothing to search, but they still count in
                // the numbering `i`.
                if (message == nullptr) return std::nullopt;
                std::string_view text = message->text;
                // A message shared as pieces has its own text left out, so the pieces must be
                // joined first. The view is good only until the next such message overwrites the
                // buffer, which each thread has for itself.
                if (shared.text) {
                    session_event::text_of_pieces_into(*shared.text, pieces_text);
                    text = pieces_text;
                }
                return SearchedMessage{message->role, message->via.has_value(), message->at, text};
            }, prepared);
        }
    };
    std::size_t entry_count = 0;
    for (auto const& [id, source] : transcripts) entry_count += source.size();
    // The smallest limit wins. With 250,000 entries in 10 transcripts on 8 hardware threads, it is
    // the least of 4, 8, 3 and 10, so 3: this thread and two helpers. `hardware_concurrency` may
    // return 0, hence the lower bound of 1.
    std::size_t const threads = std::min<std::size_t>(
        {find_threads_max, std::max(1u, std::thread::hardware_concurrency()), 1 + entry_count / find_entries_per_thread,
         std::max<std::size_t>(1, transcripts.size())});
    {
        // Leaving this block joins the helpers, so `found` is complete before it is read below.
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(search);
            } catch (std::system_error const&) {
                break;  // this thread searches the rest
            }
        }
        // This thread takes part as well, so every transcript is searched even if no helper could
        // be started.
        search();
    }
    std::vector<FindHit> hits;
    for (auto& one : found) hits.insert(hits.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
    return hits;
}

// Only the source is taken under the lock; the caller reads the entries from it afterwards.
std::expected<Supervisor::MainTranscriptSource, CommandError> Supervisor::session_transcript_source(
    std::string const& session_id) {
    auto state = lock();
    SessionSlot* slot = find_slot_to_read(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    return main_transcript_source(*slot);
}

std::expected<std::shared_ptr<SharedTranscript const>, CommandError> Supervisor::shared_session_transcript(
    std::string const& session_id) {
    auto const source = TRY(session_transcript_source(session_id));
    auto transcript = source.shared();  // a kept text is read here, after the lock
    // Callers read through the pointer without a test, so a session with no transcript yet gets an
    // empty one.
    if (!transcript) transcript = std::make_shared<SharedTranscript const>();
    return transcript;
}

std::expected<std::shared_ptr<SharedTranscript const>, CommandError> Supervisor::shared_subagent_transcript(
    std::string const& session_id, std::string const& subagent_id) {
    std::shared_ptr<SharedTranscript const> transcript;
    {
        auto state = lock();
        SessionSlot* slot = find_slot_to_read(*state, session_id);
        if (slot == nullptr) return std::unexpected(missing_session(session_id));
        auto const& subagents = slot->live.session.subagents;
        // A subagent the session does not know is an error, reported under the subagent's id. One
        // that is known but has no transcript yet gives an empty list instead.
        if (std::ranges::none_of(subagents, [&](Subagent const& s) { return s.id == subagent_id; }))
            return std::unexpected(missing_session(subagent_id));
        if (slot->live.keyed_transcripts.contains(subagent_id)) {
            // The mirror is brought up to date first, so the snapshot includes the latest entries.
            // Both steps change or read the slot and need the lock.
            sync_keyed_transcript(*slot, subagent_id);
            transcript = slot->store_mirror.keyed[subagent_id].snapshot();
        }
    }
    if (!transcript) transcript = std::make_shared<SharedTranscript const>();
    return transcript;
}

// The answers' copies are made after the lock.
std::expected<std::vector<TranscriptEntry>, CommandError> Supervisor::session_transcript(
    std::string const& session_id) {
    auto const transcript = TRY(shared_session_transcript(session_id));
    return entries_of(*transcript);
}

std::expected<std::vector<TranscriptEntry>, CommandError> Supervisor::subagent_transcript(
    std::string const& session_id, std::string const& subagent_id) {
    auto const transcript = TRY(shared_subagent_transcript(session_id, subagent_id));
    return entries_of(*transcript);
}

std::expected<void, CommandError> Supervisor::set_watch(std::string const& session_id, std::string const& project_id,
                                                        std::string const& card_id, bool on) {
    auto state = lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return std::unexpected(std::move(slot.error()));
    LiveSession& live = (*slot)->live;
    SessionCard* card = find_card(live.session, project_id, card_id);
    if (card == nullptr)
        return std::unexpected(CommandError::not_found(fmt::format("{} is not one of this session's cards.", card_id)));
    // Only a real switch clears the place reached. Turning on a watch that is already on keeps a
    // `watched_to` of 12; turning it off and on again starts with none.
    if (card->watching != on) {
        card->watching = on;
        card->watched_to.reset();
        live.dirty = true;
    }
    session_changed(*state, **slot);
    publish_sessions(*state);
    return {};
}

std::expected<void, CommandError> Supervisor::watch_seen(std::string const& session_id, std::string const& project_id,
                                                         std::string const& card_id, std::uint64_t seq) {
    auto state = lock();
    auto slot = find_session(*state, session_id);
    if (!slot) return std::unexpected(std::move(slot.error()));
    LiveSession& live = (*slot)->live;
    SessionCard* card = find_card(live.session, project_id, card_id);
    if (card == nullptr || !card->watching)
        return std::unexpected(CommandError::not_found(fmt::format("This session does not watch {}.", card_id)));
    // An unset `watched_to` differs from every number, so the first report is stored even when it
    // is 0. A repeated report leaves the session not marked dirty.
    if (card->watched_to != seq) {
        card->watched_to = seq;
        live.dirty = true;
    }
    session_changed(*state, **slot);
    publish_sessions(*state);
    return {};
}

std::expected<void, CommandError> Supervisor::mark_opened(std::string const& session_id) {
    auto state = lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    // Having looked at the session settles its last ending until the next one.
    slot->live.review_not_needed = true;
    // Comes after the flag is set, so the status is worked out with it, and before the change is
    // announced.
    refresh_status(slot->live);
    session_changed(*state, *slot);
    publish_sessions(*state);
    return {};
}

std::expected<void, CommandError> Supervisor::drop_card(std::string const& session_id,
                                                        std::optional<std::string> const& project_id,
                                                        std::string const& card_id) {
    auto state = lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return std::unexpected(missing_session(session_id));
    LiveSession& live = slot->live;
    auto const card = std::ranges::find_if(live.session.cards, [&](SessionCard const& c) {
        // Without a project id, the first held card with this card id is taken, whatever its
        // project. A card already dropped no longer matches, so dropping it twice gives the error
        // below.
        return c.holding && c.card_id == card_id && (!project_id || c.project_id == *project_id);
    });
    if (card == live.session.cards.end())
        return std::unexpected(CommandError::not_found(fmt::format("This session does not hold {}.", card_id)));
    // The card stays in the session's list; only its hold, its watch and what was kept for them
    // are cleared.
    card->holding = false;
    card->watching = false;
    card->claim_note.reset();
    card->watched_to.reset();
    live.dirty = true;
    session_changed(*state, *slot);
    publish_sessions(*state);
    return {};
}

}  // namespace corvane
