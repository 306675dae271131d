#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "util/reply_forwarder.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto hang_guard = 20s;

struct TestError {
    nlohmann::json v;
    [[nodiscard]] nlohmann::json value() const { return v; }
};
enum class Kind { PromptReply, InterruptReply, SteerReply };
using Reply = std::expected<nlohmann::json, TestError>;

template <typename Payload>
struct Posted {
    explicit Posted(ForwardedReply<Kind, int, Payload> f) : forwarded(std::move(f)) {}
    ForwardedReply<Kind, int, Payload> forwarded;
};
using InboxMessage = Posted<std::monostate>;
// Move-only, so the waiting message is seen to be handed on, never copied.
using Waiting = std::unique_ptr<std::string>;
using SteerMessage = Posted<Waiting>;

// The next message, or nothing after the hang guard.
template <typename Message>
std::optional<Message> next(Receiver<Message>& messages) {
    std::stop_source stop;
    std::jthread guard([&stop](std::stop_token own) {
        auto const until = std::chrono::steady_clock::now() + hang_guard;
        while (!own.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    return messages.recv(stop.get_token());
}

TEST(ReplyForwarder, AClosedChannelBecomesTheProcessStoppedError) {
    ThreadSet threads;
    auto [inbox, messages] = channel<InboxMessage>();
    {
        auto [reply, answer] = oneshot<Reply>();
        EXPECT_TRUE(start_reply_forwarder(threads, std::move(answer), inbox, 7, Kind::PromptReply));
        // the reply sender goes away without answering
    }
    auto got = next(messages);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->forwarded.kind, Kind::PromptReply);
    EXPECT_EQ(got->forwarded.token, 7);
    ASSERT_FALSE(got->forwarded.outcome);
    EXPECT_EQ(got->forwarded.outcome.error(), (nlohmann::json{{"message", "The session's process stopped."}}));
    EXPECT_TRUE(threads.wait_until_finished(hang_guard));
    EXPECT_FALSE(messages.try_recv());
}

TEST(ReplyForwarder, ResultsAndErrorsArePostedAsTheyAre) {
    ThreadSet threads;
    auto [inbox, messages] = channel<InboxMessage>();
    auto [ok_reply, ok_answer] = oneshot<Reply>();
    auto [err_reply, err_answer] = oneshot<Reply>();
    EXPECT_TRUE(start_reply_forwarder(threads, std::move(ok_answer), inbox, 1, Kind::PromptReply));
    ok_reply.send(nlohmann::json{{"stopReason", "end_turn"}});
    auto first = next(messages);
    ASSERT_TRUE(first && first->forwarded.outcome);
    EXPECT_EQ(*first->forwarded.outcome, (nlohmann::json{{"stopReason", "end_turn"}}));

    EXPECT_TRUE(start_reply_forwarder(threads, std::move(err_answer), inbox, 2, Kind::InterruptReply));
    err_reply.send(std::unexpected(TestError{{{"code", -32603}}}));
    auto second = next(messages);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->forwarded.kind, Kind::InterruptReply);
    EXPECT_EQ(second->forwarded.outcome.error(), (nlohmann::json{{"code", -32603}}));
}

// No time limit of its own: the waiter stays until the request's pending entry goes, then posts
// the closed channel's error with the message it was given.
TEST(ReplyForwarder, ASteerWaiterStaysUntilItsReplyIsDroppedAndCarriesItsMessage) {
    ThreadSet threads;
    auto [inbox, messages] = channel<SteerMessage>();
    auto [reply, answer] = oneshot<Reply>();
    auto waiting = std::make_unique<std::string>("also this");
    std::string const* const handed = waiting.get();
    EXPECT_TRUE(start_reply_forwarder(threads, std::move(answer), inbox, 4, Kind::SteerReply, std::move(waiting)));

    EXPECT_FALSE(threads.wait_until_finished(50ms));
    EXPECT_FALSE(messages.try_recv());

    { auto const dropped = std::move(reply); }
    auto got = next(messages);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->forwarded.kind, Kind::SteerReply);
    EXPECT_EQ(got->forwarded.token, 4);
    ASSERT_FALSE(got->forwarded.outcome);
    nlohmann::json const& error = got->forwarded.outcome.error();
    ASSERT_TRUE(error.is_object());
    EXPECT_EQ(error.size(), 1u) << error.dump();
    EXPECT_EQ(error.value("message", ""), "The session's process stopped.");
    EXPECT_EQ(got->forwarded.payload.get(), handed);
    EXPECT_TRUE(threads.wait_until_finished(hang_guard));
    EXPECT_FALSE(messages.try_recv());
}

// With the inbox gone the reply is dropped, the payload with it, and the thread ends.
TEST(ReplyForwarder, AGoneInboxGetsNothingAndTheWaiterEnds) {
    ThreadSet threads;
    auto [inbox, messages] = channel<Posted<std::shared_ptr<int>>>();
    auto [reply, answer] = oneshot<Reply>();
    auto const payload = std::make_shared<int>(1);
    EXPECT_TRUE(start_reply_forwarder(threads, std::move(answer), std::move(inbox), 5, Kind::SteerReply, payload));
    { auto const gone = std::move(messages); }
    reply.send(nlohmann::json{{"outcome", "injected"}});
    EXPECT_TRUE(threads.wait_until_finished(hang_guard));
    EXPECT_EQ(payload.use_count(), 1);
}

// The caller holds the supervisor's lock: a refused start must not wait on its thread for a reply
// that may need that lock. The stopped process's outcome is posted at once, with all it carries.
TEST(ReplyForwarder, ARefusedStartAnswersFalseAndPostsTheClosedChannelAtOnce) {
    ThreadSet threads;
    threads.close();
    auto [inbox, messages] = channel<SteerMessage>();
    auto [reply, answer] = oneshot<Reply>();  // never answered while the call runs
    std::atomic<bool> started{true};
    std::jthread caller([&, answer = std::move(answer)]() mutable {
        started.store(start_reply_forwarder(threads, std::move(answer), inbox, 3, Kind::SteerReply,
                                            std::make_unique<std::string>("queued")));
    });
    auto got = next(messages);
    { auto const unblock = std::move(reply); }  // so that a caller waiting after all still returns
    caller.join();
    ASSERT_TRUE(got) << "the failure never reached the inbox";
    EXPECT_FALSE(started.load());
    EXPECT_EQ(got->forwarded.kind, Kind::SteerReply);
    EXPECT_EQ(got->forwarded.token, 3);
    ASSERT_FALSE(got->forwarded.outcome);
    EXPECT_EQ(got->forwarded.outcome.error(), (nlohmann::json{{"message", "The session's process stopped."}}));
    ASSERT_TRUE(got->forwarded.payload);
    EXPECT_EQ(*got->forwarded.payload, "queued");
    EXPECT_FALSE(messages.try_recv());
}

// The supervisor going away stops the set: the waiter ends without a post and the join returns.
TEST(ReplyForwarder, StoppingTheSetEndsAWaiterWithoutAPost) {
    ThreadSet threads;
    auto [inbox, messages] = channel<InboxMessage>();
    auto [reply, answer] = oneshot<Reply>();  // held open: only the stop ends the wait
    EXPECT_TRUE(start_reply_forwarder(threads, std::move(answer), inbox, 6, Kind::PromptReply));
    threads.stop();
    ASSERT_TRUE(threads.wait_until_finished(hang_guard));  // else the reply, dropped first, ends it
    EXPECT_FALSE(messages.try_recv());
    EXPECT_FALSE(reply.is_open()) << "the waiter let its end of the reply go";
}

}  // namespace
}  // namespace corvane
