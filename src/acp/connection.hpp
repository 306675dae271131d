#pragma once
// A JSON-RPC 2.0 connection to one agent process, one message per line.
//
// Writes never block their caller: request/notify/respond/respond_error only put the line on the
// connection's outgoing queue (under a short lock), and the connection's writer thread writes it.
// They fail at once only when the pipe is already known to be closed (an earlier write failed) or,
// for a request, when the agent's output has already ended. A request whose line then fails to be
// written is failed to its waiter with -32099 and the system's error text.
//
// The reader thread reads the agent's output, hands replies to their waiting sinks, offers the
// agent's requests to the request hook, runs the tool-call table on every "session/update", and
// delivers everything else (and AgentEnded, last) to the message sink. When the output ends, or
// the agent's process has ended (what it had written by then is still read, even while a process it
// started holds the output open), every request still waiting fails with -32099 "agent process
// exited" before AgentEnded is delivered.
// Invalid UTF-8 or a read error on the output ends it too, and also stops the agent's process.
// A line longer than `agent_line_limit` is dropped (AgentLineSkipped is delivered once it passes the
// limit, before its line feed comes) and reading goes on after it. With a delivery gate, nothing
// more is read while the gate is full.
//
// The copier thread appends the agent's error output, unchanged, to its adapter log.
//
// When the last owner lets the connection go, the agent process is stopped (its whole job) and the
// threads are joined; when that happens on one of the connection's own threads, that thread is
// handed to a joiner that outlives the connection.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "acp/agent_process.hpp"
#include "acp/rpc.hpp"
#include "platform/process/sys_error.hpp"
#include "util/oneshot.hpp"

namespace corvane::acp {

namespace detail {
struct Outbox;
struct PendingReplies;
struct StopSignal;
}  // namespace detail

// The reader reads its output in pieces of this size, from a pipe it grows to `agent_pipe_size`
// (when the system allows). With the default 64 KiB pipe a fast agent blocked every 64 KiB and
// each line cost a share of two wake-ups: they, not the reading, dominated taking a stream.
inline constexpr std::size_t agent_read_size = 256 * 1024;
inline constexpr std::size_t agent_pipe_size = 512 * 1024;

struct ConnectionSetup {
    AgentStreams streams;
    std::shared_ptr<AgentProcess> process;  // none for a peer that is not our child (tests)
    AgentMessageSink deliver;               // where routed messages go; may be empty (dropped)
    AgentRequestHook hook;                  // optional
    std::optional<std::filesystem::path> log_path;  // the adapter log; none: error output is drained
    std::shared_ptr<DeliveryGate> gate = nullptr;  // optional: the reader waits while it is full
};

class AcpConnection {
public:
    // Makes the connection and starts its writer, reader and copier threads. When one of them
    // cannot start, the error: the agent's process is stopped and nothing is left running.
    [[nodiscard]] static std::expected<std::shared_ptr<AcpConnection>, platform::SysError> start(ConnectionSetup setup);

    AcpConnection(AcpConnection const&) = delete;
    AcpConnection& operator=(AcpConnection const&) = delete;
    ~AcpConnection();

    // Sends a request; its reply (or failure) goes to `sink`, exactly once.
    void send_request(std::string_view method, Json params, ReplySink sink);
    // Sends a request; wait on the receiver with your own time limit.
    [[nodiscard]] ReplyReceiver<RpcReply> request(std::string_view method, Json params);
    [[nodiscard]] std::expected<void, SendError> notify(std::string_view method, Json params);
    // Answers a request of the agent; the id is echoed exactly as the agent sent it.
    [[nodiscard]] std::expected<void, SendError> respond(Json const& id, Json result);
    [[nodiscard]] std::expected<void, SendError> respond_error(Json const& id, std::int64_t code,
                                                               std::string_view message);

    // Stops the agent's process (once); its output then ends.
    void kill();
    // Whether the agent's output has ended: a request sent now can only fail, unanswered.
    [[nodiscard]] bool output_ended() const;
    [[nodiscard]] std::shared_ptr<AgentProcess> const& process() const { return m_process; }
    [[nodiscard]] std::optional<pid_t> pid() const;

private:
    struct Private;
    AcpConnection(Private);

    std::shared_ptr<detail::Outbox> m_outbox;
    std::shared_ptr<detail::PendingReplies> m_pending;
    std::shared_ptr<detail::StopSignal> m_stop;
    std::shared_ptr<AgentProcess> m_process;
    std::atomic<std::uint64_t> m_next_id{1};
    std::thread m_writer;
    std::thread m_reader;
    std::thread m_copier;
};

// The body of a thread that stops one agent and then lets its connection go; callers that stop
// several agents at once start one such thread each and wait for all of them.
void stop_agent_on_thread(std::shared_ptr<AcpConnection> connection);

}  // namespace corvane::acp
