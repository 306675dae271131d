#pragma once
// A transcript kept as the text of its file: what a restored session that nothing has woken holds
// of its main transcript. The text costs about the file's size; the entries it stands for would
// cost several times that, so they are read from it only when something needs them, and then as
// a copy that goes when its reader is done.
//
//   auto kept = std::make_shared<KeptTranscript const>(std::move(file_text), entry_count);
//   auto entries = kept->entries();   // the entries as values
//   auto shared = kept->shared();     // the same, as a shared transcript

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/page_records.hpp"
#include "model/transcript_entry.hpp"
#include "store/transcript_texts.hpp"

namespace corvane {

struct KeptTranscript {
    KeptTranscript() = default;
    KeptTranscript(std::string text, std::size_t size) : text(std::move(text)), size(size) {}

    // A JSON array of the entries as the store reads it; empty when there are none.
    std::string text;
    // How many entries the text holds.
    std::size_t size = 0;

    // The entries from `from` on, read from the text.
    [[nodiscard]] std::vector<TranscriptEntry> entries(std::size_t from = 0) const;
    // All of them as a shared transcript, in one block that every shared entry points into.
    [[nodiscard]] std::shared_ptr<SharedTranscript> shared() const;
};

// The search of `find_in_transcripts` over the messages of a kept transcript, read from its text
// where they stand: no entry is built, and a message's text is decoded only when the search
// reaches it.
[[nodiscard]] std::vector<FindHit> find_in_kept_transcript(std::string_view session_id, KeptTranscript const& kept,
                                                           std::string_view query);

// Entries given as values, shared, in one block that every shared entry points into: no
// allocation and no reference count of its own per entry.
[[nodiscard]] std::shared_ptr<SharedTranscript> share_entries_in_block(std::vector<TranscriptEntry>&& entries);

}  // namespace corvane
