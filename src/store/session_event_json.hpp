#pragma once
// The payload of "sessions:event-appends": an entry event that only grew by
// some text goes out in the short "entry-text" form; every other event whole.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/error.hpp"
#include "model/events.hpp"

namespace corvane {

// True for an entry event that carries the text it appended.
[[nodiscard]] bool has_appended_text(SessionEvent const& event);

// {"type":"entry-text","sessionId","entryId"[,"subagentId"],"from","text"}
// for an entry event with appended text; otherwise the full form.
[[nodiscard]] std::expected<std::string, json::WriteError> session_event_json(SessionEvent const& event);

// The most of an entry's text an event carries to the windows: a web engine handed a single
// script of a hundred megabytes gives up, and a page cannot show that much anyway.
inline constexpr std::size_t window_text_limit = std::size_t{1} << 20;

// What `cut_for_windows` did to an event.
struct WindowCut {
    bool send = true;                   // false: nothing new for the windows
    std::optional<std::uint64_t> whole;  // set when the text was cut: its whole length in bytes
};

// Makes an entry event whose Message text is longer than `limit` fit the windows: the text is cut
// where a character begins and the event goes in the full form (mark its text with
// `mark_text_cut`). Not sent at all when it only appended text past the cut, which the windows
// already show as cut.
[[nodiscard]] WindowCut cut_for_windows(SessionEvent& event, std::size_t limit = window_text_limit);

// Adds "textCut": the whole text's length, to an event's text, so the page can tell it was cut.
void mark_text_cut(std::string& event_text, std::uint64_t whole);

// The full form, as "sessions:event" carries it.
[[nodiscard]] std::expected<std::string, json::WriteError> full_session_event_json(SessionEvent const& event);

}  // namespace corvane
