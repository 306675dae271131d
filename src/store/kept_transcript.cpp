#include "store/kept_transcript.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "json/text_reader.hpp"
#include "store/transcript_search.hpp"

namespace corvane {

std::vector<TranscriptEntry> KeptTranscript::entries(std::size_t from) const {
    if (text.empty() || from >= size) return {};
    // The text read whole once (it is kept only then), so it reads whole again.
    auto read = read_transcript(text);
    if (!read) return {};
    if (from > 0) read->erase(read->begin(), read->begin() + static_cast<std::ptrdiff_t>(std::min(from, read->size())));
    return std::move(*read);
}

std::shared_ptr<SharedTranscript> KeptTranscript::shared() const { return share_entries_in_block(entries()); }

namespace {

// Where one message of a kept text holds its fields: the offsets just after the opening quotes of
// its `at` and `text`.
struct KeptMessage {
    Role role = Role::Person;
    bool via = false;
    std::size_t at = 0;
    std::size_t text = 0;
};

// After a value's opening quote was peeked: eats it and skips the string; where it started.
bool skip_string_at(json::TextReader& r, std::size_t& start) {
    if (r.peek_ws() != '"') return false;
    r.eat();
    start = r.offset();
    return r.skip_string();
}

// The entries of the text, in order: where each message holds its fields, none for another entry.
// False when the text is not a list of entries as the store writes them.
bool kept_messages(std::string_view text, std::vector<std::optional<KeptMessage>>& out) {
    json::TextReader r(text);
    if (r.peek_ws() != '[' || !r.enter()) return false;
    r.eat();
    bool const read = r.each_element([&] {
        if (r.peek_ws() != '{') return false;
        if (!r.enter()) return false;
        r.eat();
        KeptMessage message;
        bool is_message = false;
        bool has_at = false;
        bool has_text = false;
        bool const members = r.each_member([&] {
            std::string_view key;
            bool escaped = false;
            if (!r.string(key, escaped) || !r.colon()) return false;
            if (key == TranscriptEntry::json_tag_key) {
                std::string_view kind;
                if (r.peek_ws() != '"') return false;
                r.eat();
                if (!r.string(kind, escaped)) return false;
                is_message = kind == entry::Message::json_tag;
                return true;
            }
            if (key == "role") {
                std::string_view role;
                if (r.peek_ws() != '"') return false;
                r.eat();
                if (!r.string(role, escaped)) return false;
                if (role != "person" && role != "claude") return false;
                message.role = role == "person" ? Role::Person : Role::Claude;
                return true;
            }
            if (key == "at") return has_at = skip_string_at(r, message.at);
            if (key == "text") return has_text = skip_string_at(r, message.text);
            if (key == "via") message.via = r.peek_ws() != 'n';
            return r.skip_value();
        });
        if (!members) return false;
        r.leave();
        if (is_message && !(has_at && has_text)) return false;
        out.push_back(is_message ? std::optional<KeptMessage>(message) : std::nullopt);
        return true;
    });
    if (!read) return false;
    r.leave();
    return r.finish();
}

}  // namespace

std::vector<FindHit> find_in_kept_transcript(std::string_view session_id, KeptTranscript const& kept,
                                             std::string_view query) {
    if (kept.text.empty() || query.empty()) return {};
    std::vector<std::optional<KeptMessage>> messages;
    messages.reserve(kept.size);
    if (!kept_messages(kept.text, messages)) {
        // Not as the store writes it: searched in the entries it reads as.
        auto const entries = kept.entries();
        return find_in_transcripts(session_id, std::span<TranscriptEntry const>(entries), query);
    }
    // Two readers, so that the time and the text shown for a message hold together.
    json::TextReader at_reader(kept.text);
    json::TextReader text_reader(kept.text);
    return find_in_messages(session_id, messages.size(), [&](std::size_t i) -> std::optional<SearchedMessage> {
        auto const& message = messages[i];
        if (!message) return std::nullopt;
        std::string_view at;
        std::string_view text;
        bool escaped = false;
        at_reader.reset(std::string_view(kept.text).substr(message->at));
        text_reader.reset(std::string_view(kept.text).substr(message->text));
        if (!at_reader.string(at, escaped) || !text_reader.string(text, escaped)) return std::nullopt;
        return SearchedMessage{message->role, message->via, at, text};
    }, query);
}

std::shared_ptr<SharedTranscript> share_entries_in_block(std::vector<TranscriptEntry>&& entries) {
    std::shared_ptr<std::vector<TranscriptEntry> const> const block =
        std::make_shared<std::vector<TranscriptEntry>>(std::move(entries));
    std::vector<SharedEntry> shared;
    shared.reserve(block->size());
    for (auto const& entry : *block) shared.push_back({std::shared_ptr<TranscriptEntry const>(block, &entry), nullptr});
    return std::make_shared<SharedTranscript>(std::move(shared));
}

}  // namespace corvane
