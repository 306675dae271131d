#include <atomic>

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

// Atomic only so that a stand-in can take a place while other threads read the table.
std::atomic<AgentAdapter const*> adapter_table[] = {&claude_code, &codex, &opencode, &copilot, &kiro};

[[nodiscard]] std::atomic<AgentAdapter const*>& place_of(AgentId agent) {
    return adapter_table[static_cast<std::size_t>(agent)];
}

}  // namespace

AgentAdapter const& adapter_for(AgentId agent) { return *place_of(agent).load(std::memory_order_acquire); }

AdapterStandIn::AdapterStandIn(AgentId agent, AgentAdapter const& stand_in)
    : m_agent(agent), m_before(place_of(agent).exchange(&stand_in, std::memory_order_acq_rel)) {}

AdapterStandIn::~AdapterStandIn() { place_of(m_agent).store(m_before, std::memory_order_release); }

}  // namespace corvane
