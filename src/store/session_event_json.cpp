#include "store/session_event_json.hpp"

#include "json/utf8.hpp"
#include "json/writer.hpp"

#include <algorithm>

namespace corvane {

namespace {

// Streamed text arrives often; most payloads fit without regrowing.
constexpr std::size_t initial_capacity = 128;

// The first `count` bytes of the text that pieces ending in `last` stand for (all of it when it is
// shorter): a cut of a long text never puts the whole text together.
[[nodiscard]] std::string pieces_prefix(SessionEvent::TextPiece const& last, std::size_t count) {
    count = std::min(count, last.size);
    std::string text(count, '\0');
    for (auto const* piece = &last; piece != nullptr; piece = piece->before.get()) {
        std::size_t const begin = piece->size - piece->text.size();
        if (begin >= count) continue;
        std::size_t const n = std::min(piece->text.size(), count - begin);
        text.replace(begin, n, piece->text, 0, n);
    }
    return text;
}

}  // namespace

bool has_appended_text(SessionEvent const& event) {
    auto const* entry = std::get_if<SessionEvent::Entry>(&event);
    return entry != nullptr && entry->appended.has_value();
}

std::expected<std::string, json::WriteError> session_event_json(SessionEvent const& event) {
    auto const* entry = std::get_if<SessionEvent::Entry>(&event);
    if (entry == nullptr || !entry->appended) return full_session_event_json(event);

    std::string text;
    text.reserve(initial_capacity);
    json::Writer out(text);
    out.raw(R"({"type":"entry-text")");
    out.key("sessionId", true);
    out.string(entry->session_id);
    out.key("entryId", true);
    out.string(entry->entry.id());
    if (entry->subagent_id) {
        out.key("subagentId", true);
        out.string(*entry->subagent_id);
    }
    out.key("from", true);
    out.u64(entry->appended->from);
    out.key("text", true);
    out.string(entry->appended->text);
    out.raw('}');
    if (out.error()) return std::unexpected(*out.error());
    return text;
}

WindowCut cut_for_windows(SessionEvent& event, std::size_t limit) {
    auto* entry = std::get_if<SessionEvent::Entry>(&event);
    auto* message = entry != nullptr ? std::get_if<entry::Message>(&entry->entry) : nullptr;
    if (message == nullptr) return {};
    std::size_t const whole = entry->grown_text ? entry->grown_text->size : message->text.size();
    if (whole <= limit) return {};
    if (entry->appended && whole - entry->appended->text.size() > limit) return {false, std::nullopt};
    if (entry->grown_text) {
        message->text = pieces_prefix(*entry->grown_text, limit + 1);
        entry->grown_text.reset();
    }
    // The entry's text may be shared with the live transcript's: the cut is a text of its own.
    message->text = std::string(std::string_view(message->text.str()).substr(0, json::utf8_cut(message->text, limit)));
    entry->appended.reset();
    return {true, whole};
}

void mark_text_cut(std::string& event_text, std::uint64_t whole) {
    if (event_text.empty() || event_text.back() != '}') return;
    event_text.insert(event_text.size() - 1, ",\"textCut\":" + std::to_string(whole));
}

std::expected<std::string, json::WriteError> full_session_event_json(SessionEvent const& event) {
    return write_session_event(event);
}

}  // namespace corvane
