#pragma once
// Small lists the supervisor builds from what it is given: each is a pure step of its caller and
// keeps no state.
//   auto folders = collect_git_folders(working_folder, {"web", "api"});   // those holding a ".git"
//   auto missing = missing_agents(agent_list, environment);             // for the "installable" list

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/corvane_check.hpp"
#include "model/accounts.hpp"
#include "model/cards.hpp"
#include "model/enums.hpp"
#include "model/store_records.hpp"
#include "platform/process/spawn.hpp"
#include "supervisor/agent_launch.hpp"

namespace corvane {

[[nodiscard]] std::vector<std::string> repository_names(std::span<RepositoryRecord const> repositories);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> repository_ids_and_names(
    std::span<RepositoryRecord const> repositories);
// Copies in which a branch known to be gone is not offered again.
[[nodiscard]] std::vector<RepositoryRecord> repositories_without_gone_branches(
    std::span<RepositoryRecord const> repositories);

// No card: none. A card: the one card the new session holds and watches.
[[nodiscard]] std::vector<SessionCard> initial_cards(std::string const& project_id, std::string const& started_at,
                                                     std::optional<std::string> const& card_id);

// One start per repository and preparation result, paired in order (the shorter list ends the
// walk): the preparation's fields under the repository's name.
[[nodiscard]] std::vector<RepositoryStart> repository_starts(std::span<RepositoryRecord const> repositories,
                                                             std::span<RepositoryStart const> prepared);

// The names already present in a map of MCP server entries being built.
template <class Value>
[[nodiscard]] std::vector<std::string> taken_server_names(std::map<std::string, Value> const& servers) {
    std::vector<std::string> names;
    names.reserve(servers.size());
    for (auto const& item : servers) names.push_back(item.first);
    return names;
}

// The entries of the kept-name table whose key names the account (`matches_slash_key`).
[[nodiscard]] std::vector<std::map<std::string, std::string>::value_type const*> account_mcp_entries(
    std::map<std::string, std::string> const& entries, WindowAccount const& account);

// The agents, in the given order, whose program is installed.
[[nodiscard]] std::vector<AgentId> installed_agents(std::span<AgentId const> agents,
                                                    platform::Environment const& environment);
// The agents, in table order, that are not in `leave_out` and whose program is not installed.
[[nodiscard]] std::vector<AgentId> missing_agents(std::span<AgentId const> leave_out,
                                                  platform::Environment const& environment);

// Whether two stored results of a project's corvane check are the same.
[[nodiscard]] bool project_corvane_state_equals(CorvaneCheck const& a, CorvaneCheck const& b);

}  // namespace corvane
