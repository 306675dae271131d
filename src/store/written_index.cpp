/*
 * Turns index records into one JSON array and hands it to the store only when it differs from what
 * the file holds. The text is built whole in memory first, so a record the JSON writer fails on
 * leaves the file untouched. The size and hash of the text last handed over serve as a quick test
 * before the file itself is asked.
 */
#include "store/written_index.hpp"

#include <functional>
#include <utility>

#include "store/transcript_texts.hpp"

namespace corvane {

std::expected<std::string, json::WriteError> index_file_text(std::span<IndexRecord const> records) {
    std::string text;
    // Room for the long last messages up front, so the text does not grow by copies of itself.
    std::size_t long_texts = 0;
    for (auto const& entry : records) long_texts += entry.last_message ? entry.last_message->size : 0;
    // A short guess only costs a regrowth. Two records, one with a long message of 16000 bytes,
    // reserve 16000 + 1000 + 2048 = 19048 bytes.
    if (long_texts > 0) text.reserve(long_texts + long_texts / 16 + 1024 * records.size());
    text.push_back('[');
    json::Writer writer(text);
    bool first = true;
    for (auto const& entry : records) {
        if (!std::exchange(first, false)) text.push_back(',');
        if (!entry.last_message) {
            json::Codec<IndexedSession>::write(writer, *entry.record);
            continue;
        }
        // A long last message is written from its pieces, not put together first.
        bool const from_pieces = write_with_text_pieces(writer, *entry.last_message, [&](std::string_view stand_in) {
            IndexedSession record = *entry.record;  // without its last message: a small copy
            record.session.last_message = std::string(stand_in);
            json::Codec<IndexedSession>::write(writer, record);
        });
        if (!from_pieces) {
            IndexedSession whole = *entry.record;
            whole.session.last_message = session_event::text_of_pieces(*entry.last_message);
            json::Codec<IndexedSession>::write(writer, whole);
        }
    }
    text.push_back(']');
    if (writer.failed()) return std::unexpected(*writer.error());
    return text;
}

StoreWriteResult WrittenIndex::write(SessionStore const& store, std::span<IndexRecord const> records) {
    auto const text = index_file_text(records);
    if (!text) return std::unexpected(text.error().message);
    if (unchanged(store, *text)) return {};
    auto written = store.write_index_text(*text);
    // False after a failed write, so the next call writes again even when the text is the same.
    m_written = written.has_value();
    m_size = text->size();
    m_hash = std::hash<std::string_view>{}(*text);
    return written;
}

bool WrittenIndex::unchanged(SessionStore const& store, std::string_view text) const {
    // Cheapest test first: the hash is computed only at equal sizes, and the file is asked only
    // when both match.
    return m_written && m_size == text.size() && m_hash == std::hash<std::string_view>{}(text) &&
           store.index_holds(text);
}

}  // namespace corvane
