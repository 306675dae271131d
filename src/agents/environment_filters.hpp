#pragma once
// The environment an agent's programs get: the supervisor's copy of the process environment
// without the agents' own variables. Names are compared byte for byte (letter case counts), and
// the pairs kept stay in their order.
//   Environment env = env_for_agent(adapter_for(AgentId::Codex), supervisor_environment);

#include <string_view>

#include "util/run_captured.hpp"

namespace corvane {

class AgentAdapter;

// The nine credential and configuration variables of the model providers and the agents.
[[nodiscard]] bool is_agent_credential_variable(std::string_view name);
// The variables that mark a running Claude Code session: CLAUDECODE, CLAUDE_PID, CLAUDE_JOB_DIR,
// CLAUDE_EFFORT and every name that begins with "CLAUDE_CODE_" (the bare prefix included).
[[nodiscard]] bool is_claude_session_variable(std::string_view name);

// Without every pair that either predicate recognises.
[[nodiscard]] Environment env_without_agent_variables(Environment const& environment);
// Without the Claude Code session variables only.
[[nodiscard]] Environment env_without_claude_variables(Environment const& environment);

// The filter the agent's adapter chooses: `env_without_claude_variables` when it keeps the agents'
// variables, else `env_without_agent_variables`.
[[nodiscard]] Environment env_for_agent(AgentAdapter const& adapter, Environment const& environment);

}  // namespace corvane
