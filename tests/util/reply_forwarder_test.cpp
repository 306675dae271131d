#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "util/reply_forwarder.hpp"

namespace corvane {
namespace {

struct TestError {
    nlohmann::json v;
    [[nodiscard]] nlohmann::json value() const { return v; }
};
enum class Kind { PromptReply, InterruptReply };
using Reply = std::expected<nlohmann::json, TestError>;
using Forwarded = ForwardedReply<Kind, int>;

struct InboxMessage {
    explicit InboxMessage(Forwarded f) : forwarded(std::move(f)) {}
    Forwarded forwarded;
};

TEST(ReplyForwarder, AClosedChannelBecomesTheProcessStoppedError) {
    auto [inbox, messages] = channel<InboxMessage>();
    {
        auto [reply, answer] = oneshot<Reply>();
        start_reply_forwarder<Kind, int, TestError, InboxMessage>(std::move(answer), inbox, 7, Kind::PromptReply);
        // the reply sender goes away without answering
    }
    auto got = messages.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->forwarded.kind, Kind::PromptReply);
    EXPECT_EQ(got->forwarded.token, 7);
    ASSERT_FALSE(got->forwarded.outcome);
    EXPECT_EQ(got->forwarded.outcome.error(), (nlohmann::json{{"message", "The session's process stopped."}}));
    EXPECT_FALSE(messages.try_recv());
}

TEST(ReplyForwarder, ResultsAndErrorsArePostedAsTheyAre) {
    auto [inbox, messages] = channel<InboxMessage>();
    auto [ok_reply, ok_answer] = oneshot<Reply>();
    auto [err_reply, err_answer] = oneshot<Reply>();
    start_reply_forwarder<Kind, int, TestError, InboxMessage>(std::move(ok_answer), inbox, 1, Kind::PromptReply);
    ok_reply.send(nlohmann::json{{"stopReason", "end_turn"}});
    auto first = messages.recv();
    ASSERT_TRUE(first && first->forwarded.outcome);
    EXPECT_EQ(*first->forwarded.outcome, (nlohmann::json{{"stopReason", "end_turn"}}));

    start_reply_forwarder<Kind, int, TestError, InboxMessage>(std::move(err_answer), inbox, 2, Kind::InterruptReply);
    err_reply.send(std::unexpected(TestError{{{"code", -32603}}}));
    auto second = messages.recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->forwarded.kind, Kind::InterruptReply);
    EXPECT_EQ(second->forwarded.outcome.error(), (nlohmann::json{{"code", -32603}}));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// With no thread to wait on, the reply is never waited for on the caller's thread (which may hold
// a lock): the inbox gets the failure at once, and the turn ends with it.
TEST(ReplyForwarder, NoThreadFailsTheReplyAtOnceInsteadOfWaitingOnTheCaller) {
    auto [inbox, messages] = channel<InboxMessage>();
    auto [reply, answer] = oneshot<Reply>();  // never answered while the call runs
    std::atomic<bool> returned{false};
    std::jthread caller([&, answer = std::move(answer)]() mutable {
        start_reply_forwarder<Kind, int, TestError, InboxMessage>(std::move(answer), inbox, 3, Kind::PromptReply,
                                                                  [](std::function<void()>) { return false; });
        returned.store(true);
    });
    // A forwarder on the caller's thread would leave both waiting for good.
    std::optional<InboxMessage> got;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(got = messages.try_recv()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(got) << "the failure never reached the inbox";
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(got->forwarded.token, 3);
    ASSERT_FALSE(got->forwarded.outcome);
    EXPECT_EQ(got->forwarded.outcome.error(), (nlohmann::json{{"message", "could not start a thread"}}));
    reply.send(nlohmann::json::object());  // the answer after the failure goes nowhere
    EXPECT_FALSE(messages.try_recv());
}

}  // namespace
}  // namespace corvane
