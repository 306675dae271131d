#include "supervisor/shared_transcript.hpp"
#include "model/sole_holder.hpp"
#include "transcript/updates.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace corvane {

namespace {

// The pieces that hold exactly this message's text, if its growth kept them.
[[nodiscard]] std::shared_ptr<SessionEvent::TextPiece const> pieces_of(
    entry::Message const& message, std::span<LiveSession::GrowingText const* const> growing) {
    if (message.text.size() < shared_text_bytes) return nullptr;
    for (auto const* chain : growing) {
        if (chain->message_id != message.id || !chain->last || chain->last->size != message.text.size()) continue;
        // The last piece ends the text: a text replaced since the chain began does not pass.
        auto const& tail = chain->last->text;
        if (!std::string_view(message.text).ends_with(tail)) return nullptr;
        return chain->last;
    }
    return nullptr;
}

[[nodiscard]] SharedEntry share(TranscriptEntry const& entry, std::span<LiveSession::GrowingText const* const> growing) {
    if (auto const* message = std::get_if<entry::Message>(&entry))
        if (auto pieces = pieces_of(*message, growing))
            return {std::make_shared<TranscriptEntry const>(message_without_text(*message)), std::move(pieces)};
    return {std::make_shared<TranscriptEntry const>(entry), nullptr};
}

// How many entries of the list hold the id, from the list's own index of ids.
[[nodiscard]] std::size_t held_count(EntryList const& list, EntryIds const&, std::string const& id) {
    return list.count(id);
}

// The place of the last entry with the id.
[[nodiscard]] std::optional<std::size_t> last_place(EntryList const& list, std::string const& id) {
    return list.find_last(id);
}

}  // namespace

std::vector<LiveSession::GrowingText const*> growing_texts_of(LiveSession const& live,
                                                              std::optional<std::string> const& key) {
    std::vector<LiveSession::GrowingText const*> found;
    for (auto const& growing : live.growing_texts)
        if (growing.key == key) found.push_back(&growing);
    return found;
}

std::shared_ptr<SharedTranscript const> TranscriptView::snapshot() const { return m_list; }

SharedTranscript& TranscriptView::writable() {
    if (!m_list) m_list = std::make_shared<SharedTranscript>();
    else if (m_list.use_count() > 1) m_list = std::make_shared<SharedTranscript>(*m_list);
    else order_after_other_holders(m_list);  // as for a chunk
    return *m_list;
}

template <class List>
void TranscriptView::share_all(List const& list, std::span<LiveSession::GrowingText const* const> growing) {
    auto fresh = std::make_shared<SharedTranscript>();
    for (auto const& entry : list) fresh->push_back(share(entry, growing));
    m_list = std::move(fresh);
}

template <class List>
bool TranscriptView::sync(List const& list, LayoutLog& layout, EntryIds const* ids, std::vector<std::string>& changed,
                          std::span<LiveSession::GrowingText const* const> growing) {
    bool whole = !m_list || m_generation != layout.generation || ids == nullptr || ids->synced_size != list.size();
    auto const steps = std::exchange(layout.steps, {});
    m_generation = layout.generation;
    auto const start_again = [&] {
        changed.clear();
        share_all(list, growing);
        return true;
    };
    if (whole) return start_again();
    if (steps.empty() && changed.empty()) return false;

    SharedTranscript& view = writable();
    std::size_t first_inserted = view.size() + 1;
    for (auto const& step : steps) {
        if (step.kind == LayoutStep::Kind::Insert) {
            if (step.at > view.size()) return start_again();
            view.insert(step.at, SharedEntry{});
            first_inserted = std::min(first_inserted, step.at);
        } else {
            if (step.at >= view.size()) return start_again();
            view.erase(step.at);
            if (first_inserted > step.at && first_inserted <= view.size()) first_inserted = step.at;
        }
    }
    if (view.size() != list.size()) return start_again();
    // Inserted entries are the empty places; they are shared from the list as it stands now.
    std::unordered_set<std::string_view> inserted;
    std::vector<std::size_t> empty_places;
    std::size_t place = std::min(first_inserted, view.size());
    for (auto it = view.at(place); it != view.end(); ++it, ++place)
        if (!it->entry) empty_places.push_back(place);
    for (std::size_t const at : empty_places) {
        view.set(at, share(list[at], growing));
        inserted.insert(list[at].id());
    }
    std::ranges::sort(changed);
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (auto const& id : changed) {
        auto const count = held_count(list, *ids, id);
        if (count == 0) continue;  // removed since
        // An id held twice may name an entry changed in place beside one just inserted.
        if (count != 1) return start_again();
        if (inserted.contains(id)) continue;  // shared above as it stands
        if (auto const at = last_place(list, id)) view.set(*at, share(list[*at], growing));
    }
    changed.clear();
    return true;
}

template bool TranscriptView::sync(EntryList const&, LayoutLog&, EntryIds const*, std::vector<std::string>&,
                                   std::span<LiveSession::GrowingText const* const>);

}  // namespace corvane
