/*
 * Brings an agent's batches from its reader to the side chat's thread and hands them out one
 * message at a time. MessageRoute sends batches to the handshake first and, after hand_over, to
 * the inbox, stamped with its generation. wait_side_chat_event compares that stamp with the
 * inbox's, unpacks a matching batch into unread and puts messages for the side chat in queue.
 * SideChatSource offers the same wait to a reply loop.
 */
#include "side_chat/side_chat_channel.hpp"

#include <iterator>
#include <utility>

namespace corvane {

SideChatInbox make_side_chat_inbox() {
    auto [sender, receiver] = channel<SideChatEvent>();
    // Generation 0 belongs to no process: the first route is made with 0 + 1.
    return SideChatInbox{std::move(sender), {}, std::move(receiver), 0, {}, 0};
}

std::vector<acp::AgentMessage> take_unread(SideChatInbox& inbox) {
    std::vector<acp::AgentMessage> rest;
    if (inbox.unread_generation == inbox.generation)
        rest.assign(std::make_move_iterator(inbox.unread.begin()), std::make_move_iterator(inbox.unread.end()));
    // Moving the messages out leaves their empty shells in the deque, so it is cleared in both
    // cases.
    inbox.unread.clear();
    return rest;
}

namespace {

std::optional<acp::AgentMessage> take_in_hand(SideChatInbox& inbox) {
    // With unread_generation 2 and generation 3, the rest of the old batch is thrown away here
    // before anything is taken.
    if (inbox.unread_generation != inbox.generation) inbox.unread.clear();
    if (inbox.unread.empty()) return std::nullopt;
    std::optional<acp::AgentMessage> message(std::move(inbox.unread.front()));
    inbox.unread.pop_front();
    return message;
}

}  // namespace

SideChatWait wait_side_chat_event(SideChatInbox& inbox, std::chrono::nanoseconds wait, std::stop_token const& stop) {
    // Fixed once, so events that only loop do not lengthen the wait: if a message is queued 30 ms
    // into a 50 ms wait, 20 ms remain.
    auto const deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto message = take_in_hand(inbox)) return side_chat_wait::Agent{std::move(*message)};
        // The inbox keeps a sender of its own, so the channel only closes once that is dropped too.
        auto event = wait.count() > 0 ? inbox.receiver.recv_until(deadline, stop) : inbox.receiver.try_recv();
        if (!event) {
            if (inbox.receiver.closed()) return side_chat_wait::Closed{};
            // With a wait of 0 the deadline has already passed, so an empty channel ends the loop
            // here instead of spinning.
            if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return side_chat_wait::TimedOut{};
            continue;
        }
        if (auto* message = std::get_if<side_chat_event::Message>(&*event)) {
            inbox.queue.push_back(std::move(message->message));
        } else if (auto* agent = std::get_if<side_chat_event::Agent>(&*event)) {
            if (agent->generation != inbox.generation) continue;  // a process already let go
            inbox.unread_generation = agent->generation;
            // An empty batch adds nothing to unread, and the loop simply goes on waiting.
            for (auto& read : std::move(agent->batch).messages()) inbox.unread.push_back(std::move(read));
        } else {
            return side_chat_wait::TimedOut{};  // Wake
        }
    }
}

acp::SourceItem SideChatSource::next(std::chrono::nanoseconds wait, std::stop_token const& stop) {
    auto event = wait_side_chat_event(m_inbox, wait, stop);
    if (auto* agent = std::get_if<side_chat_wait::Agent>(&event)) return std::move(agent->message);
    if (std::holds_alternative<side_chat_wait::Closed>(event)) return acp::source_item::Closed{};
    return acp::source_item::Nothing{};
}

std::optional<acp::AgentMessage> SideChatSource::in_hand() { return take_in_hand(m_inbox); }

std::shared_ptr<MessageRoute> MessageRoute::create(Sender<acp::AgentBatch> handshake, std::uint64_t generation) {
    // Plain new, because make_shared cannot reach the private constructor. The shared_ptr must
    // exist before sink() calls shared_from_this.
    return std::shared_ptr<MessageRoute>(new MessageRoute(std::move(handshake), generation));
}

acp::AgentMessageSink MessageRoute::sink() {
    return [route = shared_from_this()](acp::AgentBatch&& batch) { route->deliver(std::move(batch)); };
}

void MessageRoute::deliver(acp::AgentBatch&& batch) {
    std::lock_guard lock(m_mutex);
    if (m_target)
        (void)m_target->send(side_chat_event::Agent{std::move(batch), m_generation});
    else if (m_handshake)
        (void)m_handshake->send(std::move(batch));
}

void MessageRoute::hand_over(Receiver<acp::AgentBatch>& waiting, Sender<SideChatEvent> target) {
    // Held through the whole drain: with A and B waiting, a C delivered meanwhile blocks until
    // both are sent, so the target gets A, B, C.
    std::lock_guard lock(m_mutex);
    while (auto batch = waiting.try_recv()) (void)target.send(side_chat_event::Agent{std::move(*batch), m_generation});
    m_target.emplace(std::move(target));
    m_handshake.reset();
}

}  // namespace corvane
