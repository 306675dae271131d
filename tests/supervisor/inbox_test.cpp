// Replies that a reply forwarder posts into a session's inbox.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "supervisor/inbox.hpp"
#include "supervisor/runner/inbox_thread.hpp"

namespace corvane {
namespace {

TEST(Inbox, AForwardedReplyBecomesTheReplyOfItsKindAndGeneration) {
    auto const stopped = std::unexpected(process_stopped_error());
    QueuedMessage const waiting{"p-1", "also this", {MessageImage{"i-1", "image/png", std::nullopt}}};

    InboxMessage prompt(ForwardedInboxReply{InboxKind::PromptReply, 5, stopped});
    EXPECT_EQ(prompt.generation, 5u);
    auto const* prompt_reply = std::get_if<InboxMessage::PromptReply>(&prompt.payload);
    ASSERT_TRUE(prompt_reply);
    EXPECT_EQ(prompt_reply->outcome, std::unexpected(acp::Json{{"message", "The session's process stopped."}}));

    InboxMessage interrupt(ForwardedInboxReply{InboxKind::InterruptReply, 6, acp::Json{{"outcome", "injected"}}});
    EXPECT_EQ(interrupt.generation, 6u);
    auto const* interrupt_reply = std::get_if<InboxMessage::InterruptReply>(&interrupt.payload);
    ASSERT_TRUE(interrupt_reply);
    EXPECT_EQ(interrupt_reply->outcome, (acp::Json{{"outcome", "injected"}}));

    InboxMessage steer(ForwardedInboxReply{InboxKind::SteerReply, 7, stopped, waiting});
    EXPECT_EQ(steer.generation, 7u);
    auto const* steer_reply = std::get_if<InboxMessage::SteerReply>(&steer.payload);
    ASSERT_TRUE(steer_reply);
    EXPECT_EQ(steer_reply->reply, stopped);
    EXPECT_EQ(steer_reply->message.entry_id, waiting.entry_id);
    EXPECT_EQ(steer_reply->message.text, waiting.text);
    ASSERT_EQ(steer_reply->message.images.size(), 1u);
    EXPECT_EQ(steer_reply->message.images[0].id, "i-1");
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A batch of the agent's lines as the reader hands it over, holding `bytes` of a gate.
InboxMessage agent_lines(std::size_t first, std::size_t count, std::shared_ptr<acp::DeliveryHold> hold) {
    acp::AgentBatch batch;
    for (std::size_t i = first; i < first + count; ++i)
        batch.add_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":)" + std::to_string(i) + "}}");
    return InboxMessage{1, InboxMessage::AgentLines{std::move(batch), std::move(hold)}};
}

std::vector<std::int64_t> numbers(std::vector<InboxMessage> const& messages) {
    std::vector<std::int64_t> out;
    for (auto const& message : messages) {
        auto const* agent = std::get_if<InboxMessage::Agent>(&message.payload);
        auto const* note = agent ? std::get_if<acp::AgentNotification>(&agent->message) : nullptr;
        out.push_back(note ? note->params.value("n", std::int64_t{-1}) : -1);
    }
    return out;
}

// A large read of the agent's output is read into parsed messages a slice at a time, in order,
// with what followed it after; its hold on the reader's gate is given back once all of it is
// taken; lines that do not read give nothing and the taker waits on.
TEST(InboxTaker, TakesALargeBatchASliceAtATimeInOrder) {
    auto [sender, receiver] = channel<InboxMessage>();
    auto gate = std::make_shared<acp::DeliveryGate>(1u << 20, 999);
    sender.send(agent_lines(0, 1000, std::make_shared<acp::DeliveryHold>(gate, 0, 1000)));
    ASSERT_TRUE(gate->full());
    sender.send(InboxMessage{1, InboxMessage::LoadDone{true}});

    InboxTaker taker(receiver);
    std::vector<std::int64_t> all;
    std::vector<std::size_t> sizes;
    for (int turn = 0; turn < 4; ++turn) {
        EXPECT_TRUE(gate->full()) << "turn " << turn;  // the rest of the batch still holds it
        auto const messages = taker.take({});
        sizes.push_back(messages.size());
        auto const n = numbers(messages);
        all.insert(all.end(), n.begin(), n.end());
    }
    EXPECT_FALSE(gate->full()) << "given back once the batch's last slice is let go";
    EXPECT_EQ(sizes, (std::vector<std::size_t>{inbox_batch_limit, inbox_batch_limit, inbox_batch_limit, 1000 - 3 * inbox_batch_limit + 1}));
    ASSERT_EQ(all.size(), 1001u);
    for (std::int64_t i = 0; i < 1000; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(all.back(), -1) << "the load's end comes after the batch";

    acp::AgentBatch unreadable;
    unreadable.add_line(R"({"method":"session/update","params":)");
    sender.send(InboxMessage{1, InboxMessage::AgentLines{std::move(unreadable), nullptr}});
    std::jthread later([&sender] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sender.send(agent_lines(1000, 2, nullptr));
    });
    auto const last = taker.take({});
    later.join();
    EXPECT_EQ(numbers(last), (std::vector<std::int64_t>{1000, 1001})) << "past the line that does not read";
    { auto closing = std::move(sender); }
    EXPECT_TRUE(taker.take({}).empty()) << "the inbox is closed";
}

}  // namespace
}  // namespace corvane
