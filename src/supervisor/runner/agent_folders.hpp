#pragma once
// The folders a session's agent works and writes in, in the form the transcript checks paths
// against: resolved to their real paths before the supervisor's lock is taken, set under it.
//   AgentFolders const folders = resolve_agent_folders(working, spec.task_output_folder);  // no lock
//   { auto state = supervisor.lock(); set_agent_folders(slot->live, folders); }
//   auto tasks = agent_task_output_folder(data_folder, id);  // made and checked; no lock

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "transcript/live_session.hpp"

namespace corvane {

struct AgentFolders {
    // The agent's working folder: its real path, or the path as given when it cannot be resolved
    // (a folder gone since), so that shown paths stay relative to it.
    std::filesystem::path working;
    // The folder of the agent's task output files, real path; none when there is none or it
    // cannot be resolved, and then only the working folder is trusted.
    std::optional<std::filesystem::path> task_output;
    // The two folders as given, where that differs from their real paths.
    std::vector<std::filesystem::path> as_given;
};

// Where a session's agent keeps the output files of its background commands:
// "agent-output/{id}" inside the program's data folder, so that the files the transcript names
// outlive a logout and fill no size-limited memory folder; removed with the session. None for an
// id that names no folder (the store's id rule); no disk access.
[[nodiscard]] std::optional<std::filesystem::path> agent_task_output_path(std::filesystem::path const& data_folder,
                                                                        std::string_view session_id);

// `agent_task_output_path` made or found, each of its two folders checked as the program's
// private folders are (mode 0700, ours, no link), so that files in it are trusted from a place
// the program chose.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> agent_task_output_folder(
    std::filesystem::path const& data_folder, std::string_view session_id);

// Touches the disk: call it without the supervisor's lock.
[[nodiscard]] AgentFolders resolve_agent_folders(std::filesystem::path const& working,
                                                 std::optional<std::filesystem::path> const& task_output);

// Sets `folder_path`, `task_output_folder` and `agent_folders_as_given`; no disk access.
void set_agent_folders(LiveSession& live, AgentFolders const& folders);

}  // namespace corvane
