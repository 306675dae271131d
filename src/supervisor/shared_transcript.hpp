#pragma once
// Transcripts as lists of shared, immutable entries (`SharedTranscript`, from the store's
// transcript_texts.hpp): what leaves the supervisor's lock to be written, answered or searched. A
// `TranscriptView` follows one live transcript under the lock, entry by entry, from the layout
// steps and the ids of the entries changed since it last looked, so keeping it current costs what
// changed, not the transcript's length; a snapshot of it is one reference, and the copying,
// serialising and searching happen after the lock is let go.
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
#include "store/transcript_texts.hpp"
#include "transcript/live_session.hpp"

namespace corvane {

// A message whose text reaches this many bytes is shared by its growing pieces once it has them.
inline constexpr std::size_t shared_text_bytes = 64 * 1024;

class TranscriptView {
public:
    // Brings the view to `list`: the steps of `layout` are applied (and taken out of it), then the
    // entries inserted and those named by `changed` (taken out too) are shared anew. When the log
    // is of another generation, `ids` does not count the list, an id names two entries, or the
    // steps do not fit, the whole list is shared anew. `growing` are the pieces of the messages
    // that grow in this transcript. True when anything changed.
    // `List` is the live main transcript's `EntryList` or a keyed transcript's.
    template <class List>
    bool sync(List const& list, LayoutLog& layout, EntryIds const* ids, std::vector<std::string>& changed,
              std::span<LiveSession::GrowingText const* const> growing);
    // The view as it stands; empty until the first sync.
    [[nodiscard]] std::shared_ptr<SharedTranscript const> snapshot() const;
    [[nodiscard]] bool synced() const { return m_list != nullptr; }
    // Takes `list` as the view, following no live list yet (the next sync shares it all anew,
    // unless `follow` comes first).
    void keep(std::shared_ptr<SharedTranscript> list) {
        m_list = std::move(list);
        m_generation = 0;
    }
    // The view now stands for the live list whose layout log is of `generation`, entry for entry.
    void follow(std::uint64_t generation) { m_generation = generation; }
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
