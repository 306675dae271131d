/*
 * Answers from stored knowledge and does not wait for a server check. It gathers the project's
 * folders, reads the agent's configuration for them, and reports a missing entry at once. For an
 * entry that exists it looks up the last check, starts a new one when that is absent or too old,
 * and still answers from the old result. The lock is taken twice, for short copies, and is free
 * while the configuration is read and the check is started.
 */
#include "mcp/project_corvane.hpp"

#include <filesystem>
#include <vector>

#include "agents/agent_adapter.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/readiness/window_readiness.hpp"

namespace corvane {

std::optional<NotReady> project_corvane_status(Supervisor& supervisor, std::string const& project_id, AgentId agent,
                                               std::string const& window_label) {
    if (!adapter_for(agent).needs_corvane_server_login()) return std::nullopt;
    std::optional<std::string> name;
    // Without an account for the window the name stays empty and the lookup goes on without it.
    if (auto const account = supervisor.account_for_window(window_label))
        name = corvane_entry_name(supervisor, agent, *account);
    std::vector<std::filesystem::path> folders;
    {
        auto state = supervisor.lock();
        for (auto const& workspace : state->workspaces) {
            if (workspace.project_id != project_id) continue;
            // The workspace folder comes first, then its repositories. A project without a
            // workspace leaves the list empty.
            folders.push_back(workspace.folder);
            for (auto const& repository : workspace.repositories) folders.push_back(repository.path);
            break;
        }
    }
    auto const [entry, configured] = corvane_server_entry(supervisor, agent, folders, name);
    if (!configured) {
        auto [url, server] = entry_url_and_name(entry);
        return NotReady::CorvaneMissing{std::move(url), std::move(server)};
    }
    std::optional<StoredCorvaneCheck> stored;
    {
        // The key includes the entry's text, so an entry whose text has changed does not pick up
        // the answer stored for the old one.
        auto state = supervisor.lock();
        if (auto const found = state->corvane_checks.find({agent, corvane_entry_text(entry)});
            found != state->corvane_checks.end())
            stored = found->second;
    }
    bool due = true;
    if (stored) {
        auto const limit = std::holds_alternative<CorvaneCheck::NotReady>(stored->check) ? corvane_not_ready_fresh_for
                                                                                          : corvane_answer_fresh_for;
        // The limit itself counts as stale: with a limit of 30, an age of 29 keeps the answer and
        // 30 starts a check.
        due = whole_seconds_since(stored->checked_at, supervisor.clock().now()) >= limit.count();
    }
    if (due) start_corvane_server_check(supervisor, agent, entry, true);
    if (!stored) return std::nullopt;
    auto const* not_ready = std::get_if<CorvaneCheck::NotReady>(&stored->check);
    // Other reasons for not being ready are not reported, only the signed-out one.
    if (not_ready == nullptr || !std::holds_alternative<NotReady::CorvaneSignedOut>(not_ready->reason))
        return std::nullopt;
    return not_ready->reason;
}

}  // namespace corvane
