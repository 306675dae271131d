// Replies that a reply forwarder posts into a session's inbox.
#include <gtest/gtest.h>

#include "supervisor/inbox.hpp"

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
