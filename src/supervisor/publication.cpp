#include <algorithm>
#include <utility>

#include "supervisor/supervisor.hpp"
#include "supervisor/at_rest.hpp"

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

StoreWrite::Transcript Supervisor::transcript_store_write(SessionSlot& slot) {
    auto const& live = slot.live;
    auto& mirror = slot.store_mirror;
    auto const& all = live.entries;
    std::size_t const from = std::min(live.insert_cursor.value_or(0), all.size());
    std::size_t const size = all.size() - from;
    auto& changed = mirror.changed;
    // Changes whose events are not drained yet (a write made before the publication) count too.
    for (auto const& event : live.events) {
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event); entry && !entry->subagent_id)
            changed.emplace_back(entry->entry.id());
        if (touches_a_subagent_transcript(event)) mirror.keyed_changed = true;
    }
    if (mirror.keyed_count != live.keyed_transcripts.size()) mirror.keyed_changed = true;
    // The subagents' transcripts, copied only when one of them changed since they were last sent.
    auto const keyed = [&](bool whole) {
        bool const send = whole || mirror.keyed_changed;
        mirror.keyed_changed = false;
        mirror.keyed_count = live.keyed_transcripts.size();
        return send ? std::optional<KeyedTranscripts>(live.keyed_transcripts) : std::nullopt;
    };
    auto const transcript = [&](std::vector<TranscriptEntry> entries, bool whole,
                                std::optional<store_write::TranscriptChanges> changes) {
        auto subagents = keyed(whole);
        StoreWrite::Transcript write{live.session.id, std::move(entries), {}, std::move(changes)};
        write.keyed_unchanged = !subagents;
        if (subagents) write.keyed = std::move(*subagents);
        return write;
    };
    std::ranges::sort(changed);
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());

    std::vector<std::size_t> positions;
    bool in_place = mirror.given && size >= mirror.ids.size();
    // While nothing was inserted, removed or moved, the ids taken last time are still in place: only
    // the changed entries are looked up, from the end, where a stream changes them. Otherwise every
    // id is compared, as a transcript of 50,000 entries takes milliseconds to walk under the lock.
    auto const& index = live.main_ids;
    bool const unmoved = in_place && mirror.layout == live.layout_changes && mirror.from == from &&
                         index.synced_size == all.size() && std::ranges::all_of(changed, [&](std::string const& id) {
                             auto const count = index.counts.find(id);
                             return count == index.counts.end() || count->second == 1;
                         });
    if (unmoved) {
        for (auto const& id : changed) {
            if (!index.counts.contains(id)) continue;
            for (std::size_t i = size; i-- > 0;)
                if (all[from + i].id() == id) {
                    if (i < mirror.ids.size()) positions.push_back(i);  // past them: added, sent below
                    break;
                }
        }
        std::ranges::sort(positions);
    }
    for (std::size_t i = 0; in_place && !unmoved && i < mirror.ids.size(); ++i) {
        std::string_view const id = all[from + i].id();
        if (id != mirror.ids[i]) in_place = false;
        else if (!changed.empty() && std::ranges::binary_search(changed, id, std::less<>{})) positions.push_back(i);
    }
    changed.clear();
    mirror.layout = live.layout_changes;
    mirror.from = from;
    if (!in_place) {
        mirror.given = true;
        mirror.ids.clear();
        for (std::size_t i = from; i < all.size(); ++i) mirror.ids.emplace_back(all[i].id());
        return transcript(entries_from(live), true, std::nullopt);
    }
    for (std::size_t i = mirror.ids.size(); i < size; ++i) {
        positions.push_back(i);
        mirror.ids.emplace_back(all[from + i].id());
    }
    std::vector<TranscriptEntry> entries;
    entries.reserve(positions.size());
    for (auto const at : positions) entries.push_back(all[from + at]);
    return transcript(std::move(entries), false, store_write::TranscriptChanges{size, std::move(positions)});
}

void Supervisor::publish_sessions(SupervisorState& state, std::optional<std::string> const& session_id) {
    send_store_write(StoreWrite::Index{index_list(state)});
    for (auto& [id, slot] : state.sessions) slot.index_dirty = false;
    if (!session_id) return;
    SessionSlot* slot = find_slot(state, *session_id);
    if (slot == nullptr) return;
    send_store_write(transcript_store_write(*slot));
    slot->transcript_dirty = false;
    slot->last_store_write = m_clock.now();
}

void Supervisor::queue_dirty_writes(SupervisorState& state, SessionSlot& slot) {
    if (slot.index_dirty) {
        send_store_write(StoreWrite::Index{index_list(state)});
        for (auto& [id, other] : state.sessions) other.index_dirty = false;
    }
    if (slot.transcript_dirty) send_store_write(transcript_store_write(slot));
    slot.transcript_dirty = false;
    slot.last_store_write = m_clock.now();
}

void Supervisor::session_changed(SupervisorState& state, SessionSlot& slot) {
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

    auto events = drain_session_changes(live);
    for (auto const& event : events) {
        if (auto const* commands = std::get_if<SessionEvent::Commands>(&event))
            send_store_write(StoreWrite::Commands{commands->session_id, commands->commands});
        if (touches_a_transcript(event)) slot.transcript_dirty = true;
        if (touches_a_subagent_transcript(event)) slot.store_mirror.keyed_changed = true;
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event); entry && !entry->subagent_id) {
            auto& changed = slot.store_mirror.changed;
            std::string_view const id = entry->entry.id();
            if (changed.empty() || changed.back() != id) changed.emplace_back(id);
        }
        if (std::holds_alternative<SessionEvent::SessionChanged>(event)) slot.index_dirty = true;
    }
    if (!slot.archived)
        for (auto& event : events) m_host.publish_session_event(std::move(event));

    arm_session_timers(*this, slot);

    // What the session left for its side chat leaves the slot here in every case, so it never grows.
    SideChatLink::Deliveries deliveries{std::exchange(live.follow_up_due, false),
                                        std::exchange(live.side_chat_taken_back, {}),
                                        std::exchange(live.peer_outbox, {})};
    if (m_side_chats && (deliveries.note_due || !deliveries.taken_back.empty() || !deliveries.outbox.empty()))
        m_side_chats->start_deliveries(session.id, std::move(deliveries));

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
    if (slot->transcript_dirty || slot->index_dirty) queue_dirty_writes(*state, *slot);
}

}  // namespace corvane
