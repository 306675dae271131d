#pragma once
// What reaches a session's inbox thread, and what its dispatch leaves for after the lock. Every
// message carries the generation of the process it belongs to; the dispatch drops a message of
// any other generation (a process change excepted), so a late answer of a process that was let go
// or replaced changes nothing.
//
//   inbox.send(InboxMessage{generation, inbox_message::LoadDone{true}});

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/agent_line.hpp"
#include "acp/connection.hpp"
#include "acp/rpc.hpp"
#include "model/entry_parts.hpp"
#include "model/enums.hpp"
#include "model/readiness.hpp"
#include "store/named_images.hpp"
#include "supervisor/queued_message.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/reply_forwarder.hpp"

namespace corvane {

namespace process_change {
// The process came up; a `without_corvane` value: it runs without the service's server, with the
// agent's readiness that says why (none: the keychain did not open).
struct Started {
    std::optional<std::optional<AgentStatus>> without_corvane;
};
struct Failed {
    std::string message;
    std::optional<AgentStatus> readiness;
};
}  // namespace process_change

// What a start thread reports about the session's process.
struct ProcessChange : std::variant<process_change::Started, process_change::Failed> {
    using variant::variant;
    using Started = process_change::Started;
    using Failed = process_change::Failed;
};

namespace inbox_message {
struct Agent {
    acp::AgentMessage message;
    // What the message's batch holds against the reader's gate, given back once the last message
    // of the batch is gone.
    std::shared_ptr<acp::DeliveryHold> hold = nullptr;
};
// A piece of the agent's reply text, read from its line straight into what the dispatch uses of it
// (`acp::read_text_chunk_line`): most of a stream is these, and a value tree per piece cost more
// than all the rest of taking the stream.
struct AgentChunk {
    acp::AgentTextChunk chunk;
    std::shared_ptr<acp::DeliveryHold> hold = nullptr;
};
// A batch of the agent's messages as its reader handed it over, still unread: it is read on the
// inbox thread (`unpack_agent_lines`), so each message's parsed value is built and freed on the
// thread that applies it, and the reader only passes one buffer on per read of the agent's output.
struct AgentLines {
    acp::AgentBatch batch;
    std::shared_ptr<acp::DeliveryHold> hold = nullptr;
};
// The outcome of a prompt: its result, or the error object.
struct PromptReply {
    std::expected<acp::Json, acp::Json> outcome;
};
struct LoadDone {
    bool loaded = false;
};
// The agent's answer to a message sent into its running turn: its result or the error object
// (the closed channel's included), and the message, which goes back to the queue unless taken.
struct SteerReply {
    std::expected<acp::Json, acp::Json> reply;
    QueuedMessage message;
};
struct ConfigOptions {
    std::optional<acp::Json> options;
    std::uint64_t change_no = 0;
};
struct InterruptReply {
    std::expected<acp::Json, acp::Json> outcome;
};
struct StandDownElapsed {
    std::uint64_t token = 0;
};
struct ProcessChange {
    corvane::ProcessChange change;
};
struct RemoteControlAnswer {
    std::uint64_t request_no = 0;
    bool enabling = false;
    acp::RpcReply reply;
};
struct RemoteControlUnanswered {
    std::uint64_t request_no = 0;
};
}  // namespace inbox_message

// Which reply a reply forwarder posts.
enum class InboxKind : std::uint8_t { PromptReply, InterruptReply, SteerReply };

// What a reply forwarder posts: its token is the generation of the process it asked; a steer
// carries its waiting message.
using ForwardedInboxReply = ForwardedReply<InboxKind, std::uint64_t, std::optional<QueuedMessage>>;

struct InboxMessage {
    using Agent = inbox_message::Agent;
    using AgentChunk = inbox_message::AgentChunk;
    using AgentLines = inbox_message::AgentLines;
    using PromptReply = inbox_message::PromptReply;
    using LoadDone = inbox_message::LoadDone;
    using SteerReply = inbox_message::SteerReply;
    using ConfigOptions = inbox_message::ConfigOptions;
    using InterruptReply = inbox_message::InterruptReply;
    using StandDownElapsed = inbox_message::StandDownElapsed;
    using ProcessChange = inbox_message::ProcessChange;
    using RemoteControlAnswer = inbox_message::RemoteControlAnswer;
    using RemoteControlUnanswered = inbox_message::RemoteControlUnanswered;

    using Payload = std::variant<Agent, AgentChunk, AgentLines, PromptReply, LoadDone, SteerReply, ConfigOptions,
                                 InterruptReply, StandDownElapsed, ProcessChange, RemoteControlAnswer,
                                 RemoteControlUnanswered>;

    InboxMessage() = default;
    InboxMessage(std::uint64_t generation_, Payload payload_) : generation(generation_), payload(std::move(payload_)) {}
    explicit InboxMessage(ForwardedInboxReply reply) : generation(reply.token) {
        switch (reply.kind) {
        case InboxKind::PromptReply: payload = PromptReply{std::move(reply.outcome)}; break;
        case InboxKind::InterruptReply: payload = InterruptReply{std::move(reply.outcome)}; break;
        case InboxKind::SteerReply:
            payload = SteerReply{std::move(reply.outcome), std::move(reply.payload).value_or(QueuedMessage{})};
            break;
        }
    }

    std::uint64_t generation = 0;
    Payload payload;
};

using InboxSender = Sender<InboxMessage>;

// How a batch's pieces of reply text are unpacked: as `Agent` notifications like every other message
// (for readers that look at the agent's messages themselves), or as `AgentChunk`s (for the dispatch).
enum class ChunkForm : std::uint8_t { Notification, Chunk };

// Appends `message` to `out`; an `AgentLines` is read here, on the calling thread, into one `Agent`
// message (or `AgentChunk`, with `ChunkForm::Chunk`) per message of its batch, each holding the
// batch's hold, in the agent's order.
void unpack_agent_lines(InboxMessage&& message, std::vector<InboxMessage>& out,
                        ChunkForm chunks = ChunkForm::Notification);
// The same for at most `max` of the batch's messages, the rest left in `message`; true when nothing
// is left of it (a message other than a batch of lines is moved whole).
bool unpack_agent_lines(InboxMessage& message, std::vector<InboxMessage>& out, std::size_t max,
                        ChunkForm chunks = ChunkForm::Notification);

// A process the dispatch let go, stopped after the lock is released; `tell_host` when asks were on
// screen.
struct LetGo {
    std::shared_ptr<acp::AcpConnection> connection;
    bool tell_host = false;
};

// The dispatch's work for after the lock, run in this order: images, the runner event, the sign-in
// recheck, the pull-request refresh, the rewind, the let-go.
struct RunnerFollowUp {
    std::vector<NamedImageRef> images;
    // Queued messages wait for their images to be read; then the queue is looked at again.
    bool read_prompt_images = false;
    bool publish_runner = false;
    // Set only when the batch's last sign-in report said "signed out": when it was seen.
    std::optional<Clock::Instant> recheck_sign_in;
    bool refresh_prs = false;
    std::optional<std::string> rewind_point;
    std::optional<LetGo> let_go;
    std::optional<AgentId> agent;
    // Connections the batch let go of (an ended process, a runner replaced before): their last
    // reference goes after the lock is released, since dropping it waits for the process.
    std::vector<std::shared_ptr<acp::AcpConnection>> released;
};

}  // namespace corvane
