#include "agents/agent_adapter.hpp"
#include "agents/claude/claude_adapter.hpp"
#include "agents/codex/codex_adapter.hpp"
#include "agents/copilot/copilot_adapter.hpp"
#include "agents/kiro/kiro_adapter.hpp"
#include "agents/opencode/opencode_adapter.hpp"

namespace corvane {

namespace {

// One shared instance of each adapter, alive for the whole run, in the agent kinds' order.
ClaudeCodeAdapter const claude_code;
CodexAdapter const codex;
OpencodeAdapter const opencode;
CopilotAdapter const copilot;
KiroAdapter const kiro;

constexpr AgentAdapter const* adapter_table[] = {&claude_code, &codex, &opencode, &copilot, &kiro};

}  // namespace

AgentAdapter const& adapter_for(AgentId agent) { return *adapter_table[static_cast<std::size_t>(agent)]; }

}  // namespace corvane
