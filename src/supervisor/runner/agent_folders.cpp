/*
 * Works out, creates and resolves the folders of a session's agent, then copies the result into
 * the live session. Disk work and the writes to the session are kept in separate functions, with
 * `AgentFolders` carrying the paths between them, so that only the last step needs the lock.
 */
#include "supervisor/runner/agent_folders.hpp"

#include "platform/folders/private_folder.hpp"
#include "store/session_store.hpp"
#include "util/paths.hpp"

namespace corvane {

std::optional<std::filesystem::path> agent_task_output_path(std::filesystem::path const& data_folder,
                                                            std::string_view session_id) {
    // The id is checked before it becomes a path component; an empty data folder would otherwise
    // give a relative path.
    if (data_folder.empty() || !is_store_id(session_id)) return std::nullopt;
    return data_folder / "agent-output" / std::string(session_id);
}

std::expected<std::filesystem::path, std::error_code> agent_task_output_folder(
    std::filesystem::path const& data_folder, std::string_view session_id) {
    auto const path = agent_task_output_path(data_folder, session_id);
    if (!path) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The parent goes first, since the session's folder lies inside it; a failure there leaves the
    // session's folder untouched.
    if (auto const parent = platform::private_folder(path->parent_path()); !parent)
        return std::unexpected(parent.error());
    return platform::private_folder(*path);
}

AgentFolders resolve_agent_folders(std::filesystem::path const& working,
                                   std::optional<std::filesystem::path> const& task_output) {
    AgentFolders folders;
    folders.working = working;
    if (!working.empty())
        if (auto real = canonical_path(working)) folders.working = std::move(*real);
    if (task_output && !task_output->empty())
        if (auto real = canonical_path(*task_output)) folders.task_output = std::move(*real);
    // If /tmp/w is a link to /data/w, `working` becomes /data/w and /tmp/w is kept here. A path
    // that did not resolve is unchanged and adds nothing.
    if (!working.empty() && folders.working != working) folders.as_given.push_back(working);
    // `folders.task_output` is set only when `task_output` held a path, so the second dereference
    // has a value.
    if (folders.task_output && *folders.task_output != *task_output) folders.as_given.push_back(*task_output);
    return folders;
}

void set_agent_folders(LiveSession& live, AgentFolders const& folders) {
    if (folders.working.empty())
        live.folder_path.reset();
    else
        live.folder_path = folders.working.string();
    if (folders.task_output)
        live.task_output_folder = folders.task_output->string();
    else
        live.task_output_folder.reset();
    // Cleared first, so that setting folders again replaces the earlier spellings.
    live.agent_folders_as_given.clear();
    for (auto const& folder : folders.as_given) live.agent_folders_as_given.push_back(folder.string());
}

}  // namespace corvane
