// The service's MCP server as each session's agent is given it: the entry name kept per account,
// the entry itself, the key its logins are kept under, and the duplicates of it switched off.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "supervisor/readiness/mcp_entries.hpp"

#include "agents/agent_adapter.hpp"
#include "agents/person_files.hpp"
#include "store/session_record.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"
#include "util/mcp_names.hpp"

namespace corvane {

namespace {

// "id/organisation id", or the id alone.
[[nodiscard]] std::string entry_account_key(WindowAccount const& account) {
    // With an id of "u1" and an organisation id of "o9" the key is "u1/o9"; with no organisation
    // it is "u1". The lookups in `corvane_entry_name` rely on this shape.
    if (!account.organisation) return account.id;
    return fmt::format("{}/{}", account.id, account.organisation->id);
}

// Copies the names, so a caller may use them after letting the lock go. A name comes twice when an
// account's bare key and one of its organisation keys share it.
[[nodiscard]] std::vector<std::string> program_names(AgentsRecord const& agents) {
    std::vector<std::string> names;
    names.reserve(agents.corvane_entries.size());
    for (auto const& [key, name] : agents.corvane_entries) names.push_back(name);
    return names;
}

}  // namespace

// The name is kept per account, not per agent: `agent` matters only when a new name has to be
// chosen, and later calls for another agent get the kept one. The record is searched under the
// lock, the agent's configuration is read without it, and the record is searched again before a
// name is added.
std::string corvane_entry_name(Supervisor& supervisor, AgentId agent, WindowAccount const& account) {
    std::string const key = entry_account_key(account);
    {
        auto state = supervisor.lock();
        auto& entries = state->agents.corvane_entries;
        if (auto const found = entries.find(key); found != entries.end()) return found->second;
        // An account given without an organisation takes the name of its first matching key, and
        // nothing new is stored for it.
        if (!account.organisation) {
            // The map is sorted by key: the first key of this account is the one that sorts first.
            for (auto const& [other, name] : entries)
                if (matches_slash_key(account, other)) return name;
        } else if (auto const bare = entries.find(account.id); bare != entries.end()) {
            // A copy, because the lock that guards the map's own string is given up before the
            // name is returned.
            std::string const name = bare->second;
            std::string const prefix = account.id + "/";
            // Each organisation of one account needs a name of its own. With "u1" kept as
            // "corvane", "u1/o1" takes "corvane" over; "u1/o2" then finds it taken and goes on to
            // have a new name chosen.
            bool const taken = std::ranges::any_of(entries, [&](auto const& item) {
                return item.first.starts_with(prefix) && item.second == name;
            });
            if (!taken) {
                entries.emplace(key, name);
                // Hands the lock over with the state, so `entries` and its iterators must not be
                // used after this call.
                supervisor.save_agents_and_unlock(std::move(state));
                return name;
            }
        }
    }
    auto const own_servers = adapter_for(agent).mcp_config(*supervisor.environment(), {});
    auto state = supervisor.lock();
    auto& entries = state->agents.corvane_entries;
    // Another thread may have stored a name for this key while the lock was free; its name wins,
    // so that both callers give the same one.
    if (auto const found = entries.find(key); found != entries.end()) return found->second;
    std::optional<std::string_view> organisation;
    if (account.organisation) organisation = account.organisation->name;
    // The names kept for all accounts are passed along with the agent's own servers, so the choice
    // is made against both. The lock stays held from here until the name is stored, so no other
    // caller can take it in between.
    std::string name =
        own_mcp_server_names(supervisor.site(), account.email, organisation, own_servers, program_names(state->agents));
    entries.emplace(key, name);
    supervisor.save_agents_and_unlock(std::move(state));
    return name;
}

std::pair<nlohmann::json, bool> corvane_server_entry(Supervisor& supervisor, AgentId agent,
                                                     std::vector<std::filesystem::path> const& folders,
                                                     std::optional<std::string> const& preferred) {
    auto const snapshot = supervisor.environment();
    UnreadPersonFiles unread;
    auto const own_servers = adapter_for(agent).mcp_config(*snapshot, folders);
    std::vector<std::string> taken;
    {
        // Held only while the names are copied; the entry is built without the lock.
        auto state = supervisor.lock();
        taken = program_names(state->agents);
    }
    std::optional<std::string_view> name;
    if (preferred) name = *preferred;
    auto built = own_mcp_server_entry(supervisor.site(), own_servers, name, taken);
    // A configuration that could not be read may well hold the server: nothing is offered to add.
    return {std::move(built.entry), built.reused || unread.any()};
}

// An entry whose name is in the agents record gets a key scoped to that name, so accounts with
// different names have separate logins. An entry with another name gets the site's key without a
// scope.
LoginKey login_key_for_entry(Supervisor& supervisor, nlohmann::json const& entry) {
    std::string name;
    if (entry.is_object())
        if (auto const found = entry.find("name"); found != entry.end() && found->is_string())
            name = found->get<std::string>();
    bool known = false;
    {
        auto state = supervisor.lock();
        known = std::ranges::any_of(state->agents.corvane_entries,
                                    [&](auto const& item) { return item.second == name; });
    }
    LoginKey key{supervisor.site(), std::nullopt};
    if (known) key.scope = std::move(name);
    return key;
}

// Finds servers by address, not by name: whatever the agent's configuration calls it, an entry
// that points at the service's URL counts as a duplicate.
std::vector<std::string> offer_own_mcp_server(Supervisor& supervisor, AgentId agent,
                                              std::vector<std::filesystem::path> const& folders,
                                              nlohmann::json const& entry) {
    std::string const url = own_mcp_url(supervisor.site());
    std::string own_name;
    if (entry.is_object())
        if (auto const found = entry.find("name"); found != entry.end() && found->is_string())
            own_name = found->get<std::string>();
    auto const snapshot = supervisor.environment();
    std::vector<std::string> names;
    // The entry's own name is left out even when the configuration lists it with the same URL, as
    // otherwise the list would name the very server the session is given.
    for (auto const& [name, configured] : adapter_for(agent).mcp_config(*snapshot, folders))
        if (name != own_name && mcp_entry_points_at(configured, url)) names.push_back(name);
    // `std::unique` drops only neighbours that are equal, so the sort has to come first.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void note_session_without_corvane(LiveSession& live, WithoutCorvane const& without) {
    if (!without) return;
    // The outer value is present but the inner one is empty: there is no readiness to attach to
    // the entry.
    if (!*without) {
        add_error_entry(live, "The session runs without corvane: the keychain did not open.");
        return;
    }
    AgentStatus const& status = **without;
    bool const keeps_no_login =
        status.reason && std::holds_alternative<NotReady::CorvaneKeepsNoLogin>(*status.reason);
    // Only the reason `CorvaneKeepsNoLogin` has words of its own; any other reason, or none, reads
    // as unreachable. The full status goes with the entry, so the exact reason is not lost.
    std::string const why =
        keeps_no_login ? fmt::format("{} did not keep its sign-in", status.name) : std::string("it could not be reached");
    add_error_entry(live, fmt::format("The session runs without corvane: {}.", why), status);
}

}  // namespace corvane
