#pragma once
// How a side chat's agent is started: a fork of the session (fork kind 2) that addresses the
// session by a name, refuses slash commands, marks the session "side-chat" while it runs, never
// takes the session's Chrome switch, and (except for OpenCode, whose agent has no hooks) runs this
// program's hook mode as its PreToolUse guard.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/runner_spec.hpp"
#include "model/commands.hpp"

namespace corvane {

// The fork kind of a side chat.
inline constexpr std::uint8_t side_chat_fork_kind = 2;

[[nodiscard]] RunnerSpec side_chat_runner_start(AgentId agent, std::filesystem::path const& program,
                                                std::string_view session_name);

// With this program's own path; "internal" "The side chat's hook could not be named: {}" when it
// cannot be learnt, or when it or the name holds a NUL.
[[nodiscard]] std::expected<RunnerSpec, CommandError> make_side_chat_hook(AgentId agent, std::string_view session_name);

// The running program's file, read once; a file replaced since the start (" (deleted)") is taken
// at its path when a file stands there again.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_program_path();

}  // namespace corvane
