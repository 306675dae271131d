#include "store/session_event_json.hpp"

#include "json/writer.hpp"

namespace corvane {

namespace {

// Streamed text arrives often; most payloads fit without regrowing.
constexpr std::size_t initial_capacity = 128;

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

std::expected<std::string, json::WriteError> full_session_event_json(SessionEvent const& event) {
    return write_session_event(event);
}

}  // namespace corvane
