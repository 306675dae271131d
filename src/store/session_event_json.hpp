#pragma once
// The payload of "sessions:event-appends": an entry event that only grew by
// some text goes out in the short "entry-text" form; every other event whole.

#include <expected>
#include <string>

#include "json/error.hpp"
#include "model/events.hpp"

namespace corvane {

// True for an entry event that carries the text it appended.
[[nodiscard]] bool has_appended_text(SessionEvent const& event);

// {"type":"entry-text","sessionId","entryId"[,"subagentId"],"from","text"}
// for an entry event with appended text; otherwise the full form.
[[nodiscard]] std::expected<std::string, json::WriteError> session_event_json(SessionEvent const& event);

// The full form, as "sessions:event" carries it.
[[nodiscard]] std::expected<std::string, json::WriteError> full_session_event_json(SessionEvent const& event);

}  // namespace corvane
