/*
 * Removes pairs from a copy of an environment by testing their names against two fixed tables and
 * one prefix. Both public filters go through the same copying helper and differ only in the test
 * they hand it. The adapter's single yes-or-no answer picks between them, so session variables go
 * either way and only the credential names depend on the agent.
 */
#include "agents/environment_filters.hpp"

#include <algorithm>
#include <array>

#include "agents/agent_adapter.hpp"

namespace corvane {

namespace {

constexpr std::array<std::string_view, 9> agent_credential_variables{
    "CODEX_HOME",        "CODEX_API_KEY",      "OPENAI_API_KEY",       "CLAUDE_CONFIG_DIR",         "ANTHROPIC_API_KEY",
    "COPILOT_ALLOW_ALL", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "COPILOT_ASSISTED_APPROVAL",
};

constexpr std::array<std::string_view, 4> claude_session_variables{"CLAUDECODE", "CLAUDE_PID", "CLAUDE_JOB_DIR",
                                                                   "CLAUDE_EFFORT"};

// The test sees the name alone, so a value never affects the outcome, and pairs that repeat a name
// are each tested.
template <class Drop>
Environment without(Environment const& environment, Drop drop) {
    Environment kept;
    kept.reserve(environment.size());
    for (auto const& pair : environment) {
        if (!drop(pair.first)) kept.push_back(pair);
    }
    return kept;
}

}  // namespace

bool is_agent_credential_variable(std::string_view name) {
    return std::ranges::find(agent_credential_variables, name) != agent_credential_variables.end();
}

bool is_claude_session_variable(std::string_view name) {
    // CLAUDE_CODE_X matches by prefix without a table entry, while CLAUDE_CONFIG_DIR matches
    // neither test and so survives the session filter.
    return name.starts_with("CLAUDE_CODE_") ||
           std::ranges::find(claude_session_variables, name) != claude_session_variables.end();
}

Environment env_without_agent_variables(Environment const& environment) {
    return without(environment, [](std::string_view name) {
        return is_agent_credential_variable(name) || is_claude_session_variable(name);
    });
}

Environment env_without_claude_variables(Environment const& environment) {
    return without(environment, is_claude_session_variable);
}

Environment env_for_agent(AgentAdapter const& adapter, Environment const& environment) {
    return adapter.keeps_agent_variables() ? env_without_claude_variables(environment)
                                           : env_without_agent_variables(environment);
}

}  // namespace corvane
