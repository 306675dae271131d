#pragma once
// Every git command line goes through here: the program, the fixed options before the caller's
// arguments, the child's whole environment, the time limit, and the one sentence a failed run
// gives. Blocks the calling thread until git ends or its limit passes.
//
//   auto top = run_git(folder, environment, {"rev-parse", "--show-toplevel"}, std::chrono::seconds(15));
//   if (!top) report(top.error());   // git's own message, or "git rev-parse failed", ...
//
// A repository lock serialises the commands that change one repository (worktrees, catch-up):
//
//   auto lock = repository_lock(folder);
//   std::lock_guard held(*lock);

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/run_captured.hpp"

namespace corvane {

// "git" with "-C" and the folder, then `args`; the caller's environment with GIT_TERMINAL_PROMPT=0
// set last. Success: standard output, leniently decoded and trimmed (standard error is dropped).
// Failure: git's own message (its trimmed standard error), "git {} failed" without one, or
// `git_spawn_error` when the run gave no result.
[[nodiscard]] std::expected<std::string, std::string> run_git(std::filesystem::path const& folder,
                                                              Environment const& environment,
                                                              std::vector<std::string> const& args,
                                                              std::chrono::seconds limit);

// The sentence for a run that gave no result: "Git is not installed on this PC." when the
// environment's PATH is set and holds no git, else "git {} did not finish" with `first_arg`.
[[nodiscard]] std::string git_spawn_error(std::string_view first_arg, Environment const& environment);

// The one lock of a repository folder for the whole process: the same for every spelling of a
// folder that exists. Not taken yet.
[[nodiscard]] std::shared_ptr<std::mutex> repository_lock(std::filesystem::path const& folder);

}  // namespace corvane
