#include "store/transcript_texts.hpp"
#include "store/shared_texts.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>
#include <variant>

namespace corvane {

TranscriptEntry entry_of(SharedEntry const& shared) {
    TranscriptEntry entry = *shared.entry;
    if (shared.text)
        if (auto* message = std::get_if<entry::Message>(&entry)) message->text = session_event::text_of_pieces(*shared.text);
    return entry;
}

std::vector<TranscriptEntry> entries_of(SharedTranscript const& shared, std::size_t from) {
    std::vector<TranscriptEntry> entries;
    if (from >= shared.size()) return entries;
    entries.reserve(shared.size() - from);
    for (auto it = shared.at(from); it != shared.end(); ++it) entries.push_back(entry_of(*it));
    return entries;
}

std::shared_ptr<SharedTranscript const> share_entries(std::vector<TranscriptEntry>&& entries) {
    auto shared = std::make_shared<SharedTranscript>();
    for (auto& entry : entries) shared->push_back({std::make_shared<TranscriptEntry const>(std::move(entry)), nullptr});
    return shared;
}

void TranscriptTexts::take_whole(std::string const& session_id, std::vector<TranscriptEntry>&& entries) {
    File& file = m_files[session_id];
    // Entries equal to the ones held keep them, so their text is kept too.
    auto shared = std::make_shared<SharedTranscript>();
    SharedTranscript const* const held = file.entries.get();
    auto kept = held != nullptr ? held->at(file.from) : SharedTranscript::const_iterator{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bool const has_kept = held != nullptr && kept != held->end();
        if (has_kept && !kept->text && *kept->entry == entries[i])
            shared->push_back(*kept);
        else
            shared->push_back({std::make_shared<TranscriptEntry const>(std::move(entries[i])), nullptr});
        if (has_kept) ++kept;
    }
    file.entries = std::move(shared);
    file.from = 0;
}

bool TranscriptTexts::take_changes(std::string const& session_id, TranscriptChanges const& changes,
                                   std::vector<TranscriptEntry>&& entries) {
    auto const found = m_files.find(session_id);
    if (found == m_files.end() || !found->second.entries) return false;
    File& file = found->second;
    std::size_t const held = file.entries->size() - std::min(file.from, file.entries->size());
    if (changes.size < held || changes.positions.size() != entries.size()) return false;
    // The list is shared with the last write's: only the chunks changed are copied.
    std::shared_ptr<SharedTranscript> shared;
    if (file.from == 0) {
        shared = std::make_shared<SharedTranscript>(*file.entries);
    } else {
        shared = std::make_shared<SharedTranscript>();
        for (auto it = file.entries->at(file.from); it != file.entries->end(); ++it) shared->push_back(*it);
    }
    SharedEntry const placeholder{std::make_shared<TranscriptEntry const>(), nullptr};
    while (shared->size() < changes.size) shared->push_back(placeholder);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t const at = changes.positions[i];
        if (at >= changes.size) return false;
        shared->set(at, {std::make_shared<TranscriptEntry const>(std::move(entries[i])), nullptr});
    }
    file.entries = std::move(shared);
    file.from = 0;
    return true;
}

void TranscriptTexts::take_shared(std::string const& session_id, std::shared_ptr<SharedTranscript const> entries,
                                  std::size_t from) {
    // The supervisor's list is held as it is: while it is, the supervisor's next change copies
    // the list's table of chunks and the chunk it changes, not the list.
    File& file = m_files[session_id];
    if (!entries) entries = std::make_shared<SharedTranscript const>();
    file.from = std::min(from, entries->size());
    file.entries = std::move(entries);
}

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id,
                                                                        std::vector<TranscriptEntry>&& entries) {
    take_whole(session_id, std::move(entries));
    return text(session_id);
}

namespace {

// A text held as pieces is written with this text in its place, which is then replaced by the
// pieces, written one after the other: the whole text is never put together for the write. (Its
// control characters are escaped, so its written form cannot come from a text of the person's.)
constexpr std::string_view pieces_stand_in = "\x1e" "the text's pieces" "\x1e";

// The pieces of a text, first to last; none when one of them is not UTF-8 on its own (a character
// cut between two pieces), which the writer would repair differently than the whole text.
[[nodiscard]] std::vector<SessionEvent::TextPiece const*> pieces_in_order(SessionEvent::TextPiece const& last) {
    std::vector<SessionEvent::TextPiece const*> pieces;
    for (auto const* piece = &last; piece != nullptr; piece = piece->before.get()) {
        if (!json::is_valid_utf8(piece->text)) return {};
        pieces.push_back(piece);
    }
    std::ranges::reverse(pieces);
    return pieces;
}

}  // namespace

bool write_with_text_pieces(json::Writer& writer, SessionEvent::TextPiece const& last,
                            std::function<void(std::string_view)> const& write) {
    auto const pieces = pieces_in_order(last);
    if (pieces.empty()) return false;
    std::string& out = writer.out();
    std::size_t const start = out.size();
    write(pieces_stand_in);
    std::string marker;
    json::Writer(marker).string(pieces_stand_in);
    std::size_t const at = out.find(marker, start);
    if (writer.failed() || at == std::string::npos || out.find(marker, at + 1) != std::string::npos) {
        out.resize(start);
        return false;
    }
    std::string const rest = out.substr(at + marker.size());
    out.resize(at);
    out.reserve(out.size() + last.size + last.size / 16 + rest.size() + 2);
    out.push_back('"');
    for (auto const* piece : pieces) {
        // The piece as a JSON string, without its quotes.
        std::size_t const open = out.size();
        writer.string(piece->text);
        out.pop_back();
        out.erase(open, 1);
    }
    out.push_back('"');
    out.append(rest);
    return true;
}

std::expected<std::string_view, json::WriteError> TranscriptTexts::text(std::string const& session_id) {
    File& file = m_files[session_id];
    static SharedTranscript const none;
    SharedTranscript const& all = file.entries ? *file.entries : none;
    std::size_t const from = std::min(file.from, all.size());
    std::size_t const count = all.size() - from;
    SharedTranscript const& written = file.written ? *file.written : none;
    std::size_t const written_from = std::min(file.written_from, written.size());
    std::size_t const had = std::min(written.size() - written_from, file.ends.size());

    // Where the last text holds each entry: at its own place, or where it stood before it moved.
    constexpr std::size_t nowhere = static_cast<std::size_t>(-1);
    m_source.assign(count, nowhere);
    std::size_t prefix = 0;  // entries at their place, from the first on
    auto now_at = all.at(from);
    for (auto was_at = written.at(written_from); prefix < count && prefix < had && was_at->same(*now_at);
         ++was_at, ++now_at)
        m_source[prefix] = prefix, ++prefix;
    bool kept_later = false;  // an entry after the prefix whose text the last one holds
    if (prefix < count && prefix < had) {
        std::unordered_map<TranscriptEntry const*, std::size_t> held_at;
        held_at.reserve(had - prefix);
        std::size_t j = prefix;
        for (auto it = written.at(written_from + prefix); j < had; ++it, ++j) held_at.emplace(it->entry.get(), j);
        std::size_t i = prefix;
        for (auto it = now_at; i < count; ++it, ++i) {
            auto const at = held_at.find(it->entry.get());
            if (at == held_at.end() || !written[written_from + at->second].same(*it)) continue;
            m_source[i] = at->second;
            kept_later = true;
        }
    }
    auto const entry = [&](std::size_t i) -> SharedEntry const& { return all[from + i]; };

    // A failed write leaves no text to build on: every entry is written again next time.
    auto const failed = [&](json::WriteError error) {
        file.text.clear();
        file.ends.clear();
        file.written.reset();
        return std::unexpected(std::move(error));
    };
    if (!kept_later) {
        // The usual change (entries added or changed at the end): the last text is cut after
        // the entries in place and the rest written after them, in place.
        file.text.resize(prefix == 0 ? 0 : file.ends[prefix - 1]);
        file.ends.resize(prefix);
        if (file.text.empty()) file.text.push_back('[');
        json::Writer writer(file.text);
        for (std::size_t i = prefix; i < count; ++i) {
            if (i > 0) file.text.push_back(',');
            write_shared_entry(writer, entry(i));
            file.ends.push_back(file.text.size());
        }
        file.text.push_back(']');
        if (writer.failed()) return failed(*writer.error());
    } else {
        // Entries moved or kept after changed ones: put together anew, their text copied from
        // the last one.
        m_spare.clear();
        m_spare.reserve(file.text.size() + file.text.size() / 8 + 64);
        m_spare_ends.clear();
        m_spare_ends.reserve(count);
        m_spare.push_back('[');
        json::Writer writer(m_spare);
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) m_spare.push_back(',');
            if (std::size_t const j = m_source[i]; j != nowhere) {
                std::size_t const begin = j == 0 ? 1 : file.ends[j - 1] + 1;
                m_spare.append(std::string_view(file.text).substr(begin, file.ends[j] - begin));
            } else {
                write_shared_entry(writer, entry(i));
            }
            m_spare_ends.push_back(m_spare.size());
        }
        m_spare.push_back(']');
        if (writer.failed()) return failed(*writer.error());
        std::swap(file.text, m_spare);
        std::swap(file.ends, m_spare_ends);
    }
    file.written = file.entries;
    file.written_from = from;
    return std::string_view(file.text);
}

void TranscriptTexts::release_room(std::string const& session_id) {
    if (auto const found = m_files.find(session_id); found != m_files.end() && found->second.text.size() >= kept_text_bytes) {
        File& file = found->second;
        // GCC 12 at -O3 takes a text this long for a short one in the inlined swap (GCC bug 109299).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
        std::string().swap(file.text);
#pragma GCC diagnostic pop
        std::vector<std::size_t>().swap(file.ends);
        file.written.reset();
        file.written_from = 0;
    }
    std::string().swap(m_spare);
    std::vector<std::size_t>().swap(m_spare_ends);
    std::vector<std::size_t>().swap(m_source);
}

}  // namespace corvane
