#pragma once
// The session index file as the store writer writes it: its text made from the index's records (a
// long last message written from its pieces, never put together first), and the last text written
// remembered by its size and a hash, so that an index that comes out the same (an exit after a run
// that changed no session) is not written again.
//
//   WrittenIndex index;                              // one per writer, kept from write to write
//   auto written = index.write(store, snapshot);     // the entries of an index list, in stored order

#include <concepts>
#include <cstddef>
#include <expected>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "model/events.hpp"
#include "model/store_records.hpp"
#include "store/session_store.hpp"

namespace corvane {

// One record of an index to write. When `last_message` is given, the record leaves its last
// message out and the pieces ending in `last_message` hold it.
struct IndexRecord {
    IndexedSession const* record = nullptr;
    SessionEvent::TextPiece const* last_message = nullptr;
};

// A range of index entries: `*entry` is the record, and `entry.last_message` (a shared pointer,
// empty when the record holds its own) the pieces of the last message the record leaves out.
template <class Entries>
concept IndexEntries = std::ranges::input_range<Entries const> &&
                       requires(std::ranges::range_reference_t<Entries const> entry) {
                           { *entry } -> std::convertible_to<IndexedSession const&>;
                           { entry.last_message.get() } -> std::convertible_to<SessionEvent::TextPiece const*>;
                       };

// The index's text: the bytes `write_index` writes for the same records, their last messages put back.
[[nodiscard]] std::expected<std::string, json::WriteError> index_file_text(std::span<IndexRecord const> records);

class WrittenIndex {
public:
    // Writes the index of `records`, unless it comes out as this writer last wrote it and the file
    // still holds exactly that (equal ones are checked against the file itself, so a hash that
    // matches by chance loses no write). The writer's failure comes back as a failed write.
    StoreWriteResult write(SessionStore const& store, std::span<IndexRecord const> records);
    template <IndexEntries Entries>
    StoreWriteResult write(SessionStore const& store, Entries const& entries) {
        std::vector<IndexRecord> records;
        if constexpr (std::ranges::sized_range<Entries const>) records.reserve(std::ranges::size(entries));
        for (auto const& entry : entries) records.push_back(IndexRecord{&*entry, entry.last_message.get()});
        return write(store, std::span<IndexRecord const>(records));
    }

private:
    [[nodiscard]] bool unchanged(SessionStore const& store, std::string_view text) const;

    bool m_written = false;  // whether the last text reached the file
    std::size_t m_size = 0;
    std::size_t m_hash = 0;
};

}  // namespace corvane
