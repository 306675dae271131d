#pragma once
// Texts made from shared entries beyond the transcript file's own (store/transcript_texts.hpp):
// one entry as a transcript file holds it, for any list of entries written from shared ones, and
// the text of a session's subagents file, kept from write to write as the transcript's is.
//
//   json::Writer writer(out);
//   write_shared_entry(writer, shared);                  // a message held as pieces, from its pieces
//
//   SubagentsTexts subagents;                            // one per writer
//   auto text = subagents.text(session_id, keyed_snapshots);
//   if (text) store.write_subagents_text(session_id, *text);

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "store/transcript_texts.hpp"

namespace corvane {

// Writes one entry as a transcript file holds it, the text of a message held as pieces written
// from them where that comes out exactly the same (else put together first).
void write_shared_entry(json::Writer& writer, SharedEntry const& shared);

// The text of each session's subagents file as last written, transcript by transcript: a write
// writes again only the entries of a keyed transcript that changed since the last one (as the
// main transcript's file is written), not every subagent's every entry.
class SubagentsTexts {
public:
    // The file's text for `keyed` (its transcripts shared), or the writer's failure.
    [[nodiscard]] std::expected<std::string_view, json::WriteError> text(
        std::string const& session_id, std::map<std::string, std::shared_ptr<SharedTranscript const>> const& keyed);
    // As `TranscriptTexts::release_room`, for every transcript of the session.
    void release_room(std::string const& session_id);

private:
    std::map<std::string, std::map<std::string, TranscriptTexts>> m_sessions;
    std::string m_text;  // the last file's text, put together from its transcripts' texts
};

}  // namespace corvane
