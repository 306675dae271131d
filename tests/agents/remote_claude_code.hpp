#pragma once
// Claude Code behind an adapter program that serves remote control, standing in Claude Code's place
// in the adapter table while a `RemoteClaudeCodeInPlace` lives: the shipped adapter program cannot,
// so the remote-control switches, requests and answers are tested against this one. Make it the
// first member of a fixture, so that every thread the test starts sees the same answers.

#include "agents/agent_adapter.hpp"
#include "agents/claude/claude_adapter.hpp"

namespace corvane::testing_support {

class RemoteClaudeCode final : public ClaudeCodeAdapter {
public:
    [[nodiscard]] bool can_remote_control() const override { return true; }
};

// Alive for the whole run, as the table's own adapters are: a thread that read the table just
// before the stand-in ended still holds a live adapter.
inline AgentAdapter const& remote_claude_code() {
    static RemoteClaudeCode const adapter;
    return adapter;
}

struct RemoteClaudeCodeInPlace {
    AdapterStandIn const in_place{AgentId::ClaudeCode, remote_claude_code()};
};

}  // namespace corvane::testing_support
