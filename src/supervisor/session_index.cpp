/*
 * Keeps each session's entry in two structures that change together: a map by id, and a sorted
 * vector of shared runs that are not altered once made. A change finds the old entry in the map,
 * uses its start time and id to find its run by binary search, and puts a changed copy of that run
 * in its place. Lists handed out earlier still hold the old runs, so they can be read while the
 * index moves on. An entry's list text is written later, on demand.
 */
#include "supervisor/session_index.hpp"

#include <algorithm>
#include <utility>

#include "json/json.hpp"

namespace corvane {

namespace {

// Stored order: `startedAt` greatest first, byte by byte (a text that begins another is the
// earlier); equal texts by id, as the session table yields them.
[[nodiscard]] bool stored_before(IndexedSession const& a, IndexedSession const& b) {
    int const by_time = a.session.started_at.compare(b.session.started_at);
    if (by_time != 0) return by_time > 0;
    return a.session.id < b.session.id;
}

// Cuts entries already in order into runs of `size`.
[[nodiscard]] IndexList::Chunks runs_of(std::vector<IndexEntry>&& entries, std::size_t size) {
    // With a size of 64, 150 entries give runs of 64, 64 and 22. No entries give no runs, so no
    // run is empty, which `place_of` and the list's iterator rely on.
    IndexList::Chunks chunks;
    for (std::size_t from = 0; from < entries.size(); from += size) {
        auto const first = entries.begin() + static_cast<std::ptrdiff_t>(from);
        auto const last = entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), from + size));
        chunks.push_back(std::make_shared<IndexList::Chunk const>(std::make_move_iterator(first),
                                                                  std::make_move_iterator(last)));
    }
    return chunks;
}

}  // namespace

IndexedSession IndexEntry::full() const {
    IndexedSession copy = *record;
    if (last_message) copy.session.last_message = session_event::text_of_pieces(*last_message);
    return copy;
}

std::expected<std::string_view, json::WriteError> IndexEntry::listed_text() const {
    ListedSession const& listed_session = *listed;
    // Threads that ask at once wait here until the first has finished. A failed write is kept as
    // well: later calls return the same error without trying again.
    std::call_once(listed_session.written, [&] {
        Session session = full().session;
        session.state = listed_session.state;
        session.restarting = listed_session.restarting;
        session.restart_armed = listed_session.restart_armed;
        session.landed = listed_session.landed;
        session.context = listed_session.context;
        session.checkins = listed_session.checkins;
        listed_session.text = json::to_text(session);
    });
    if (!listed_session.text) return std::unexpected(listed_session.text.error());
    // The view points into the `listed` object, so it lasts only while something holds that
    // object.
    return std::string_view(*listed_session.text);
}

IndexList IndexList::of(std::vector<IndexedSession> records) {
    std::vector<IndexEntry> entries;
    entries.reserve(records.size());
    for (auto& record : records) entries.push_back({std::make_shared<IndexedSession const>(std::move(record)), nullptr});
    std::size_t const size = entries.size();
    return IndexList(std::make_shared<Chunks const>(runs_of(std::move(entries), SessionIndex::chunk_size)), size);
}

// Gives the record's own place if it is in the index, else where it would go. With runs [10, 20]
// and [30, 40] in stored order, 25 gives run 1, place 0, and 50 gives run 1, place 2, the end of
// the last run.
SessionIndex::Place SessionIndex::place_of(IndexedSession const& record) const {
    auto const chunk = std::ranges::partition_point(
        m_chunks, [&](auto const& run) { return stored_before(*run->back(), record); });
    if (chunk == m_chunks.end()) {
        if (m_chunks.empty()) return {0, 0};
        return {m_chunks.size() - 1, m_chunks.back()->size()};
    }
    auto const at = std::ranges::partition_point(**chunk, [&](IndexEntry const& e) { return stored_before(*e, record); });
    return {static_cast<std::size_t>(chunk - m_chunks.begin()), static_cast<std::size_t>(at - (*chunk)->begin())};
}

void SessionIndex::insert(IndexEntry entry) {
    if (m_chunks.empty()) {
        m_chunks.push_back(std::make_shared<IndexList::Chunk const>(1, std::move(entry)));
        return;
    }
    Place const place = place_of(*entry);
    auto run = *m_chunks[place.chunk];
    run.insert(run.begin() + static_cast<std::ptrdiff_t>(place.at), std::move(entry));
    auto const slot = m_chunks.begin() + static_cast<std::ptrdiff_t>(place.chunk);
    // A run may reach 128 entries. One more makes 129, which is cut into 64 and 65.
    if (run.size() <= 2 * chunk_size) {
        *slot = std::make_shared<IndexList::Chunk const>(std::move(run));
        return;
    }
    auto const half = run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2);
    auto second = std::make_shared<IndexList::Chunk const>(std::make_move_iterator(half), std::make_move_iterator(run.end()));
    run.erase(half, run.end());
    *slot = std::make_shared<IndexList::Chunk const>(std::move(run));
    m_chunks.insert(slot + 1, std::move(second));
}

void SessionIndex::erase(IndexedSession const& record) {
    Place const place = place_of(record);
    if (place.chunk >= m_chunks.size() || place.at >= m_chunks[place.chunk]->size()) return;
    auto run = *m_chunks[place.chunk];
    // `place_of` also answers for a record that is not here, so the id is checked before anything
    // is taken out.
    if (run[place.at]->session.id != record.session.id) return;
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(place.at));
    auto const slot = m_chunks.begin() + static_cast<std::ptrdiff_t>(place.chunk);
    auto const next = slot + 1;
    if (run.empty()) {
        // An empty run must go, because `place_of` reads the last entry of the runs it tests.
        m_chunks.erase(slot);
    } else if (next != m_chunks.end() && run.size() + (*next)->size() <= chunk_size) {
        // Short neighbours become one run, so removals do not leave many small ones.
        run.insert(run.end(), (*next)->begin(), (*next)->end());
        *slot = std::make_shared<IndexList::Chunk const>(std::move(run));
        m_chunks.erase(next);
    } else {
        *slot = std::make_shared<IndexList::Chunk const>(std::move(run));
    }
}

void SessionIndex::put(std::string const& id, IndexEntry entry) {
    m_snapshot.reset();
    auto const old = m_entries.find(id);
    if (old == m_entries.end()) {
        insert(entry);
        m_entries.emplace(id, std::move(entry));
        return;
    }
    IndexedSession const& before = *old->second;
    if (before.session.started_at == entry->session.started_at && before.session.id == entry->session.id) {
        // The same place: only its run is copied.
        Place const place = place_of(before);
        auto run = *m_chunks[place.chunk];
        run[place.at] = entry;
        m_chunks[place.chunk] = std::make_shared<IndexList::Chunk const>(std::move(run));
    } else {
        // `before` refers to the record held by the map's old entry, so the map is updated only
        // after the runs are.
        erase(before);
        insert(entry);
    }
    old->second = std::move(entry);
}

void SessionIndex::remove(std::string const& id) {
    auto const old = m_entries.find(id);
    if (old == m_entries.end()) return;
    m_snapshot.reset();
    erase(*old->second);
    m_entries.erase(old);
}

void SessionIndex::reset(std::vector<std::pair<std::string, IndexEntry>> entries) {
    m_snapshot.reset();
    m_entries.clear();
    std::vector<IndexEntry> ordered;
    ordered.reserve(entries.size());
    // Each id must come once: of two entries with one id the map would keep the last, but the runs
    // both.
    for (auto& [id, entry] : entries) {
        ordered.push_back(entry);
        m_entries.insert_or_assign(id, std::move(entry));
    }
    std::ranges::sort(ordered, [](IndexEntry const& a, IndexEntry const& b) { return stored_before(*a, *b); });
    m_chunks = runs_of(std::move(ordered), chunk_size);
}

// The pointer stays good until that session is removed or the index is reset; a `put` for the same
// id changes the entry behind it.
IndexEntry const* SessionIndex::find(std::string const& id) const {
    auto const found = m_entries.find(id);
    return found == m_entries.end() ? nullptr : &found->second;
}

IndexList SessionIndex::snapshot() {
    // The vector of run pointers is copied once after a change; further calls share that copy
    // until the next change drops it.
    if (!m_snapshot) m_snapshot = std::make_shared<IndexList::Chunks const>(m_chunks);
    return IndexList(m_snapshot, m_entries.size());
}

std::shared_ptr<ListedSession const> listed_of(Session const& session) {
    auto listed = std::make_shared<ListedSession>();
    listed->state = session.state;
    listed->restarting = session.restarting;
    listed->restart_armed = session.restart_armed;
    listed->landed = session.landed;
    listed->context = session.context;
    listed->checkins = session.checkins;
    return listed;
}

}  // namespace corvane
