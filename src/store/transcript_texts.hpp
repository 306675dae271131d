#pragma once
// The text of a session's transcript file, made from the entries the supervisor shares with the
// writer: a transcript's entries as a list of shared, immutable entries (what leaves the
// supervisor's lock to be written, answered or searched), and the texts made from them, kept from
// write to write so that a transcript that changes at its end costs a write of that end.
//
//   TranscriptTexts texts;
//   texts.take_shared(session_id, snapshot, from);     // or take_whole / take_changes
//   auto text = texts.text(session_id);
//   if (text) store.write_transcript_text(session_id, *text);

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "model/events.hpp"
#include "model/shared_pieces.hpp"
#include "model/transcript_entry.hpp"

namespace corvane {

// One entry of a shared transcript. A long Message that grows holds its text as the growing
// pieces it shares with the live session and the chunks' events (`text`), and its entry carries no
// text: a write then copies no text under the lock.
struct SharedEntry {
    std::shared_ptr<TranscriptEntry const> entry;
    std::shared_ptr<SessionEvent::TextPiece const> text;
    [[nodiscard]] bool same(SharedEntry const& other) const { return entry == other.entry && text == other.text; }
};

// The entries of a shared transcript in pieces of about 512 that copies share: a copy copies the
// table of pieces (a few hundred pointers for 100k entries), and a change copies only the piece it
// touches while another copy still holds it. So a snapshot taken under the lock stays cheap to
// change after, however long the transcript.
using SharedTranscript = SharedPieces<SharedEntry, 512>;

// The entry as a value, its text put together from its pieces.
[[nodiscard]] TranscriptEntry entry_of(SharedEntry const& shared);
// The entries from `from` on, as values.
[[nodiscard]] std::vector<TranscriptEntry> entries_of(SharedTranscript const& shared, std::size_t from = 0);
// Writes a record one of whose texts is held as pieces (ending in `last`): `write` writes the
// record through `writer` with the text it is given in that text's place, and the pieces go where
// it is, without the whole text put together. False, with nothing written, when that cannot be
// done exactly (the caller then writes the whole text).
[[nodiscard]] bool write_with_text_pieces(json::Writer& writer, SessionEvent::TextPiece const& last,
                                          std::function<void(std::string_view)> const& write);
// Entries given as values, shared.
[[nodiscard]] std::shared_ptr<SharedTranscript const> share_entries(std::vector<TranscriptEntry>&& entries);

// Which entries of a transcript changed since its last write: the transcript now holds `size`
// entries, and the entries sent are the ones at `positions` (in the same order). Entries are only
// added at the end or changed in place between two such writes.
struct TranscriptChanges {
    std::size_t size = 0;
    std::vector<std::size_t> positions;
};

// The text of each transcript file as last written, entry by entry. A transcript changes at its
// end while a session runs: the last text is cut after the leading entries equal to the last
// write's and the rest written after them. When equal entries follow a changed one, the text is
// put together anew in a buffer kept from write to write, those entries copied from the last text.
class TranscriptTexts {
public:
    // The file's text for `entries` (kept for the next write), or the writer's failure.
    [[nodiscard]] std::expected<std::string_view, json::WriteError> text(std::string const& session_id,
                                                                         std::vector<TranscriptEntry>&& entries);

    // Takes the whole transcript, or the entries changed since the last one taken, and gives the
    // file's text for all taken since the last text in one go. False when changes come for a
    // transcript never taken whole.
    void take_whole(std::string const& session_id, std::vector<TranscriptEntry>&& entries);
    [[nodiscard]] bool take_changes(std::string const& session_id, TranscriptChanges const& changes,
                                    std::vector<TranscriptEntry>&& entries);
    // Takes the whole transcript shared, the file holding its entries from `from` on: entries the
    // last text was written from keep their text, wherever they moved.
    void take_shared(std::string const& session_id, std::shared_ptr<SharedTranscript const> entries, std::size_t from);
    [[nodiscard]] std::expected<std::string_view, json::WriteError> text(std::string const& session_id);
    // The session's transcript will not change soon (its turn is over): the file's last text is
    // let go when it is long (the next text is written whole), and so are the buffers shared by
    // all files.
    void release_room(std::string const& session_id);
    // A file's last text of at least this many bytes is let go by `release_room`.
    static constexpr std::size_t kept_text_bytes = 1 << 20;

private:
    struct File {
        std::shared_ptr<SharedTranscript const> entries;  // the file holds them from `from` on
        std::size_t from = 0;
        std::string text;
        std::vector<std::size_t> ends;  // where each entry's text ends in `text`
        std::shared_ptr<SharedTranscript const> written;  // the entries `text` was written from, by position
        std::size_t written_from = 0;                     // (those from here on)
    };
    std::map<std::string, File> m_files;
    std::string m_spare;  // the buffer a text put together anew is written in
    std::vector<std::size_t> m_spare_ends;
    std::vector<std::size_t> m_source;  // for each entry, where the last text holds it (or none)
};

}  // namespace corvane
