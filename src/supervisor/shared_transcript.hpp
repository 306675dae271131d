#pragma once
// Transcripts as lists of shared, immutable entries: what leaves the supervisor's lock to be
// written, answered or searched. A `TranscriptView` follows one live transcript under the lock,
// entry by entry, from the layout steps and the ids of the entries changed since it last looked,
// so keeping it current costs what changed, not the transcript's length; a snapshot of it is one
// reference, and the copying, serialising and searching happen after the lock is let go.
//
//   auto& view = slot.store_mirror.main;
//   view.sync(live.entries, live.main_layout, live.main_ids, changed_ids, growing);   // under the lock
//   auto snapshot = view.snapshot();
//   ...release the lock...
//   auto entries = entries_of(*snapshot);   // the page's copy, made outside

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/events.hpp"
#include "model/transcript_entry.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

// One entry of a shared transcript. A long Message that grows holds its text as the growing
// pieces it shares with the live session and the chunks' events (`text`), and its entry carries no
// text: a write then copies no text under the lock.
struct SharedEntry {
    std::shared_ptr<TranscriptEntry const> entry;
    std::shared_ptr<SessionEvent::TextPiece const> text;
    [[nodiscard]] bool same(SharedEntry const& other) const { return entry == other.entry && text == other.text; }
};

// The entries of a shared transcript in chunks that copies share: a copy copies the table of
// chunks (a few hundred pointers for 100k entries), and a change copies only the chunk it
// touches while another copy still holds that chunk. So a snapshot taken under the lock stays
// cheap to change after, however long the transcript.
class SharedTranscript {
public:
    // A chunk is split when it grows past twice this.
    static constexpr std::size_t chunk_entries = 512;

    class const_iterator {
    public:
        using value_type = SharedEntry;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        SharedEntry const& operator*() const { return (*m_list->m_chunks[m_chunk])[m_offset]; }
        SharedEntry const* operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++m_offset == m_list->m_chunks[m_chunk]->size()) ++m_chunk, m_offset = 0;
            return *this;
        }
        const_iterator operator++(int) {
            auto const was = *this;
            ++*this;
            return was;
        }
        bool operator==(const_iterator const& other) const {
            return m_chunk == other.m_chunk && m_offset == other.m_offset;
        }

    private:
        friend class SharedTranscript;
        const_iterator(SharedTranscript const* list, std::size_t chunk, std::size_t offset)
            : m_list(list), m_chunk(chunk), m_offset(offset) {}
        SharedTranscript const* m_list = nullptr;
        std::size_t m_chunk = 0;
        std::size_t m_offset = 0;
    };

    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] SharedEntry const& operator[](std::size_t i) const;
    [[nodiscard]] const_iterator begin() const { return {this, 0, 0}; }
    [[nodiscard]] const_iterator end() const { return {this, m_chunks.size(), 0}; }
    // The iterator at position `i` (at most the size).
    [[nodiscard]] const_iterator at(std::size_t i) const;

    void push_back(SharedEntry entry);
    void insert(std::size_t at, SharedEntry entry);
    void erase(std::size_t at);
    void set(std::size_t at, SharedEntry entry);

private:
    using Chunk = std::vector<SharedEntry>;
    // The chunk holding position `i` and the position in it.
    [[nodiscard]] std::pair<std::size_t, std::size_t> locate(std::size_t i) const;
    // Chunk `c`, copied first when another list still holds it.
    Chunk& writable(std::size_t c);
    void shift_starts(std::size_t from, std::ptrdiff_t by);  // the starts of chunks `from` on

    std::vector<std::shared_ptr<Chunk>> m_chunks;  // none empty
    std::vector<std::size_t> m_starts;             // the position of each chunk's first entry
    std::size_t m_size = 0;
};

// A message whose text reaches this many bytes is shared by its growing pieces once it has them.
inline constexpr std::size_t shared_text_bytes = 64 * 1024;

// The entry as a value, its text put together from its pieces.
[[nodiscard]] TranscriptEntry entry_of(SharedEntry const& shared);
// The entries from `from` on, as values.
[[nodiscard]] std::vector<TranscriptEntry> entries_of(SharedTranscript const& shared, std::size_t from = 0);
// Entries given as values, shared.
[[nodiscard]] std::shared_ptr<SharedTranscript const> share_entries(std::vector<TranscriptEntry>&& entries);

class TranscriptView {
public:
    // Brings the view to `list`: the steps of `layout` are applied (and taken out of it), then the
    // entries inserted and those named by `changed` (taken out too) are shared anew. When the log
    // is of another generation, `ids` does not count the list, an id names two entries, or the
    // steps do not fit, the whole list is shared anew. `growing` are the pieces of the messages
    // that grow in this transcript. True when anything changed.
    // `List` is the live main transcript's `EntryList` or a keyed transcript's plain list.
    template <class List>
    bool sync(List const& list, LayoutLog& layout, EntryIds const* ids, std::vector<std::string>& changed,
              std::span<LiveSession::GrowingText const* const> growing);
    // The view as it stands; empty until the first sync.
    [[nodiscard]] std::shared_ptr<SharedTranscript const> snapshot() const;
    [[nodiscard]] bool synced() const { return m_list != nullptr; }
    // Whether a sync has anything to do.
    [[nodiscard]] bool needs_sync(LayoutLog const& layout, std::vector<std::string> const& changed) const {
        return !m_list || m_generation != layout.generation || !layout.steps.empty() || !changed.empty();
    }

private:
    // The list, copied first when a snapshot of it is still held outside.
    SharedTranscript& writable();
    template <class List>
    void share_all(List const& list, std::span<LiveSession::GrowingText const* const> growing);

    std::shared_ptr<SharedTranscript> m_list;
    std::uint64_t m_generation = 0;
};

// The pieces of the growing messages of the main transcript (no key) or of the keyed one `key`.
[[nodiscard]] std::vector<LiveSession::GrowingText const*> growing_texts_of(LiveSession const& live,
                                                                            std::optional<std::string> const& key);

}  // namespace corvane
