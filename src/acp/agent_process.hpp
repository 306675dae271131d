#pragma once
// The handle of one agent child process: the child in its kill-on-close job (a platform Job: the
// child and every process it started) and a stopped flag. Stopping is idempotent: the first call
// kills the whole job and reaps the child;
// later calls (and concurrent ones, which wait for the first) do nothing more.
//
//   auto started = TRY(AgentProcess::spawn(request));   // pipes for all three streams
//   auto connection = TRY(AcpConnection::start({.streams = std::move(started.streams),
//                                               .process = started.process, ...}));

#include <sys/types.h>

#include <expected>
#include <memory>
#include <mutex>

#include "platform/process/spawn.hpp"

namespace corvane::acp {

// The parent's ends of an agent's standard streams.
struct AgentStreams {
    platform::UniqueFd input;   // the agent's standard input: we write to it
    platform::UniqueFd output;  // the agent's standard output: the reader reads it
    platform::UniqueFd error;   // the agent's error output: the copier reads it (may be empty)
    // A pidfd of the agent's process, readable once it has ended: the reader ends then even when
    // a process the agent started still holds the output open (may be empty: a peer that is not
    // our child).
    platform::UniqueFd ended;
};

class AgentProcess {
public:
    struct Started;

    // Starts the program with all three standard streams piped.
    [[nodiscard]] static std::expected<Started, platform::SysError> spawn(platform::SpawnRequest request);

    explicit AgentProcess(platform::ChildProcess child);
    AgentProcess(AgentProcess const&) = delete;
    AgentProcess& operator=(AgentProcess const&) = delete;
    ~AgentProcess();  // stops the process

    // Kills the job (the child and everything it started) and waits for the child; once.
    void kill();
    [[nodiscard]] bool stopped() const;
    // The child's process id, also after it was stopped.
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The child's process group (equal to its pid).
    [[nodiscard]] pid_t group() const { return m_group; }

private:
    mutable std::mutex m_mutex;
    platform::ChildProcess m_child;
    bool m_stopped = false;
    pid_t m_pid;
    pid_t m_group;
};

struct AgentProcess::Started {
    std::shared_ptr<AgentProcess> process;
    AgentStreams streams;
};

}  // namespace corvane::acp
