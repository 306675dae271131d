#pragma once
// What the shell's periphery (notices, quit confirmation) asks of the session supervisor. The
// supervisor implements it; tests use a double.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/accounts.hpp"

namespace corvane::shell {

// The notice fields of a session.
struct AskNotice {
    std::string session;  // a short text naming the session
    std::string project_id;
    std::optional<std::string> project;
    std::optional<Organisation> organisation;
};

// Where a session lives in the site: its project and its organisation's id.
struct SessionRoute {
    std::string project_id;
    std::optional<std::string> organisation;
};

class ShellSupervisor {
public:
    virtual ~ShellSupervisor() = default;
    // How many sessions count as still working (quitting would stop them).
    [[nodiscard]] virtual std::size_t working_count() = 0;
    [[nodiscard]] virtual std::optional<AskNotice> ask_notice(std::string const& session_id) = 0;
    // The labels of the windows signed in with the session's account.
    [[nodiscard]] virtual std::vector<std::string> windows_for_session(std::string const& session_id) = 0;
    [[nodiscard]] virtual std::optional<SessionRoute> session_route(std::string const& session_id) = 0;
    // The sessions that wait for the person, each with its `stateSince` (the notices start from them).
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> waiting_sessions() = 0;
    // Whether the supervisor still restores its sessions: every call above waits until it is done.
    [[nodiscard]] virtual bool restoring() { return false; }
};

}  // namespace corvane::shell
