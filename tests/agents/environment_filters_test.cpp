/*
 * Checks which variables are stripped from an environment before it is handed to an agent. Two
 * name tests sort variables into agent credentials and Claude session variables; one filter
 * removes both groups, the other only the session group. The function env_for_agent picks between
 * the filters according to the adapter. Results are compared as ordered lists, so the remaining
 * pairs must keep their order.
 */
#include <gtest/gtest.h>

#include "agents/agent_adapter.hpp"
#include "agents/environment_filters.hpp"

namespace corvane {
namespace {

TEST(EnvironmentFilters, RecogniseExactlyTheListedNames) {
    for (auto const name : {"CODEX_HOME", "CODEX_API_KEY", "OPENAI_API_KEY", "CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY",
                            "COPILOT_ALLOW_ALL", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                            "COPILOT_ASSISTED_APPROVAL"})
        EXPECT_TRUE(is_agent_credential_variable(name)) << name;
    // Credential names match whole and case-sensitively, so a suffix or lower case is enough to
    // miss. CLAUDECODE belongs to the session group instead.
    for (auto const name : {"anthropic_api_key", "OPENAI_API_KEY_2", "CODEX", "", "KIRO_API_KEY", "CLAUDECODE"})
        EXPECT_FALSE(is_agent_credential_variable(name)) << name;
    // The prefix CLAUDE_CODE_ matches with or without anything behind it; the other names must
    // match in full.
    for (auto const name :
         {"CLAUDECODE", "CLAUDE_PID", "CLAUDE_JOB_DIR", "CLAUDE_EFFORT", "CLAUDE_CODE_", "CLAUDE_CODE_ENTRYPOINT"})
        EXPECT_TRUE(is_claude_session_variable(name)) << name;
    // CLAUDE_CODE lacks the final underscore of the prefix, and CLAUDE_PIDS goes beyond a name
    // that must match whole.
    for (auto const name : {"CLAUDE_CODE", "CLAUDE_PIDS", "claudecode", "claude_code_x", "CLAUDE_CONFIG_DIR",
                            "XCLAUDE_CODE_", "CLAUDE"})
        EXPECT_FALSE(is_claude_session_variable(name)) << name;
}

TEST(EnvironmentFilters, EachAgentGetsItsFilterWithTheOrderKept) {
    // Removed and kept names are interleaved to expose a change of order. Of the 11 pairs, 3 are
    // session variables, leaving 8 for the narrow filter, and 3 more are credentials, leaving 5
    // for the full one.
    Environment const base{{"ANTHROPIC_API_KEY", "k"},   {"PATH", "/bin"},         {"CLAUDECODE", "1"},
                           {"OPENAI_API_KEY", "o"},      {"CLAUDE_CODE_", "p"},    {"CLAUDE_CODE_SSE_PORT", "2"},
                           {"CLAUDE_CODE", "kept"},      {"CLAUDE_PIDX", "kept"},  {"anthropic_api_key", "kept"},
                           {"COPILOT_ALLOW_ALL", "yes"}, {"HOME", "/home/ann"}};
    Environment const without_all{{"PATH", "/bin"},
                                  {"CLAUDE_CODE", "kept"},
                                  {"CLAUDE_PIDX", "kept"},
                                  {"anthropic_api_key", "kept"},
                                  {"HOME", "/home/ann"}};
    Environment const without_claude{{"ANTHROPIC_API_KEY", "k"},   {"PATH", "/bin"},
                                     {"OPENAI_API_KEY", "o"},      {"CLAUDE_CODE", "kept"},
                                     {"CLAUDE_PIDX", "kept"},      {"anthropic_api_key", "kept"},
                                     {"COPILOT_ALLOW_ALL", "yes"}, {"HOME", "/home/ann"}};
    EXPECT_EQ(env_without_agent_variables(base), without_all);
    EXPECT_EQ(env_without_claude_variables(base), without_claude);
    // Opencode is the one exception and keeps the credentials. An agent added to all_agents is
    // expected to get the full filter unless this line is changed as well.
    for (AgentId const agent : all_agents) {
        SCOPED_TRACE(adapter_for(agent).display_name());
        EXPECT_EQ(env_for_agent(adapter_for(agent), base), agent == AgentId::Opencode ? without_claude : without_all);
    }
    EXPECT_EQ(env_without_agent_variables({}), Environment{});
    EXPECT_EQ(env_without_claude_variables({}), Environment{});
}

// Names the agents one by one, so the split is checked without relying on the contents of
// all_agents.
TEST(EnvironmentFilters, ThePartsSmallCase) {
    Environment const base{{"ANTHROPIC_API_KEY", "k"}, {"PATH", "/bin"}, {"CLAUDECODE", "1"}};
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex, AgentId::Copilot, AgentId::Kiro})
        EXPECT_EQ(env_for_agent(adapter_for(agent), base), (Environment{{"PATH", "/bin"}}));
    EXPECT_EQ(env_for_agent(adapter_for(AgentId::Opencode), base),
              (Environment{{"ANTHROPIC_API_KEY", "k"}, {"PATH", "/bin"}}));
}

}  // namespace
}  // namespace corvane
