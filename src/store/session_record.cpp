/*
 * Stateless helpers over the session model: one copies chosen fields into a blank session, the
 * others read a reason's code and compare an account key.
 */
#include "store/session_record.hpp"

namespace corvane {

Session derive_session_record(Session const& source, std::string now) {
    // Starts from defaults, so a field not copied below, including one added to Session later, is
    // left out of the result.
    Session derived;
    derived.id = source.id;
    derived.project_id = source.project_id;
    derived.title = source.title;
    derived.first_prompt = source.first_prompt;
    derived.origin = source.origin;
    derived.model = source.model;
    derived.asked_model = source.asked_model;
    derived.mode = source.mode;
    derived.folder = source.folder;
    derived.started_at = source.started_at;
    derived.agent = source.agent;
    derived.starts = source.starts;
    derived.state = SessionState::Finished;
    derived.state_since = std::move(now);
    return derived;
}

std::string not_ready_reason(NotReady const& reason) { return std::string(reason.code()); }

bool matches_slash_key(WindowAccount const& account, std::string_view key) {
    auto const slash = key.find('/');
    // Without a slash, find gives npos and substr takes the whole key.
    if (key.substr(0, slash) != account.id) return false;
    if (slash == std::string_view::npos || !account.organisation) return true;
    // Only the first slash splits: "a/b/c" compares "b/c" with the organisation's id.
    return key.substr(slash + 1) == account.organisation->id;
}

}  // namespace corvane
