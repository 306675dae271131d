#include "store/shared_texts.hpp"

#include <utility>
#include <variant>

namespace corvane {

namespace {

// Writes `held` with its text from the pieces that end in `last`; false (and nothing written) when
// that cannot be done exactly.
[[nodiscard]] bool write_from_pieces(json::Writer& writer, entry::Message const& held, SessionEvent::TextPiece const& last) {
    return write_with_text_pieces(writer, last, [&](std::string_view stand_in) {
        entry::Message message = held;  // the entry carries no text of its own: a small copy
        message.text = stand_in;
        json::Codec<TranscriptEntry>::write(writer, TranscriptEntry(std::move(message)));
    });
}

}  // namespace

void write_shared_entry(json::Writer& writer, SharedEntry const& shared) {
    if (!shared.text) return json::Codec<TranscriptEntry>::write(writer, *shared.entry);
    auto const* message = std::get_if<entry::Message>(shared.entry.get());
    if (message != nullptr && write_from_pieces(writer, *message, *shared.text)) return;
    json::Codec<TranscriptEntry>::write(writer, entry_of(shared));
}

std::expected<std::string_view, json::WriteError> SubagentsTexts::text(
    std::string const& session_id, std::map<std::string, std::shared_ptr<SharedTranscript const>> const& keyed) {
    auto& texts = m_sessions[session_id];
    std::erase_if(texts, [&](auto const& item) { return !keyed.contains(item.first); });
    m_text.clear();
    m_text.push_back('{');
    json::Writer writer(m_text);
    bool first = true;
    for (auto const& [key, entries] : keyed) {
        writer.key(key, !std::exchange(first, false));
        auto& file = texts[key];
        file.take_shared(key, entries ? entries : std::make_shared<SharedTranscript const>(), 0);
        auto const list = file.text(key);
        if (!list) {
            texts.erase(key);
            return std::unexpected(list.error());
        }
        m_text.append(*list);
    }
    m_text.push_back('}');
    if (writer.failed()) return std::unexpected(*writer.error());
    return std::string_view(m_text);
}

void SubagentsTexts::release_room(std::string const& session_id) {
    if (auto const found = m_sessions.find(session_id); found != m_sessions.end())
        for (auto& [key, file] : found->second) file.release_room(key);
    // GCC 12 at -O3 takes a text this long for a short one in the inlined swap (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
    if (m_text.size() >= TranscriptTexts::kept_text_bytes) std::string().swap(m_text);
#pragma GCC diagnostic pop
}

}  // namespace corvane
