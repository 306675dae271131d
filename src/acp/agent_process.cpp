#include "acp/agent_process.hpp"

namespace corvane::acp {

std::expected<AgentProcess::Started, platform::SysError> AgentProcess::spawn(platform::SpawnRequest request) {
    request.stdin_mode = platform::Stdio::Pipe;
    request.stdout_mode = platform::Stdio::Pipe;
    request.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(request);
    if (!child) return std::unexpected(std::move(child).error());
    AgentStreams streams{child->take_stdin(), child->take_stdout(), child->take_stderr(), child->open_pidfd()};
    return Started{std::make_shared<AgentProcess>(std::move(*child)), std::move(streams)};
}

AgentProcess::AgentProcess(platform::ChildProcess child)
    : m_child(std::move(child)), m_pid(m_child.pid()), m_group(m_child.group()) {}

AgentProcess::~AgentProcess() { kill(); }

void AgentProcess::kill() {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return;
    m_stopped = true;
    // Kills the whole job (the agent's own descendants included, wherever they moved), then reaps
    // the child; errors
    // (a child that already ended) change nothing.
    m_child.close();
}

bool AgentProcess::stopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

}  // namespace corvane::acp
