#pragma once
// What an agent process of a session is started with, for any room that starts one: its whole
// environment and the git folders it works in.
//
//   auto folders = collect_git_folders(working_folder, {"web", "api"});   // those holding a ".git"

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/process/spawn.hpp"

namespace corvane {

// The whole environment of an agent process: the pairs built for the agent, then the runner
// record's own pairs in order. Nothing is merged: the spawn sets them in order, so a later pair
// of the same name wins.
[[nodiscard]] platform::Environment agent_environment_list(platform::Environment built,
                                                           platform::Environment const& runner_pairs);

// The folders base/name, in the names' order, of the names that are plain folder names (1 to 128
// bytes of ASCII letters, digits, space, "-", "." and "_", not beginning with ".") and whose folder
// holds a ".git" (a folder or a worktree's link file).
[[nodiscard]] std::vector<std::filesystem::path> collect_git_folders(std::filesystem::path const& base,
                                                                     std::span<std::string const> names);

}  // namespace corvane
