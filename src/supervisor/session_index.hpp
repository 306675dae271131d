#pragma once
// The session index kept in its stored order as sessions change, so that an index write costs
// what changed, not every session the person has. Each session's record is a shared, immutable
// value; the records sit in short runs ("chunks") that are themselves shared, so a snapshot for
// the store writer shares every run (one reference per run), and putting one changed record in
// place copies only the pointers of its run.
//
//   state.index.put(id, entry_built_from_the_slot);   // under the lock, per changed slot
//   auto list = state.index.snapshot();               // under the lock: a few references
//   ...release the lock...
//   for (auto const& entry : list) write(*entry);     // the writer thread, outside

#include <cstddef>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "model/events.hpp"
#include "model/store_records.hpp"

namespace corvane {

// What the session list answers for a session, kept with its index record: the live values of
// the fields the index record changes, and the live record's text, written on the first list that
// wants it (after the lock; once, whichever thread gets there first).
struct ListedSession {
    SessionState state = SessionState::Finished;
    bool restarting = false;
    bool restart_armed = false;
    std::optional<bool> landed;
    std::optional<ContextUse> context;
    std::vector<HeldCheckIn> checkins;

    mutable std::once_flag written;
    mutable std::expected<std::string, json::WriteError> text;
};

// The session's live values of those fields.
[[nodiscard]] std::shared_ptr<ListedSession const> listed_of(Session const& session);

// One session's record in the index. A long last message that grows as shared pieces is not
// copied into the record: the record leaves `lastMessage` out and `last_message` holds its text.
struct IndexEntry {
    std::shared_ptr<IndexedSession const> record;
    std::shared_ptr<SessionEvent::TextPiece const> last_message;
    // None for entries made only to be written.
    std::shared_ptr<ListedSession const> listed = nullptr;

    [[nodiscard]] IndexedSession const& operator*() const { return *record; }
    [[nodiscard]] IndexedSession const* operator->() const { return record.get(); }
    // The record as it is stored, its last message put back in (a copy; made outside the lock).
    [[nodiscard]] IndexedSession full() const;
    // The live record's text as the session list writes it (the entry must have `listed`).
    [[nodiscard]] std::expected<std::string_view, json::WriteError> listed_text() const;
};

// An ordered list of index entries that never changes: what an index write carries.
class IndexList {
public:
    using Chunk = std::vector<IndexEntry>;
    using Chunks = std::vector<std::shared_ptr<Chunk const>>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = IndexEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = IndexEntry const*;
        using reference = IndexEntry const&;

        iterator() = default;
        iterator(Chunks const* chunks, std::size_t chunk, std::size_t at) : m_chunks(chunks), m_chunk(chunk), m_at(at) {}
        reference operator*() const { return (*(*m_chunks)[m_chunk])[m_at]; }
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            if (++m_at == (*m_chunks)[m_chunk]->size()) {
                ++m_chunk;
                m_at = 0;
            }
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(iterator const& other) const { return m_chunk == other.m_chunk && m_at == other.m_at; }

    private:
        Chunks const* m_chunks = nullptr;
        std::size_t m_chunk = 0;
        std::size_t m_at = 0;
    };

    IndexList() = default;
    // Runs already in order; none of them empty.
    explicit IndexList(std::shared_ptr<Chunks const> chunks, std::size_t size)
        : m_chunks(std::move(chunks)), m_size(size) {}
    // Records given as values, in the order given.
    [[nodiscard]] static IndexList of(std::vector<IndexedSession> records);

    [[nodiscard]] iterator begin() const { return m_chunks ? iterator(m_chunks.get(), 0, 0) : iterator(); }
    [[nodiscard]] iterator end() const { return m_chunks ? iterator(m_chunks.get(), m_chunks->size(), 0) : iterator(); }
    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }

private:
    std::shared_ptr<Chunks const> m_chunks;
    std::size_t m_size = 0;
};

// The live index: every session's latest entry, in stored order — by `startedAt`, greatest first
// (a text that begins another counts as the earlier), equal texts in the session table's order (by
// id). Runs are rebuilt only where an entry changed.
class SessionIndex {
public:
    // Puts the session's entry in place of the one it had (if any).
    void put(std::string const& id, IndexEntry entry);
    // Takes the session's entry out.
    void remove(std::string const& id);
    // Starts again from these entries, one per session, in any order.
    void reset(std::vector<std::pair<std::string, IndexEntry>> entries);
    [[nodiscard]] IndexEntry const* find(std::string const& id) const;
    [[nodiscard]] std::size_t size() const { return m_entries.size(); }
    // The list as it stands: shared runs, nothing copied but the runs' pointers.
    [[nodiscard]] IndexList snapshot();

    // Runs longer than this are split in two; a snapshot holds about size / chunk_size runs.
    static constexpr std::size_t chunk_size = 64;

private:
    // The place of a session's entry: its run, and where in it.
    struct Place {
        std::size_t chunk;
        std::size_t at;
    };
    [[nodiscard]] Place place_of(IndexedSession const& record) const;
    void insert(IndexEntry entry);
    void erase(IndexedSession const& record);

    IndexList::Chunks m_chunks;
    std::map<std::string, IndexEntry> m_entries;
    std::shared_ptr<IndexList::Chunks const> m_snapshot;  // the runs as last handed out, while unchanged
};

}  // namespace corvane
