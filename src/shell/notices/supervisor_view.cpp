/*
 * Forwards the shell's questions to the shared supervisor and repacks its answers into the shell's
 * own structs, keeping no copy of them.
 */
#include "shell/notices/supervisor_view.hpp"

namespace corvane::shell {

std::size_t SupervisorView::working_count() { return m_supervisor->working_count(); }

std::optional<AskNotice> SupervisorView::ask_notice(std::string const& session_id) {
    auto facts = m_supervisor->notice_facts(session_id);
    if (!facts) return std::nullopt;
    // Filled by position, so the order must follow AskNotice's fields: session and project_id are
    // both strings, and swapping them would still compile.
    return AskNotice{std::move(facts->short_name), std::move(facts->project_id), std::move(facts->project),
                     std::move(facts->organisation)};
}

std::vector<std::string> SupervisorView::windows_for_session(std::string const& session_id) {
    return m_supervisor->windows_for_session(session_id);
}

std::optional<SessionRoute> SupervisorView::session_route(std::string const& session_id) {
    auto route = m_supervisor->session_route(session_id);
    if (!route) return std::nullopt;
    return SessionRoute{std::move(route->first), std::move(route->second)};
}

std::vector<std::pair<std::string, std::string>> SupervisorView::waiting_sessions() {
    return m_supervisor->session_ids();
}

}  // namespace corvane::shell
