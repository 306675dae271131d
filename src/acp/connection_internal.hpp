#pragma once
// The state a connection shares with its threads. Each piece has its own lock, and no two of them
// are ever held together.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "acp/agent_process.hpp"
#include "acp/rpc.hpp"
#include "platform/process/unique_fd.hpp"

namespace corvane::acp::detail {

// Wakes the connection's threads out of their waits when the connection goes away.
struct StopSignal {
    StopSignal();
    void raise();
    [[nodiscard]] int fd() const { return m_event.get(); }

private:
    platform::UniqueFd m_event;
};

struct OutLine {
    std::string bytes;
    std::optional<std::uint64_t> request_id;  // set for a request, so a failed write can fail it
};

// The outgoing queue, drained by the writer thread.
struct Outbox {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<OutLine> queue;
    std::optional<std::string> closed;  // the error text of the write that failed
    bool stopping = false;

    // Queues the line, or returns the error text when the pipe is known to be closed.
    [[nodiscard]] std::optional<std::string> push(OutLine line);
};

// Request id to the sink waiting for its reply.
struct PendingReplies {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, ReplySink> sinks;
    bool ended = false;  // the agent's output has ended: nobody is left to answer

    // Registers the sink; false (the sink untouched) once the output has ended.
    [[nodiscard]] bool insert(std::uint64_t id, ReplySink& sink);
    [[nodiscard]] std::optional<ReplySink> take(std::uint64_t id);
    // Marks the output ended and takes every waiting sink.
    [[nodiscard]] std::vector<ReplySink> end();
};

// Fails the requests among `lines` whose sinks still wait, with -32099 and `message`.
void fail_requests(PendingReplies& pending, std::vector<std::uint64_t> const& ids, std::string const& message);

struct ReaderState {
    platform::UniqueFd output;
    platform::UniqueFd process_ended;  // the agent's pidfd, or empty
    std::shared_ptr<PendingReplies> pending;
    std::shared_ptr<Outbox> outbox;  // for the hook's answers
    std::shared_ptr<StopSignal> stop;
    std::weak_ptr<AgentProcess> process;  // stopped when the output fails
    AgentRequestHook hook;
    AgentMessageSink deliver;
    std::shared_ptr<DeliveryGate> gate;  // none: the owner takes whatever comes
};

void read_agent_messages(ReaderState state);
void copy_agent_output_to_log(platform::UniqueFd error, std::optional<std::string> log_path,
                              std::shared_ptr<StopSignal> stop);

}  // namespace corvane::acp::detail
