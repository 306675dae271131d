// The one loop over an agent's messages: the handler table, and the wait for a reply that keeps
// handling the agent's messages, with its ends (reply, end of output, stop, deadline, a handler).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acp/agent_loop.hpp"

namespace corvane::acp {
namespace {

using namespace std::chrono_literals;

// Takes the list by value so that each message can be moved out of it, and adds them one by one,
// so the batch keeps the order the test wrote them in.
AgentBatch batch_of(std::vector<AgentMessage> messages) {
    AgentBatch batch;
    for (auto& message : messages) batch.add_read(std::move(message));
    return batch;
}

AgentMessage note(std::string method) { return AgentNotification{std::move(method), Json(nullptr)}; }

// Gives one name to a message of whatever kind, for the lists the tests compare. The two kinds
// without a method get names in parentheses, and the last return is the fall-through for what the
// three checks above did not match.
std::string method_of(AgentMessage const& message) {
    if (auto const* n = std::get_if<AgentNotification>(&message)) return n->method;
    if (auto const* r = std::get_if<AgentRequest>(&message)) return r->method;
    if (std::holds_alternative<AgentEnded>(message)) return "(ended)";
    return "(skipped)";
}

TEST(AgentHandlers, EachKindGoesToItsOwnHandlerWhichMayTakeFromIt) {
    std::vector<std::string> seen;
    AgentHandlers handlers{
        .request =
            [&](AgentRequest& r) {
                // The handler takes the request by non-const reference, which is what lets it move
                // the id out. The id 7 dumps as the text 7, giving "request ask 7".
                seen.push_back("request " + r.method + " " + std::move(r.id).dump());
                return 1;
            },
        .notification =
            [&](AgentNotification const& n) {
                seen.push_back("notification " + n.method);
                return 2;
            },
        .ended =
            [&](AgentEnded const& e) {
                seen.push_back(e.why == OutputEnd::NotUtf8 ? "ended not utf-8" : "ended");
                return 3;
            },
        .skipped =
            [&](AgentLineSkipped const& s) {
                seen.push_back("skipped " + std::to_string(s.bytes));
                return 4;
            },
    };
    std::vector<AgentMessage> messages{AgentRequest{"ask", Json(7), Json(nullptr)}, note("tell"),
                                       AgentLineSkipped{9}, AgentEnded{OutputEnd::NotUtf8}};
    std::vector<int> results;
    // Each handler returns its own number, so the results show which one ran. The skipped line
    // stands before the end in the list, hence 1, 2, 4, 3 and not 1, 2, 3, 4.
    for (auto& message : messages) results.push_back(handle_agent_message(message, handlers));
    EXPECT_EQ(seen, (std::vector<std::string>{"request ask 7", "notification tell", "skipped 9", "ended not utf-8"}));
    EXPECT_EQ(results, (std::vector<int>{1, 2, 4, 3}));
}

TEST(AgentHandlers, SlotsTakeTheirMethodsAndTheOnesLeftOutGoToOther) {
    std::vector<std::string> seen;
    // Builds a handler that works for requests and notifications alike, since it only reads the
    // method. The slot name is captured by copy because the parameter is gone once saw returns;
    // seen outlives the handlers and is captured by reference. The result is a std::size_t, so the
    // ended and skipped handlers below return that type too.
    auto const saw = [&](std::string slot) {
        return [&seen, slot](auto& message) {
            seen.push_back(slot + " " + message.method);
            return slot.size();
        };
    };
    AgentHandlers handlers{
        .request = RequestSlots{.permission = saw("permission"), .other = saw("other request")},
        .notification =
            NotificationSlots{.update = saw("update"), .cancel_request = saw("cancel"), .other = saw("other note")},
        .ended = [](AgentEnded const&) { return std::size_t{0}; },
        .skipped = [](AgentLineSkipped const&) { return std::size_t{0}; },
    };
    // The last names come close to a slot's name without being it: "session/updates" has one
    // letter more than "session/update", and must still land in the other slot. A match on a
    // prefix or a part of the name would fail here.
    std::vector<AgentMessage> messages{
        AgentRequest{"session/request_permission", Json(1), Json(nullptr)},
        AgentRequest{"elicitation/create", Json(2), Json(nullptr)},
        AgentRequest{"fs/read_text_file", Json(3), Json(nullptr)},
        note("session/update"),
        note("$/cancel_request"),
        note("_claude/sdkMessage"),
        note("_auth/status_update"),
        note("session/updates"),
    };
    for (auto& message : messages) (void)handle_agent_message(message, handlers);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"permission session/request_permission", "other request elicitation/create",
                                        "other request fs/read_text_file", "update session/update",
                                        "cancel $/cancel_request", "other note _claude/sdkMessage",
                                        "other note _auth/status_update", "other note session/updates"}));
}

// A source, a reply and the messages the loop handled, in order.
struct LoopBench {
    Sender<AgentBatch> to_loop;
    Receiver<AgentBatch> inbox;
    // Built from inbox, so it must stay declared after it: members are initialised in the order of
    // declaration, not in that of the initialiser list.
    BatchSource source;
    ReplySender<RpcReply> reply;
    ReplyReceiver<RpcReply> waiting;
    std::vector<std::string> handled;

    // Each channel comes as a pair whose halves go to two different members. Delegating gives the
    // pairs a name, so that the second constructor can move the halves apart.
    LoopBench() : LoopBench(channel<AgentBatch>(), oneshot<RpcReply>()) {}
    LoopBench(std::pair<Sender<AgentBatch>, Receiver<AgentBatch>> ch,
              std::pair<ReplySender<RpcReply>, ReplyReceiver<RpcReply>> one)
        : to_loop(std::move(ch.first)),
          inbox(std::move(ch.second)),
          source(inbox),
          reply(std::move(one.first)),
          waiting(std::move(one.second)) {}

    // The handler returns true, which ends the wait, once it has recorded a message named end_at.
    // With the default empty name it never does. It holds a pointer to this bench, so the bench
    // must outlive the loop that uses it.
    auto handler(std::string end_at = {}) {
        return [this, end_at](AgentMessage& message) {
            handled.push_back(method_of(message));
            return !end_at.empty() && handled.back() == end_at;
        };
    }
};

TEST(ReplyLoop, WhatWaitsWithTheReplyIsHandledInOrderOrLeftForTheOwner) {
    for (auto const after : {AfterReply::TakeWhatWaits, AfterReply::LeaveTheRest}) {
        for (auto const wake : {WakeOn::Messages, WakeOn::Reply}) {
            LoopBench b;
            ManualClock clock;
            ReplyLoop loop(b.source, b.handler(),
                           ReplyLoopSetup{.clock = clock, .poll = 1ms, .wake = wake, .after = after});
            // Both batches and the reply are in place before the wait starts, all from one thread,
            // so the outcome does not depend on timing. The clock is not moved either, so the
            // deadline of one second is never reached.
            ASSERT_TRUE(b.to_loop.send(batch_of({note("a"), note("b")})));
            b.reply.send(Json("done"));
            ASSERT_TRUE(b.to_loop.send(batch_of({note("c")})));
            auto got = loop.wait(b.waiting, clock.now() + 1s);
            // There are two layers: the outer one says that the wait ended with a reply and not
            // with a LoopEnd, the inner one that the reply is a result and not an error. Only then
            // may **got be read.
            ASSERT_TRUE(got.has_value());
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ(**got, Json("done"));
            if (after == AfterReply::TakeWhatWaits) {
                EXPECT_EQ(b.handled, (std::vector<std::string>{"a", "b", "c"}));
            } else {
                // The reply was there first: what the agent sent stays for the owner, in order.
                EXPECT_TRUE(b.handled.empty());
                std::vector<std::string> left;
                // Takes the batches {a, b} and {c} in turn. The sender is still open, so the loop
                // ends only because try_recv gives nothing on an empty channel where a waiting
                // receive would hang.
                while (auto rest = b.inbox.try_recv())
                    for (auto const& message : std::move(*rest).messages()) left.push_back(method_of(message));
                EXPECT_EQ(left, (std::vector<std::string>{"a", "b", "c"}));
            }
        }
    }
}

TEST(ReplyLoop, EachEndOfTheWaitSaysWhy) {
    struct Case {
        char const* name;
        LoopEnd end;
    };
    // Two pairs of cases share an end: an end message and a closed channel both give OutputEnded,
    // and the stop token and the owner's own check both give Stopped.
    for (auto const c : {Case{"output ended", LoopEnd::OutputEnded}, Case{"source closed", LoopEnd::OutputEnded},
                         Case{"stopped", LoopEnd::Stopped}, Case{"owner stopped", LoopEnd::Stopped},
                         Case{"handler", LoopEnd::HandlerEnded}}) {
        std::string const name = c.name;
        LoopBench b;
        ManualClock clock;
        std::stop_source stop;
        ReplyLoop loop(b.source, b.handler("end-here"),
                       ReplyLoopSetup{.clock = clock,
                                      .stop = stop.get_token(),
                                      .stopped = [&] { return name == "owner stopped"; },
                                      .poll = 1ms});
        if (name == "output ended") {
            ASSERT_TRUE(b.to_loop.send(batch_of({note("x"), AgentEnded{}})));
        }
        // Assigning a new sender destroys the old one, the only sender of the bench's channel, so
        // the source closes without an AgentEnded ever being sent.
        if (name == "source closed") b.to_loop = channel<AgentBatch>().first;
        if (name == "stopped") stop.request_stop();
        if (name == "handler") {
            ASSERT_TRUE(b.to_loop.send(batch_of({note("end-here"), note("after")})));
        }
        // Without a deadline only the end under test can finish the wait, so a broken case shows
        // as a hang and not as TimedOut.
        auto got = loop.wait(b.waiting, std::nullopt);
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error(), c.end) << name;
    }
}

TEST(ReplyLoop, TheDeadlineIsTheOwnersClockWhichOnlyTheTestMoves) {
    // Left alone, a test's clock never reaches the deadline: the reply that comes later is taken.
    {
        LoopBench b;
        ManualClock clock;
        ReplyLoop loop(b.source, b.handler(), ReplyLoopSetup{.clock = clock, .poll = 1ms});
        std::jthread answering([&] {
            std::this_thread::sleep_for(50ms);
            b.reply.send(Json(1));
        });
        // The deadline is 1ms ahead on the manual clock while the reply comes after 50ms of real
        // time. A loop that measured real time would give up first.
        auto got = loop.wait(b.waiting, clock.now() + 1ms);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(clock.sleeps(), 0u) << "the loop never moves the clock itself";
    }
    // Moved past the deadline by the test, it ends the wait.
    for (auto const wake : {WakeOn::Messages, WakeOn::Reply}) {
        LoopBench b;
        ManualClock clock;
        ReplyLoop loop(b.source, b.handler(), ReplyLoopSetup{.clock = clock, .poll = 1ms, .wake = wake});
        // Fixed before the moving thread starts, so it is a set 120s from the first reading. At
        // 60s a step, two steps reach it within a few real milliseconds. The thread is declared
        // after the clock, so it is stopped and joined before the clock is destroyed.
        auto const deadline = clock.now() + 120s;
        std::jthread moving([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                clock.advance(60s);
                std::this_thread::sleep_for(1ms);
            }
        });
        auto got = loop.wait(b.waiting, deadline);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), LoopEnd::TimedOut);
    }
}

// A source that says when the loop goes to sleep on it (a take that may wait).
struct SleepWatchingSource {
    BatchSource& inner;
    Sender<int> sleeps;

    // A wait of zero is a mere look and is not reported. The signal goes out just before the inner
    // wait begins, so the test may act a moment before the loop is really asleep, and the wake
    // must work then as well.
    SourceItem next(std::chrono::nanoseconds wait, std::stop_token const& stop) {
        if (wait.count() > 0) (void)sleeps.send(1);
        return inner.next(wait, stop);
    }
    std::optional<AgentMessage> in_hand() { return inner.in_hand(); }
};

TEST(ReplyLoop, SleepingOnTheMessagesItWakesAtOnceForTheReplyOrAStop) {
    // The slice is longer than any test: only a wake ends the sleep the loop is in.
    for (std::string const what : {"reply", "reply abandoned", "stop"}) {
        SCOPED_TRACE(what);
        LoopBench b;
        ManualClock clock;
        std::stop_source stop;
        auto [sleeps, slept] = channel<int>();
        SleepWatchingSource source{b.source, std::move(sleeps)};
        ReplyLoop loop(source, b.handler(), ReplyLoopSetup{.clock = clock, .stop = stop.get_token(), .poll = 24h});
        // Carries the outcome from the waiting thread to the test, which can then give up after a
        // time limit. Joining the thread instead would hang if the loop slept on.
        auto [result, outcome] = oneshot<std::expected<RpcReply, LoopEnd>>();
        // Leaving the test early stops the loop, so the thread ends.
        std::jthread waiting([&, result = std::move(result)](std::stop_token leaving) mutable {
            std::stop_callback const also_stop(leaving, [&stop] { stop.request_stop(); });
            result.send(loop.wait(b.waiting, std::nullopt));
        });
        // Asleep, the loop is woken by the agent's last message, handles it and sleeps again.
        ASSERT_TRUE(slept.recv_until(std::chrono::steady_clock::now() + 10s).has_value());
        ASSERT_TRUE(b.to_loop.send(batch_of({note("last")})));
        // The second signal means that the loop has finished with "last" and is going back to
        // sleep. Receiving it also orders the loop's write to handled before the read on the next
        // line, which takes no lock.
        ASSERT_TRUE(slept.recv_until(std::chrono::steady_clock::now() + 10s).has_value());
        EXPECT_EQ(b.handled, (std::vector<std::string>{"last"}));
        if (what == "reply") b.reply.send(Json("done"));
        // Replaces the sender without having sent anything, so the old one is destroyed and no
        // reply can come. The loop reports this as OutputEnded.
        if (what == "reply abandoned") b.reply = oneshot<RpcReply>().first;
        if (what == "stop") stop.request_stop();
        // Far longer than a wake needs and far shorter than the 24h slice, so an outcome within it
        // can only come from a wake.
        auto got = outcome.wait_for(30s);
        ASSERT_TRUE(got.has_value()) << "the wait slept on past the " << what;
        if (what == "reply") {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ(**got, Json("done"));
        } else {
            ASSERT_FALSE(got->has_value());
            EXPECT_EQ(got->error(), what == "stop" ? LoopEnd::Stopped : LoopEnd::OutputEnded);
        }
    }
}

}  // namespace
}  // namespace corvane::acp
