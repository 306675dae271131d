#pragma once
// Finding programs and the environment children get:
//   Environment env = environment_with_home();
//   if (auto gh = find_executable(env, "gh")) run_captured({.program = gh->string(), ...}, limit);
//   if (auto path = fresh_path_from_login_shell(env)) ...;     // a program installed since start-up
//   auto scratch = TRY(runner_temp_folder());                   // private, mode 0700, ours
// On Linux a runnable file is a regular file (links followed) with an execute bit; PATH splits
// at ':' with empty entries skipped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/clock.hpp"
#include "util/run_captured.hpp"

namespace corvane {

// The value of a variable: names compared ASCII-case-insensitively, the last matching pair wins.
[[nodiscard]] std::optional<std::string_view> environment_value(Environment const& environment, std::string_view name);

// The full path of the first runnable file named `name` in the environment's PATH folders, in
// PATH order; nothing when there is none.
[[nodiscard]] std::optional<std::filesystem::path> find_executable(Environment const& environment, std::string_view name);

// A candidate's test; it is only asked about files that are runnable.
using CandidateTest = std::function<bool(std::filesystem::path const&)>;

// The PATH walk of `find_executable` with a test put to every candidate: `{folder}/{name}` taken
// when it is a runnable file that passes the test (an empty test passes every one).
[[nodiscard]] std::optional<std::filesystem::path> find_executable_if(Environment const& environment,
                                                                      std::string_view name,
                                                                      CandidateTest const& test);

[[nodiscard]] bool is_runnable_file(std::filesystem::path const& path);

enum class ToolPresence : std::uint8_t { Installed, Missing };
[[nodiscard]] ToolPresence git_installed(Environment const& environment);

// {folder}/{name} when that file exists.
[[nodiscard]] std::optional<std::filesystem::path> exe_in_folder(std::filesystem::path const& folder, std::string_view name);

// The folder that holds the running program's file.
[[nodiscard]] std::optional<std::filesystem::path> program_folder();

// The program's own environment as it is (HOME is already the person's home folder on Linux).
[[nodiscard]] Environment environment_with_home();

// How long the login shell may take to tell its PATH.
inline constexpr std::chrono::seconds login_shell_time_limit{5};

// The PATH a new login session of the person would get: asked of their login shell (SHELL of the
// environment, else the account's shell) once, with a time limit. Nothing when it cannot tell, or
// when `stop` is asked for meanwhile (the shell is then ended at once).
[[nodiscard]] std::optional<std::string> fresh_path_from_login_shell(Environment const& environment,
                                                                     std::chrono::nanoseconds limit = login_shell_time_limit,
                                                                     Clock* clock = nullptr,
                                                                     std::stop_token stop = {});

// The program's private scratch folder: "corvane-runner" under $XDG_RUNTIME_DIR when that is an
// existing folder of the user's, else "corvane-runner-{uid}" under the temporary folder; created
// with mode 0700, and refused when it exists but is a link, is not ours or is open to others
// (platform/folders/private_folder.hpp).
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> runner_temp_folder();

// Batch-file launchers exist only on Windows: any path is its own program here.
[[nodiscard]] std::optional<std::filesystem::path> resolve_cmd_shim(std::filesystem::path const& path);

}  // namespace corvane
