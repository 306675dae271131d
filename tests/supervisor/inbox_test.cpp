// Replies that a reply forwarder posts into a session's inbox.
#include <gtest/gtest.h>

#include "supervisor/inbox.hpp"

namespace corvane {
namespace {

TEST(Inbox, AForwardedReplyBecomesThePromptOrInterruptReplyOfItsGeneration) {
    auto [inbox, messages] = channel<InboxMessage>();
    // The body runs on this thread here; each reply is settled before it waits.
    {
        auto [reply, answer] = oneshot<acp::RpcReply>();
        { auto const gone = std::move(reply); }  // the process went without answering
        forward_reply<InboxKind, std::uint64_t, acp::RpcError, InboxMessage>(std::move(answer), inbox, 5,
                                                                             InboxKind::PromptReply);
    }
    {
        auto [reply, answer] = oneshot<acp::RpcReply>();
        reply.send(acp::Json{{"stopReason", "end_turn"}});
        forward_reply<InboxKind, std::uint64_t, acp::RpcError, InboxMessage>(std::move(answer), inbox, 6,
                                                                             InboxKind::PromptReply);
    }
    {
        auto [reply, answer] = oneshot<acp::RpcReply>();
        reply.send(std::unexpected(acp::RpcError(acp::Json{{"code", -32603}})));
        forward_reply<InboxKind, std::uint64_t, acp::RpcError, InboxMessage>(std::move(answer), inbox, 7,
                                                                             InboxKind::InterruptReply);
    }

    auto stopped = messages.try_recv();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->generation, 5u);
    auto const* stopped_reply = std::get_if<InboxMessage::PromptReply>(&stopped->payload);
    ASSERT_TRUE(stopped_reply);
    EXPECT_EQ(stopped_reply->outcome, std::unexpected(acp::Json{{"message", "The session's process stopped."}}));

    auto ended = messages.try_recv();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->generation, 6u);
    auto const* ended_reply = std::get_if<InboxMessage::PromptReply>(&ended->payload);
    ASSERT_TRUE(ended_reply);
    EXPECT_EQ(ended_reply->outcome, (acp::Json{{"stopReason", "end_turn"}}));

    auto refused = messages.try_recv();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->generation, 7u);
    auto const* refused_reply = std::get_if<InboxMessage::InterruptReply>(&refused->payload);
    ASSERT_TRUE(refused_reply);
    EXPECT_EQ(refused_reply->outcome, std::unexpected(acp::Json{{"code", -32603}}));
}

}  // namespace
}  // namespace corvane
