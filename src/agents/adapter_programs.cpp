/*
 * Finds the protocol adapter program of an agent, keeping "needs none" apart from "needed but not
 * there".
 */
#include "agents/adapter_programs.hpp"

#include "agents/agent_adapter.hpp"
#include "util/programs.hpp"

namespace corvane {

std::expected<std::optional<std::filesystem::path>, CommandError> adapter_program(
    AgentId agent, std::optional<std::filesystem::path> const& program_dir) {
    auto const name = adapter_for(agent).adapter_command();
    if (!name) return std::optional<std::filesystem::path>{};
    // An unknown folder and a failed lookup both fall through to the one error below.
    if (program_dir) {
        if (auto found = exe_in_folder(*program_dir, *name)) return found;
    }
    return std::unexpected(
        CommandError::make(ErrorCode::RunnerUnavailable, std::string(missing_session_runner_text)));
}

}  // namespace corvane
