/*
 * Joins the shared text pieces of a growing message into one string and writes session events as
 * JSON. An event that carries pieces is copied and the copy filled in before writing; others are
 * written as they stand. The pieces themselves are only read.
 */
#include "model/events.hpp"

#include <utility>

namespace corvane {

namespace session_event {

TextPiece::TextPiece(std::shared_ptr<TextPiece const> earlier, std::string piece)
    : before(std::move(earlier)), text(std::move(piece)), size((before ? before->size : 0) + text.size()) {}

TextPiece::~TextPiece() {
    // Pieces this one alone holds go one by one, not by a destructor call per piece on the stack.
    auto next = std::move(before);
    while (next && next.use_count() == 1) {
        // Emptying the piece's link first means its own destructor finds no chain to follow.
        auto earlier = std::move(const_cast<TextPiece&>(*next).before);
        next = std::move(earlier);
    }
}

std::string text_of_pieces(TextPiece const& last) {
    std::string text;
    text_of_pieces_into(last, text);
    return text;
}

void text_of_pieces_into(TextPiece const& last, std::string& out) {
    out.resize(last.size);
    // Goes from newest to oldest, as size is each piece's end offset: after "ab", "cde" has size 5
    // and lands at 5 - 3 = 2.
    for (TextPiece const* piece = &last; piece != nullptr; piece = piece->before.get())
        out.replace(piece->size - piece->text.size(), piece->text.size(), piece->text);
}

}  // namespace session_event

SessionEvent with_full_text(SessionEvent const& event) {
    SessionEvent full = event;
    if (auto* entry = std::get_if<SessionEvent::Entry>(&full); entry != nullptr && entry->grown_text) {
        if (auto* message = std::get_if<entry::Message>(&entry->entry))
            message->text = session_event::text_of_pieces(*entry->grown_text);
        entry->grown_text.reset();
    }
    return full;
}

std::expected<std::string, json::WriteError> write_session_event(SessionEvent const& event) {
    auto const* entry = std::get_if<SessionEvent::Entry>(&event);
    if (entry != nullptr && entry->grown_text) return json::to_text(with_full_text(event));
    return json::to_text(event);
}

}  // namespace corvane
