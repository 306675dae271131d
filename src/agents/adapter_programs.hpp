#pragma once
// The protocol adapter programs that speak for Claude Code and Codex (`claude-agent-acp`,
// `codex-acp`) are looked for only in the folder of the application's own program file:
//   auto adapter = adapter_program(AgentId::ClaudeCode, program_folder());
//   if (!adapter) return std::unexpected(adapter.error());   // runner-unavailable
//   if (*adapter) start(**adapter); else start(agent_program);

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "model/commands.hpp"
#include "model/enums.hpp"

namespace corvane {

inline constexpr std::string_view missing_session_runner_text = "This copy of corvane is missing its session runner.";

// An empty optional for an agent without an adapter program; its path when the file is in the
// folder; runner-unavailable with `missing_session_runner_text` when the agent needs one and the
// folder is unknown or the file is not there.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, CommandError> adapter_program(
    AgentId agent, std::optional<std::filesystem::path> const& program_dir);

}  // namespace corvane
