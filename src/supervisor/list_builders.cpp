/*
 * Builds new lists from data the caller holds by copying, filtering or pairing it, and each result
 * keeps the order of the sequence it walks. Two kinds of function look past their arguments: the
 * folder search asks the file system, and the agent filters ask each agent's adapter about the
 * given environment. Nothing here returns an error value, so an entry that does not pass its test
 * is simply missing from the result.
 */
#include "supervisor/list_builders.hpp"

#include <algorithm>
#include <system_error>

#include "agents/agent_adapter.hpp"
#include "json/ascii.hpp"
#include "store/session_record.hpp"

namespace corvane {

namespace {

constexpr std::size_t longest_folder_name = 128;

// The name is later joined to a base path, so it has to stay a single component: a slash or
// backslash fails the character test, and the ban on a leading dot also shuts out "." and "..".
// For example "web-2.0" passes, while ".git", "a/b" and a name of 129 characters do not.
[[nodiscard]] bool plain_folder_name(std::string_view name) {
    if (name.empty() || name.size() > longest_folder_name || name.front() == '.') return false;
    return std::ranges::all_of(name, [](char c) {
        return json::is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_';
    });
}

}  // namespace

// The runner's pairs go last and nothing is merged: a variable present in both lists appears
// twice, the runner's pair second.
platform::Environment agent_environment_list(platform::Environment built, platform::Environment const& runner_pairs) {
    built.insert(built.end(), runner_pairs.begin(), runner_pairs.end());
    return built;
}

std::vector<std::filesystem::path> collect_git_folders(std::filesystem::path const& base,
                                                       std::span<std::string const> names) {
    std::vector<std::filesystem::path> folders;
    for (auto const& name : names) {
        if (!plain_folder_name(name)) continue;
        auto folder = base / name;
        std::error_code error;
        // `symlink_status` does not follow a link, so ".git" counts whether it is a folder, a
        // plain file as in a linked worktree, or a link with no target. The overload with an error
        // code keeps a failed lookup from throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", error)))
            folders.push_back(std::move(folder));
    }
    return folders;
}

std::vector<std::string> repository_names(std::span<RepositoryRecord const> repositories) {
    std::vector<std::string> names;
    names.reserve(repositories.size());
    for (auto const& repository : repositories) names.push_back(repository.name);
    return names;
}

std::vector<std::pair<std::string, std::string>> repository_ids_and_names(
    std::span<RepositoryRecord const> repositories) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(repositories.size());
    for (auto const& repository : repositories) pairs.emplace_back(repository.id, repository.name);
    return pairs;
}

std::vector<RepositoryRecord> repositories_without_gone_branches(std::span<RepositoryRecord const> repositories) {
    std::vector<RepositoryRecord> copies(repositories.begin(), repositories.end());
    // Only the copies are changed, and `last_gone` stays set in them.
    for (auto& repository : copies)
        if (repository.last_gone) repository.last_branch.reset();
    return copies;
}

std::vector<SessionCard> initial_cards(std::string const& project_id, std::string const& started_at,
                                       std::optional<std::string> const& card_id) {
    if (!card_id) return {};
    SessionCard card;
    card.project_id = project_id;
    card.card_id = *card_id;
    card.at = started_at;
    card.holding = true;
    card.watching = true;
    return {std::move(card)};
}

std::vector<RepositoryStart> repository_starts(std::span<RepositoryRecord const> repositories,
                                               std::span<RepositoryStart const> prepared) {
    // Three repositories with two prepared results give two starts; the third repository is
    // dropped without notice.
    std::size_t const count = std::min(repositories.size(), prepared.size());
    std::vector<RepositoryStart> starts;
    starts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        RepositoryStart start = prepared[i];
        // The name is written over the copy, so a name the preparation carried does not survive.
        start.repository = repositories[i].name;
        starts.push_back(std::move(start));
    }
    return starts;
}

// The result points into `entries` and owns nothing. The map must outlive it, and erasing an entry
// leaves its pointer dangling; adding entries does no harm, since map nodes do not move.
std::vector<std::map<std::string, std::string>::value_type const*> account_mcp_entries(
    std::map<std::string, std::string> const& entries, WindowAccount const& account) {
    std::vector<std::map<std::string, std::string>::value_type const*> found;
    for (auto const& entry : entries)
        if (matches_slash_key(account, entry.first)) found.push_back(&entry);
    return found;
}

std::vector<AgentId> installed_agents(std::span<AgentId const> agents, platform::Environment const& environment) {
    std::vector<AgentId> installed;
    for (AgentId const agent : agents)
        if (adapter_for(agent).is_installed(environment)) installed.push_back(agent);
    return installed;
}

std::vector<AgentId> missing_agents(std::span<AgentId const> leave_out, platform::Environment const& environment) {
    std::vector<AgentId> missing;
    for (AgentId const agent : all_agents) {
        // Tested first, so the adapter of a left-out agent is not asked at all. With an empty
        // `leave_out` the whole table is checked.
        if (std::ranges::find(leave_out, agent) != leave_out.end()) continue;
        if (!adapter_for(agent).is_installed(environment)) missing.push_back(agent);
    }
    return missing;
}

bool project_corvane_state_equals(CorvaneCheck const& a, CorvaneCheck const& b) {
    // The casts select the comparison of the variant base: two checks are equal when they hold the
    // same alternative with equal values.
    return static_cast<CorvaneCheck::variant const&>(a) == static_cast<CorvaneCheck::variant const&>(b);
}

}  // namespace corvane
