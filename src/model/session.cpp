#include "model/session.hpp"

namespace corvane {

SessionReference SessionReference::of(Session const& session) {
    return SessionReference{session.id, session.project_id, session.title, session.origin, session.first_prompt};
}

void write_session_reference(std::string& out, Session const& session) {
    // A reference holds no file path, so writing it cannot fail.
    (void)json::write(out, SessionReference::of(session));
}

std::string session_text(Session const& session) {
    std::string out;
    (void)json::write(out, session);
    return out;
}

std::expected<Session, json::ReadError> read_session(std::string_view text) {
    return json::from_text<Session>(text);
}

}  // namespace corvane
