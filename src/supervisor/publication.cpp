#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "supervisor/supervisor.hpp"
#include "supervisor/at_rest.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"

namespace corvane {

namespace {

// Greater first; a text that is the beginning of another counts as the earlier one.
[[nodiscard]] bool started_later(std::string const& a, std::string const& b) { return a > b; }

[[nodiscard]] bool touches_a_transcript(SessionEvent const& event) {
    return std::holds_alternative<SessionEvent::Entry>(event) || std::holds_alternative<SessionEvent::EntryRemoved>(event);
}

[[nodiscard]] bool touches_a_subagent_transcript(SessionEvent const& event) {
    if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) return entry->subagent_id.has_value();
    if (auto const* removed = std::get_if<SessionEvent::EntryRemoved>(&event)) return removed->subagent_id.has_value();
    return false;
}

// Whether a change of the slot's record waits for an index write.
[[nodiscard]] bool index_write_due(SupervisorState const& state, SessionSlot const& slot) {
    return slot.index_dirty_at && *slot.index_dirty_at == state.index_writes;
}

}  // namespace

void sort_newest_first(std::vector<Session>& sessions) {
    std::ranges::stable_sort(sessions, [](Session const& a, Session const& b) {
        return started_later(a.started_at, b.started_at);
    });
}

void sort_newest_first(std::vector<IndexedSession>& sessions) {
    std::ranges::stable_sort(sessions, [](IndexedSession const& a, IndexedSession const& b) {
        return started_later(a.session.started_at, b.session.started_at);
    });
}

std::vector<std::string> running_work_keys(LiveSession const& live) {
    std::vector<std::string> keys;
    for (auto const& subagent : live.session.subagents)
        if (subagent.state == SubagentState::Running) keys.push_back("teammate " + subagent.id);
    for (auto const& workflow : live.session.workflows) keys.push_back("workflow " + workflow.id);
    for (auto const& command : live.session.background_commands) keys.push_back("command " + command.id);
    for (auto const& check_in : live.session.checkins) keys.push_back("check-in " + check_in.id);
    return keys;
}

IndexedSession index_record(SessionSlot const& slot) {
    LiveSession const& live = slot.live;
    Session const& source = live.session;
    IndexedSession record;
    record.session = source;
    Session& session = record.session;
    switch (source.state) {
    case SessionState::Waiting:
        session.state = source.pending.empty() ? SessionState::Finished : SessionState::Waiting;
        break;
    case SessionState::Review:
        session.state = SessionState::Finished;
        record.unseen = true;
        break;
    case SessionState::Working:
        if (source.free) {
            session.state = SessionState::Finished;
            record.unseen = !live.review_not_needed && source.stop_reason &&
                            *source.stop_reason != StopReason::Cancelled;
        }
        break;
    case SessionState::Finished:
        break;
    }
    session.restarting = false;
    session.restart_armed = false;
    session.landed.reset();
    session.context.reset();
    session.checkins.clear();

    record.archived = slot.archived;
    record.pr_urls = live.pull_request_links;
    record.acp_id = slot.acp_id;
    record.conversation = slot.conversation;
    record.resume_at = slot.resume_at;
    record.root = slot.working_folder;
    record.cwd = slot.cwd;
    record.bases = slot.bases;
    record.rebuild = live.insert_cursor.has_value();
    record.remote_bridge = slot.remote_bridge;
    record.chrome_ran = slot.chrome_ran;
    if (live.rewound_texts && live.rewound_texts->handed_back) record.handed_back = live.rewound_texts;
    record.corvane_account = slot.corvane_account;
    record.freed_idle = slot.freed_idle;
    record.continued = slot.continued;
    record.forks = slot.forks;
    return record;
}

std::vector<IndexedSession> index_list(SupervisorState const& state) {
    std::vector<IndexedSession> records;
    records.reserve(state.sessions.size());
    for (auto const& [id, slot] : state.sessions) records.push_back(index_record(slot));
    sort_newest_first(records);
    return records;
}

void mark_index_stale(SupervisorState& state, std::string const& id, SessionSlot& slot) {
    if (slot.index_stale) return;
    slot.index_stale = true;
    state.index_stale_ids.push_back(id);
}

namespace {

// The shared pieces that hold the session's last message, when it is long and is the text of a
// message that grew as pieces (the last piece ends it).
[[nodiscard]] std::shared_ptr<SessionEvent::TextPiece const> last_message_pieces(LiveSession const& live) {
    auto const& text = live.session.last_message;
    if (!text || text->size() < shared_text_bytes || !live.last_message_of) return nullptr;
    for (auto const& chain : live.growing_texts) {
        if (chain.key || chain.message_id != *live.last_message_of || !chain.last) continue;
        if (chain.last->size != text->size() || !std::string_view(*text).ends_with(chain.last->text)) return nullptr;
        return chain.last;
    }
    return nullptr;
}

// The slot's index entry; a long last message is shared, not copied.
[[nodiscard]] IndexEntry index_entry_of(SessionSlot& slot) {
    auto pieces = last_message_pieces(slot.live);
    auto listed = listed_of(slot.live.session);
    if (!pieces) return {std::make_shared<IndexedSession const>(index_record(slot)), nullptr, std::move(listed)};
    // The text stays aside while the rest of the record is copied.
    auto& last_message = slot.live.session.last_message;
    auto text = std::exchange(last_message, std::nullopt);
    struct PutBack {
        std::optional<SharedText>& field;
        std::optional<SharedText>& text;
        ~PutBack() { field = std::move(text); }
    } const put_back{last_message, text};
    return {std::make_shared<IndexedSession const>(index_record(slot)), std::move(pieces), std::move(listed)};
}

}  // namespace

IndexList shared_index_list(SupervisorState& state) {
    auto& index = state.index;
    for (auto const& id : std::exchange(state.index_stale_ids, {})) {
        auto const found = state.sessions.find(id);
        if (found == state.sessions.end()) {
            index.remove(id);
            continue;
        }
        if (!found->second.index_stale) continue;  // named twice
        found->second.index_stale = false;
        index.put(id, index_entry_of(found->second));
    }
    // Slots put in the table or taken out of it without a mark: the list is built again whole.
    if (index.size() != state.sessions.size()) {
        std::vector<std::pair<std::string, IndexEntry>> entries;
        entries.reserve(state.sessions.size());
        for (auto& [id, slot] : state.sessions) {
            slot.index_stale = false;
            entries.emplace_back(id, index_entry_of(slot));
        }
        index.reset(std::move(entries));
    }
    return index.snapshot();
}

namespace {

// Changes whose events are not drained yet (a write made before the publication) count too.
void note_undrained_changes(SessionSlot& slot) {
    auto& mirror = slot.store_mirror;
    for (auto const& event : slot.live.events) {
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) {
            if (entry->subagent_id) mirror.keyed_changed_ids[*entry->subagent_id].emplace_back(entry->entry.id());
            else mirror.changed.emplace_back(entry->entry.id());
        }
        if (touches_a_subagent_transcript(event)) mirror.keyed_changed = true;
    }
}

}  // namespace

void Supervisor::put_transcript_at_rest(SessionSlot& slot) {
    LiveSession& live = slot.live;
    // The entries move into one block that every shared entry points into: no allocation and no
    // reference count of its own per entry.
    auto block = std::make_shared<std::vector<TranscriptEntry>>();
    block->reserve(live.entries.size());
    for (auto& entry : live.entries) block->push_back(std::move(entry));
    live.entries.clear();
    live.settled_texts.clear();  // the kept entries hold no pieces
    std::shared_ptr<std::vector<TranscriptEntry> const> const owner = std::move(block);
    std::vector<SharedEntry> shared;
    shared.reserve(owner->size());
    for (auto const& entry : *owner) shared.push_back({std::shared_ptr<TranscriptEntry const>(owner, &entry), nullptr});
    auto kept = std::make_shared<SharedTranscript>(std::move(shared));  // pieces of the size it needs
    live.main_ids = {};  // counted again when the session wakes
    slot.store_mirror.main.keep(std::move(kept));
    slot.store_mirror.changed.clear();
    slot.transcript_at_rest = true;
}

void Supervisor::put_transcript_at_rest(SessionSlot& slot, std::shared_ptr<KeptTranscript const> kept) {
    LiveSession& live = slot.live;
    live.entries = EntryList();
    live.main_ids = {};  // counted again when the session wakes
    slot.store_mirror.main = TranscriptView();
    slot.store_mirror.changed.clear();
    slot.kept_transcript = std::move(kept);
    slot.transcript_at_rest = true;
}

void Supervisor::wake_transcript(SessionSlot& slot) {
    if (!slot.transcript_at_rest) return;
    slot.transcript_at_rest = false;
    LiveSession& live = slot.live;
    if (auto const text = std::exchange(slot.kept_transcript, nullptr)) {
        // Read once; the mirror keeps the entries shared, the live list a copy, as a session that
        // ran keeps them.
        slot.store_mirror.main.keep(text->shared());
    }
    auto const kept = slot.store_mirror.main.snapshot();
    live.entries = kept ? entries_of(*kept) : std::vector<TranscriptEntry>{};
    reindex_main_entries(live);
    // The kept entries are the live list's, one for one: the mirror follows it from here, and the
    // store writer's first write takes them as they are.
    slot.store_mirror.main.follow(live.main_layout.generation);
}

std::shared_ptr<SharedTranscript const> Supervisor::main_transcript_snapshot(SessionSlot& slot) {
    return main_transcript_source(slot).shared();
}

Supervisor::MainTranscriptSource Supervisor::main_transcript_source(SessionSlot& slot) {
    if (slot.transcript_at_rest && slot.kept_transcript) return MainTranscriptSource{nullptr, slot.kept_transcript};
    if (!slot.transcript_at_rest) sync_main_transcript(slot);
    return MainTranscriptSource{slot.store_mirror.main.snapshot(), nullptr};
}

std::shared_ptr<SharedTranscript const> Supervisor::MainTranscriptSource::shared() const {
    if (kept) return kept->shared();
    return snapshot;
}

std::size_t Supervisor::MainTranscriptSource::size() const {
    if (kept) return kept->size;
    return snapshot ? snapshot->size() : 0;
}

void Supervisor::sync_main_transcript(SessionSlot& slot) {
    // At rest, the kept entries are the transcript: there is no live list to follow.
    if (slot.transcript_at_rest) return;
    note_undrained_changes(slot);
    LiveSession& live = slot.live;
    auto& mirror = slot.store_mirror;
    // Entries put in place without their ids counted (a restored transcript) are counted once, so
    // that later changes follow from their steps.
    if (live.main_ids.synced_size != live.entries.size()) reindex_main_entries(live);
    // Messages whose pieces were let go are shared anew from their entries.
    for (auto& id : std::exchange(live.settled_texts, {})) mirror.changed.push_back(std::move(id));
    if (!mirror.main.needs_sync(live.main_layout, mirror.changed)) return;
    auto const growing = growing_texts_of(live, std::nullopt);
    (void)mirror.main.sync(live.entries, live.main_layout, &live.main_ids, mirror.changed, growing);
}

void Supervisor::sync_keyed_transcript(SessionSlot& slot, std::string const& key) {
    LiveSession& live = slot.live;
    auto& mirror = slot.store_mirror;
    auto const list = live.keyed_transcripts.find(key);
    if (list == live.keyed_transcripts.end()) {
        if (mirror.keyed.erase(key) > 0) mirror.keyed_changed = true;
        mirror.keyed_changed_ids.erase(key);
        return;
    }
    auto& view = mirror.keyed[key];
    auto& changed = mirror.keyed_changed_ids[key];
    // A list changed by other means is indexed again and its log started again: the view then
    // shares it anew.
    auto const& entries = synced_keyed_list(live, key);
    auto& layout = live.keyed_layouts[key];
    if (!view.needs_sync(layout, changed)) return;
    auto const growing = growing_texts_of(live, key);
    if (view.sync(entries, layout, &live.keyed_ids[key], changed, growing)) mirror.keyed_changed = true;
}

void Supervisor::sync_transcripts(SessionSlot& slot) {
    sync_main_transcript(slot);
    LiveSession& live = slot.live;
    auto& mirror = slot.store_mirror;
    for (auto it = mirror.keyed.begin(); it != mirror.keyed.end();) {
        if (live.keyed_transcripts.contains(it->first)) {
            ++it;
            continue;
        }
        mirror.keyed_changed_ids.erase(it->first);
        it = mirror.keyed.erase(it);
        mirror.keyed_changed = true;
    }
    for (auto const& [key, list] : live.keyed_transcripts) sync_keyed_transcript(slot, key);
    std::erase_if(mirror.keyed_changed_ids, [&](auto const& item) { return !live.keyed_transcripts.contains(item.first); });
}

StoreWrite::Transcript Supervisor::transcript_store_write(SessionSlot& slot) {
    sync_transcripts(slot);
    LiveSession const& live = slot.live;
    auto& mirror = slot.store_mirror;
    StoreWrite::Transcript write{.session_id = live.session.id, .entries = {}, .keyed = {}};
    write.shared = mirror.main.snapshot();
    std::size_t size = live.entries.size();
    if (slot.transcript_at_rest && slot.kept_transcript) {
        write.kept = slot.kept_transcript;
        size = write.kept->size;
    } else if (slot.transcript_at_rest && write.shared) {
        size = write.shared->size();
    }
    write.from = std::min(live.insert_cursor.value_or(0), size);
    write.settled = live.session.state != SessionState::Working;
    if (mirror.keyed_count != live.keyed_transcripts.size()) mirror.keyed_changed = true;
    // The subagents' transcripts go only when one of them changed since they were last sent; even
    // then, as shared entries: no copy of any.
    if (mirror.keyed_changed) {
        std::map<std::string, std::shared_ptr<SharedTranscript const>> keyed;
        for (auto const& [key, view] : mirror.keyed) keyed.emplace(key, view.snapshot());
        write.shared_keyed = std::move(keyed);
    } else {
        write.keyed_unchanged = true;
    }
    mirror.keyed_changed = false;
    mirror.keyed_count = live.keyed_transcripts.size();
    return write;
}

void Supervisor::queue_index_write(SupervisorState& state) {
    send_store_write(StoreWrite::Index{shared_index_list(state)});
    ++state.index_writes;  // every record marked dirty before is written now
}

void Supervisor::publish_sessions(SupervisorState& state, std::optional<std::string> const& session_id) {
    queue_index_write(state);
    if (!session_id) return;
    SessionSlot* slot = find_slot(state, *session_id);
    if (slot == nullptr) return;
    send_store_write(transcript_store_write(*slot));
    slot->transcript_dirty = false;
    slot->last_store_write = m_clock.now();
}

void Supervisor::queue_dirty_writes(SupervisorState& state, SessionSlot& slot) {
    if (index_write_due(state, slot)) queue_index_write(state);
    if (slot.transcript_dirty) send_store_write(transcript_store_write(slot));
    slot.transcript_dirty = false;
    slot.last_store_write = m_clock.now();
}

namespace {

// The flags a session's record derives from its slot: whether Chrome is being switched, whether a
// restart is pending for the running process, and whether a restart is armed for its running work.
void derive_session_flags(SessionSlot& slot) {
    LiveSession& live = slot.live;
    Session& session = live.session;
    auto const derive = [&live](auto& field, auto value) {
        if (field == value) return;
        field = std::move(value);
        live.dirty = true;
    };
    if (session.chrome) derive(session.chrome->switching, slot.runner != nullptr && session.chrome->on != slot.chrome_running);
    derive(session.restarting,
           slot.runner != nullptr && slot.restart_pending_for && *slot.restart_pending_for == slot.runner_generation);
    if (slot.restart_armed && !(slot.runner != nullptr && running_work_keys(live) == *slot.restart_armed))
        slot.restart_armed.reset();
    derive(session.restart_armed, slot.restart_armed.has_value());
}

}  // namespace

void Supervisor::session_changed(SupervisorState& state, SessionSlot& slot) {
    mark_index_stale(state, slot.live.session.id, slot);  // every change of a session ends here
    derive_session_flags(slot);
    auto events = drain_session_changes(slot.live);
    note_store_changes(state, slot, events);
    if (!slot.archived)
        for (auto& event : events) m_host.publish_session_event(std::move(event));
    arm_session_timers(*this, slot);
    m_session_changes.notify();
    start_side_chat_deliveries(slot);
    write_when_due(state, slot);
}

// What the store must write for these events: the commands at once, the transcripts and the
// entries that changed at the next transcript write, the record at the next index write.
void Supervisor::note_store_changes(SupervisorState& state, SessionSlot& slot, std::vector<SessionEvent> const& events) {
    for (auto const& event : events) {
        if (auto const* commands = std::get_if<SessionEvent::Commands>(&event))
            send_store_write(StoreWrite::Commands{commands->session_id, commands->commands});
        if (touches_a_transcript(event)) slot.transcript_dirty = true;
        if (touches_a_subagent_transcript(event)) slot.store_mirror.keyed_changed = true;
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) {
            auto& changed = entry->subagent_id ? slot.store_mirror.keyed_changed_ids[*entry->subagent_id]
                                               : slot.store_mirror.changed;
            std::string_view const id = entry->entry.id();
            if (changed.empty() || changed.back() != id) changed.emplace_back(id);
        }
        if (std::holds_alternative<SessionEvent::SessionChanged>(event)) slot.index_dirty_at = state.index_writes;
    }
}

// What the session left for its side chat leaves the slot here in every case, so it never grows.
void Supervisor::start_side_chat_deliveries(SessionSlot& slot) {
    LiveSession& live = slot.live;
    SideChatLink::Deliveries deliveries{std::exchange(live.follow_up_due, false),
                                        std::exchange(live.side_chat_taken_back, {}),
                                        std::exchange(live.peer_outbox, {})};
    if (m_side_chats && (deliveries.note_due || !deliveries.taken_back.empty() || !deliveries.outbox.empty()))
        m_side_chats->start_deliveries(live.session.id, std::move(deliveries));
}

// A changed transcript is written at once when the last write is old enough, else when it is.
void Supervisor::write_when_due(SupervisorState& state, SessionSlot& slot) {
    if (!slot.transcript_dirty) return;
    auto const now = m_clock.now();
    if (!slot.last_store_write || now - *slot.last_store_write >= m_store_write_interval) {
        queue_dirty_writes(state, slot);
        return;
    }
    if (slot.store_flush_armed) return;
    arm_store_flush(slot);
}

void Supervisor::arm_store_flush(SessionSlot& slot) {
    std::string id = slot.live.session.id;
    auto const due = *slot.last_store_write + m_store_write_interval;
    slot.store_flush_armed =
        m_timer_service.at(due, [this, id = std::move(id)] { flush_when_due(id); }) != TimerService::no_timer;
}

void Supervisor::flush_when_due(std::string const& session_id) {
    auto state = lock();
    SessionSlot* slot = find_slot(*state, session_id);
    if (slot == nullptr) return;
    // A write queued meanwhile moved the due time on.
    if (slot->last_store_write && m_clock.now() < *slot->last_store_write + m_store_write_interval) {
        arm_store_flush(*slot);
        return;
    }
    slot->store_flush_armed = false;
    if (slot->transcript_dirty || index_write_due(*state, *slot)) queue_dirty_writes(*state, *slot);
}

}  // namespace corvane
