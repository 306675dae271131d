#pragma once
// A side chat's thread receives everything through one channel: messages for the side chat, what
// its agent's reader hands over, and a wake-up. Its inbox keeps the messages not yet started, and
// `wait_side_chat_event` lets a turn wait for its agent while new messages keep queuing.
//
//   auto [handshake, incoming] = channel<acp::AgentBatch>();
//   auto route = MessageRoute::create(handshake, inbox.generation + 1);
//   setup.deliver = route->sink();                       // fixed when the connection starts
//   ...handshake over `incoming`...; route->hand_over(incoming, inbox.sender);
//   auto event = wait_side_chat_event(inbox, side_chat_poll, stop);   // an agent message, timed out or closed

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "acp/agent_loop.hpp"
#include "acp/rpc.hpp"
#include "model/entry_parts.hpp"
#include "side_chat/fork/fork_handshake.hpp"
#include "util/channel.hpp"

namespace corvane {

inline constexpr std::chrono::milliseconds side_chat_poll{50};

// A message for the side chat: from the person (with images) or from the session (without).
struct SideChatMessage {
    std::string entry_id;  // the message entry already added to the side chat's transcript
    std::string text;
    std::vector<MessageImage> images;
    bool from_session = false;
};

namespace side_chat_event {
// A batch the reader of the side chat's agent handed over, with the generation of its process;
// read on the receiving thread.
struct Agent {
    acp::AgentBatch batch;
    std::uint64_t generation = 0;
};
struct Message {
    SideChatMessage message;
};
// Sent after the run token is set, so that a waiting thread looks at it at once.
struct Wake {};
}  // namespace side_chat_event
using SideChatEvent = std::variant<side_chat_event::Agent, side_chat_event::Message, side_chat_event::Wake>;

// Owned by the side chat's thread.
struct SideChatInbox {
    Sender<SideChatEvent> sender;
    std::deque<SideChatMessage> queue;
    Receiver<SideChatEvent> receiver;
    std::uint64_t generation = 0;  // of the process started last; 0 before any
    // The rest of the current agent batch, read, in the agent's order, and the generation of the
    // process that sent it: a run can end in the middle of a batch, and what is left of it must
    // never reach the process started next.
    std::deque<acp::AgentMessage> unread;
    std::uint64_t unread_generation = 0;
};

// A fresh inbox with its own channel.
[[nodiscard]] SideChatInbox make_side_chat_inbox();

// What is left of the current batch when its process is still the inbox's (emptied either way).
[[nodiscard]] std::vector<acp::AgentMessage> take_unread(SideChatInbox& inbox);

// The running agent as the thread keeps it between turns; absent while no process runs.
using SideChatAgent = std::optional<OpenedFork>;

// What a wait gives: one agent message of the current generation, or timed out (also on Wake), or
// closed (every sender gone).
namespace side_chat_wait {
struct Agent {
    acp::AgentMessage message;
};
struct TimedOut {};
struct Closed {};
}  // namespace side_chat_wait
using SideChatWait = std::variant<side_chat_wait::Agent, side_chat_wait::TimedOut, side_chat_wait::Closed>;

// Messages are queued and the wait goes on; an older generation's batch, or what is left of it, is
// dropped; a wait of 0 takes only what is already there. A stop ends the wait as its time would.
[[nodiscard]] SideChatWait wait_side_chat_event(SideChatInbox& inbox, std::chrono::nanoseconds wait,
                                                std::stop_token const& stop = {});

// The inbox as the source of a reply loop (acp/agent_loop.hpp): the agent's messages of the current
// generation, one at a time, while the side chat's messages keep queuing.
class SideChatSource {
public:
    explicit SideChatSource(SideChatInbox& inbox) : m_inbox(inbox) {}
    acp::SourceItem next(std::chrono::nanoseconds wait, std::stop_token const& stop);
    // The rest of the agent's batch already taken.
    std::optional<acp::AgentMessage> in_hand();

private:
    SideChatInbox& m_inbox;
};

// Where the reader of a side chat's agent delivers: the handshake's own channel until the owner
// hands over, then the side chat's thread, each batch tagged with the process's generation. The
// route lock is held for one delivery and for the hand-over, so the agent's order holds across it.
class MessageRoute : public std::enable_shared_from_this<MessageRoute> {
public:
    [[nodiscard]] static std::shared_ptr<MessageRoute> create(Sender<acp::AgentBatch> handshake,
                                                              std::uint64_t generation);
    MessageRoute(MessageRoute const&) = delete;
    MessageRoute& operator=(MessageRoute const&) = delete;

    // For `ConnectionSetup::deliver`; keeps the route alive with the connection.
    [[nodiscard]] acp::AgentMessageSink sink();
    void deliver(acp::AgentBatch&& batch);
    // Moves what still waits for the handshake to `target`, in order, and sends there from now on.
    void hand_over(Receiver<acp::AgentBatch>& waiting, Sender<SideChatEvent> target);
    [[nodiscard]] std::uint64_t generation() const { return m_generation; }

private:
    MessageRoute(Sender<acp::AgentBatch> handshake, std::uint64_t generation)
        : m_handshake(std::move(handshake)), m_generation(generation) {}
    std::mutex m_mutex;
    std::optional<Sender<acp::AgentBatch>> m_handshake;  // dropped at the hand-over
    std::uint64_t const m_generation;
    std::optional<Sender<SideChatEvent>> m_target;
};

}  // namespace corvane
