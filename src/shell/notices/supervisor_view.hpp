#pragma once
// The session supervisor as the shell's notices and quit confirmation see it. Each call is one
// short look-up under the supervisor's lock.
//
//   SupervisorView view(running.supervisor);
//   state.supervisor = &view;   // the notices, the close hook and the restart confirmation use it

#include <memory>

#include "shell/notices/shell_supervisor.hpp"
#include "supervisor/supervisor.hpp"

namespace corvane::shell {

class SupervisorView final : public ShellSupervisor {
public:
    explicit SupervisorView(std::shared_ptr<Supervisor> supervisor) : m_supervisor(std::move(supervisor)) {}

    std::size_t working_count() override;
    // The session's short name, project and organisation for an ask's notice; none for a session
    // that is archived or gone, which the notices then leave out.
    std::optional<AskNotice> ask_notice(std::string const& session_id) override;
    std::vector<std::string> windows_for_session(std::string const& session_id) override;
    std::optional<SessionRoute> session_route(std::string const& session_id) override;
    std::vector<std::pair<std::string, std::string>> waiting_sessions() override;
    bool restoring() override { return m_supervisor->restoring(); }

private:
    std::shared_ptr<Supervisor> m_supervisor;
};

}  // namespace corvane::shell
