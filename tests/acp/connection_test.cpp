// The connection and its reader over a socket pair: the test plays the agent byte for byte.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "acp/connection.hpp"
#include "acp/protocol_line.hpp"
#include "acp_test_support.hpp"

namespace corvane::acp {
namespace {

using namespace corvane::acp::testing;

// Every test gets its own instance of this fixture, so ids count from 1 and the delivered list
// starts empty in each. The connection is a local of the test body, so the test's own reference to
// it is given up before peer and delivered are destroyed.
class Connection : public ::testing::Test {
protected:
    // Wires a connection to the fixture's peer and records what it delivers. The gate keeps its
    // default here; the one test that needs a gate or a different deliver function builds its own
    // setup. The hook is moved on, and an empty one is the default.
    std::shared_ptr<AcpConnection> start(AgentRequestHook hook = {}) {
        ConnectionSetup setup;
        setup.streams = peer.streams();
        setup.deliver = delivered.sink();
        setup.hook = std::move(hook);
        return AcpConnection::start(std::move(setup)).value();
    }

    SocketPeer peer;
    Delivered delivered;
};

// Malformed text throws, so a damaged line fails the test that parses it.
Json parse(std::string const& line) { return Json::parse(line); }

TEST_F(Connection, RequestsAreNumberedFromOneAndRepliesReachTheirWaiters) {
    auto connection = start();
    auto first = connection->request("initialize", Json{{"protocolVersion", 1}});
    auto second = connection->request("session/new", Json{{"cwd", "/w"}});
    // The whole line is compared, line feed included, so this also fixes the member order: id,
    // jsonrpc, method, params, which is alphabetical and not the order of any call.
    EXPECT_EQ(peer.read_line(), R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1}})"
                                "\n");
    EXPECT_EQ(parse(peer.read_line())["id"], 2);

    // The replies come in the reverse order of the requests, 2 before 1, so only matching by id
    // can bring each to its own waiter.
    peer.send(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"
              "\n");
    auto reply2 = wait_reply(second);
    // A reply has two layers: the outer one is empty when nothing arrived, the inner one holds
    // either a result or an error. Both are checked before the double dereference below.
    ASSERT_TRUE(reply2 && reply2->has_value());
    EXPECT_EQ((**reply2)["sessionId"], "s-1");
    auto reply1 = wait_reply(first);
    ASSERT_TRUE(reply1 && reply1->has_value());
    EXPECT_EQ((**reply1)["protocolVersion"], 1);
}

TEST_F(Connection, ThreadsSendingAtOnceGetDistinctIdsAndWholeLines) {
    auto connection = start();
    constexpr int threads = 8;
    constexpr int per_thread = 50;
    std::string big(20000, 'x');  // long lines make a torn write visible
    std::vector<std::thread> senders;
    // Each thread appends only to its own element, so the vectors need no lock. Keeping the
    // receivers here also keeps them alive until the test ends.
    std::vector<ReplyReceiver<RpcReply>> receivers[threads];
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Odd turns notify and even turns request, so of 50 messages per thread 25 use up
                // an id. Notifications must not take ids, or the sequence checked below would have
                // gaps.
                if (i % 2) (void)connection->notify("note", Json{{"text", big}});
                else receivers[t].push_back(connection->request("ask", Json{{"text", big}}));
            }
        });
    // All senders finish before the first read_line, with 400 lines of over 20,000 bytes each,
    // about 8 MB, already sent. A send that waited for the test to read would hang here.
    for (auto& s : senders) s.join();

    std::set<std::uint64_t> ids;
    // Every message counts here, requests and notifications alike: 8 times 50 is 400 lines, in
    // whatever order the threads got through.
    for (int i = 0; i < threads * per_thread; ++i) {
        auto line = peer.read_line();
        ASSERT_TRUE(line.ends_with("\n"));
        auto message = parse(line);  // a mixture of two lines would not parse
        EXPECT_EQ(message["params"]["text"], big);
        if (message.contains("id")) ids.insert(message["id"].get<std::uint64_t>());
    }
    // A set drops duplicates, so 200 entries with the smallest 1 and the largest 200 can only be
    // the ids 1 to 200, each used once.
    ASSERT_EQ(ids.size(), threads * per_thread / 2);
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(threads * per_thread / 2));
}

TEST_F(Connection, RepliesThatMatchNoRequestAreDropped) {
    auto connection = start();
    // This request has id 1, the value that a careless conversion of the text "1" or of 1.5 would
    // also give.
    auto waiting = connection->request("a", nullptr);
    (void)peer.read_line();
    // A text id, a negative id, a fractional id and an unknown id match nothing; request 1 waits on.
    peer.send(R"({"jsonrpc":"2.0","id":"1","result":"text id"})"
              "\n"
              R"({"jsonrpc":"2.0","id":-1,"result":"negative"})"
              "\n"
              R"({"jsonrpc":"2.0","id":1.5,"result":"fraction"})"
              "\n"
              R"({"jsonrpc":"2.0","id":99,"result":"unknown"})"
              "\n");
    // A message whose "method" is not text is a reply.
    peer.send(R"({"jsonrpc":"2.0","method":7,"id":1,"result":"the reply"})"
              "\n");
    // The waiter takes the first reply that matches it. Had one of the earlier lines been
    // accepted, the result would read "text id" or "fraction" instead of "the reply".
    auto reply = wait_reply(waiting);
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, "the reply");
}

// Three requests, ids 1 to 3, cover the choice between success and failure: the presence of an
// error member decides, whatever its value and whether or not a result stands beside it.
TEST_F(Connection, ErrorMemberWinsEvenWhenNull) {
    auto connection = start();
    auto both = connection->request("a", nullptr);
    auto null_error = connection->request("b", nullptr);
    auto no_result = connection->request("c", nullptr);
    peer.send(R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":-32000,"message":"nope","data":[1]}})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"error":null})"
              "\n"
              R"({"jsonrpc":"2.0","id":3})"
              "\n");
    auto r1 = wait_reply(both);
    ASSERT_TRUE(r1 && !r1->has_value());
    EXPECT_EQ(r1->error().code(), -32000);
    EXPECT_EQ(r1->error().message(), "nope");
    EXPECT_EQ(r1->error().data(), Json::array({1}));
    auto r2 = wait_reply(null_error);
    ASSERT_TRUE(r2 && !r2->has_value());
    // The error value is kept as the agent sent it, here null, while code() falls back to 0
    // because there is no member to read.
    EXPECT_TRUE(r2->error().value().is_null());
    EXPECT_EQ(r2->error().code(), 0);
    // With neither member the reply still counts as a success, and its result is null.
    auto r3 = wait_reply(no_result);
    ASSERT_TRUE(r3 && r3->has_value());
    EXPECT_TRUE((*r3)->is_null());
}

TEST_F(Connection, MalformedLinesAreSkippedAndReadingGoesOn) {
    auto connection = start();
    auto waiting = connection->request("a", nullptr);
    // Some of these are not JSON, some are JSON but no object, some are blank. The second carries
    // id 1 but is never closed, so it must not reach the waiter; the last object is well formed
    // but has neither method nor id.
    std::string const malformed[] = {
        "{not json}\n", "{\"id\":1\n", "[1,2,3]\n", "42\n", "\"text\"\n", "null\n", "{} trailing\n",
        "\r\n", "   \n", "\n", "{\"jsonrpc\":\"2.0\",\"result\":1}\n",
        std::string(130, '[') + std::string(130, ']') + "\n",  // deeper than the nesting limit
    };
    for (auto const& line : malformed) peer.send(line);
    // This line ends in a carriage return and a line feed, and is accepted like one with a line
    // feed alone.
    peer.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"still here\"}\r\n");
    auto reply = wait_reply(waiting);
    ASSERT_TRUE(reply && reply->has_value());
    EXPECT_EQ(**reply, "still here");
    // Lines are handled in order, so once the last one has woken the waiter, anything the
    // malformed ones delivered would already be counted.
    EXPECT_EQ(delivered.count(), 0u);
}

// A message with a method is a request if it has an id that is not null, otherwise a notification.
// std::get throws when the variant holds the other type, so each get below is itself a check of
// the classification.
TEST_F(Connection, ClassifiesNotificationsAndRequests) {
    auto connection = start();
    peer.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"a":1}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"note","id":null})"
              "\n"
              R"({"jsonrpc":"2.0","method":"session/request_permission","id":"r1","params":{"x":1,"x":2}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"fs/read","id":0})"
              "\n");
    ASSERT_TRUE(delivered.wait_for_count(4));
    // The references below point into this local vector, so it has to stay in scope as long as
    // they are used.
    auto messages = delivered.messages();
    auto& update = std::get<AgentNotification>(messages[0]);
    EXPECT_EQ(update.method, "session/update");
    EXPECT_EQ(update.params, (Json{{"a", 1}}));
    auto& note = std::get<AgentNotification>(messages[1]);  // a null id is no id
    EXPECT_EQ(note.method, "note");
    EXPECT_TRUE(note.params.is_null());
    auto& ask = std::get<AgentRequest>(messages[2]);
    EXPECT_EQ(ask.id, "r1");
    EXPECT_EQ(ask.params["x"], 2);  // a repeated member: the last value counts
    auto& read = std::get<AgentRequest>(messages[3]);
    // Zero is a real id: testing the id for truth instead of for null would turn this request into
    // a notification.
    EXPECT_EQ(read.id, 0);
    EXPECT_TRUE(read.params.is_null());
}

// The agent picks its own ids, text or number, and each has to come back with the same type: "r-1"
// stays quoted and 5 stays a number. The notification carries no id at all.
TEST_F(Connection, AnswersToTheAgentEchoItsId) {
    auto connection = start();
    ASSERT_TRUE(connection->respond(Json("r-1"), Json{{"outcome", {{"outcome", "cancelled"}}}}));
    ASSERT_TRUE(connection->respond_error(Json(5), -32601, "Method not found"));
    ASSERT_TRUE(connection->notify("session/cancel", Json{{"sessionId", "s"}}));
    EXPECT_EQ(peer.read_line(), R"({"id":"r-1","jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"
                                "\n");
    EXPECT_EQ(peer.read_line(), R"({"error":{"code":-32601,"message":"Method not found"},"id":5,"jsonrpc":"2.0"})"
                                "\n");
    EXPECT_EQ(peer.read_line(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"
                                "\n");
}

// The hook sees each request first and has three ways out: answer and fail write a reply to the
// agent themselves, pass hands the request to the owner.
TEST_F(Connection, TheHookAnswersFailsOrPasses) {
    std::vector<std::string> seen;
    auto connection = start([&](std::string_view method, Json& params) {
        // The method comes as a view, so the name is copied into a string that outlives the call.
        seen.emplace_back(method);
        if (method == "_corvane/login/read") return HookAnswer::answer(Json{{"token", params["name"]}});
        if (method == "fork/unknown") return HookAnswer::fail(-32601, "Method not found");
        return HookAnswer::pass();
    });
    peer.send(R"({"jsonrpc":"2.0","method":"fork/unknown","id":"q-1"})"
              "\n"
              R"({"jsonrpc":"2.0","method":"_corvane/login/read","id":4,"params":{"name":"n"}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"session/request_permission","id":5})"
              "\n");
    EXPECT_EQ(peer.read_line(), R"({"error":{"code":-32601,"message":"Method not found"},"id":"q-1","jsonrpc":"2.0"})"
                                "\n");
    EXPECT_EQ(peer.read_line(), R"({"id":4,"jsonrpc":"2.0","result":{"token":"n"}})"
                                "\n");
    // The passed request was sent last. Had either answered one been delivered too, it would stand
    // before this one and the size below would not be 1.
    ASSERT_TRUE(delivered.wait_for_count(1));
    auto messages = delivered.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(std::get<AgentRequest>(messages[0]).method, "session/request_permission");
    // The vector has no lock; it is read only after the last request was delivered, and that needs
    // the hook to have returned for it.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Connection, WhatCameBeforeAReplyIsDeliveredBeforeItsWaiterWakes) {
    auto connection = start();
    std::size_t delivered_when_replied = 0;
    std::atomic<bool> replied{false};
    // The callback notes how many messages had been delivered at the moment it ran. The flag is
    // set last, so a reader that sees it true also sees the count.
    connection->send_request("session/prompt", nullptr, [&](RpcReply) {
        delivered_when_replied = delivered.count();
        replied = true;
    });
    peer.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"session/update","params":{"n":2}})"
              "\n"
              R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})"
              "\n");
    ASSERT_TRUE(delivered.wait_for_count(2));
    peer.close();
    // Waiting for the end, not only for the two updates, gives the reply time to be handled: the
    // count of 2 can be reached before the callback has run.
    ASSERT_TRUE(delivered.wait_ended());
    EXPECT_TRUE(replied);
    EXPECT_EQ(delivered_when_replied, 2u);
}

TEST_F(Connection, EndOfOutputFailsEveryWaiterBeforeEndedIsDelivered) {
    auto connection = start();
    std::mutex mutex;
    std::vector<std::string> events;
    for (int i = 0; i < 3; ++i)
        connection->send_request("a", nullptr, [&](RpcReply reply) {
            // The callbacks do not have to run on the test's thread, so both sides take the mutex
            // around events.
            std::lock_guard lock(mutex);
            events.push_back(reply ? "success" : std::to_string(reply.error().code()) + " " + reply.error().message());
        });
    peer.send(R"({"jsonrpc":"2.0","method":"last words"})"
              "\n");
    // The last notification is seen to arrive before the output is shut, so the list below has to
    // be exactly that message and then the end.
    ASSERT_TRUE(delivered.wait_for_count(1));
    peer.shut_output();
    ASSERT_TRUE(delivered.wait_ended());
    {
        // There is no further wait here on purpose: when the end has been delivered, all three
        // waiters must already have been failed.
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 3u);
        for (auto const& e : events) EXPECT_EQ(e, "-32099 agent process exited");
    }
    auto messages = delivered.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<AgentEnded>(messages.back()));
    EXPECT_EQ(delivered.ended(), 1);

    // Nobody is left to answer: a later request fails at once.
    auto late = connection->request("b", nullptr);
    // try_take does not wait, so the failure has to be in place when request returns. With the
    // reader gone, a waiter left in place would never be woken.
    auto reply = late.try_take();
    ASSERT_TRUE(reply && !reply->has_value());
    EXPECT_EQ(reply->error().code(), -32099);
    EXPECT_EQ(reply->error().message(), "agent process exited");
}

TEST_F(Connection, AFailedWriteFailsItsRequestAndLaterSendsFailAtOnce) {
    auto connection = start();
    peer.shut_reading();  // the agent stops taking input; its output stays open
    auto first = connection->request("a", nullptr);
    // Waiting for this failure first makes sure the connection knows its input is broken before
    // the sends below rely on it.
    auto r = wait_reply(first);
    ASSERT_TRUE(r && !r->has_value());
    // A failed write uses the same code as an ended agent, -32099; only the message, the system's
    // text for the write error, tells them apart.
    EXPECT_EQ(r->error().value(), (Json{{"code", -32099}, {"message", "Broken pipe"}}));

    auto notified = connection->notify("n", nullptr);
    ASSERT_FALSE(notified);
    EXPECT_EQ(notified.error().message, "Broken pipe");
    // The failure sticks: notify, respond and request all report it without another round trip,
    // and the later request carries the same text as the first.
    EXPECT_FALSE(connection->respond(Json(1), nullptr));
    auto second = connection->request("b", nullptr);
    auto r2 = second.try_take();
    ASSERT_TRUE(r2 && !r2->has_value());
    EXPECT_EQ(r2->error().message(), "Broken pipe");
}

TEST_F(Connection, ALongLineIsReadWhole) {
    auto connection = start();
    // A line this long may take several reads to arrive, and its parts must be joined before it is
    // parsed. Its params is plain text, which is passed on as it is.
    std::string text(100000, 'y');
    peer.send(R"({"jsonrpc":"2.0","method":"big","params":")" + text + "\"}\n");
    ASSERT_TRUE(delivered.wait_for_count(1));
    EXPECT_EQ(std::get<AgentNotification>(delivered.messages()[0]).params, text);
}

TEST_F(Connection, InvalidUtf8EndsTheOutput) {
    auto connection = start();
    auto waiting = connection->request("a", nullptr);
    ::testing::internal::CaptureStderr();
    // The byte 0xff never occurs in UTF-8. All three lines go out in one send, so "after" may well
    // have been read already, yet it must not be delivered. The escape ends at the backslash that
    // follows; a hex digit there would be taken into it.
    peer.send("{\"jsonrpc\":\"2.0\",\"method\":\"before\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}\n"
              "{\"jsonrpc\":\"2.0\",\"method\":\"after\"}\n");
    ASSERT_TRUE(delivered.wait_ended());
    // The log entry is expected to be complete once the end has been delivered, since nothing
    // waits for it separately.
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "corvane sessions: agent output ended (invalid UTF-8); its process is stopped\n");
    auto reply = wait_reply(waiting);
    ASSERT_TRUE(reply && !reply->has_value());
    // Waiters get the general message; the exact reason travels only in the end event and the log.
    EXPECT_EQ(reply->error().message(), "agent process exited");
    auto messages = delivered.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(std::get<AgentNotification>(messages[0]).method, "before");
    // The owner learns why, so the person is told more than that the process stopped.
    EXPECT_EQ(std::get<AgentEnded>(messages[1]).why, OutputEnd::NotUtf8);
}

TEST_F(Connection, AClosedOutputEndsWithoutAFault) {
    auto connection = start();
    peer.close();
    ASSERT_TRUE(delivered.wait_ended());
    EXPECT_EQ(std::get<AgentEnded>(delivered.messages().back()).why, OutputEnd::Closed);
}

// A line past the limit is dropped however it arrives, the owner and the log are told once, and
// the next line is read; a line at the limit is still read whole.
TEST_F(Connection, LinesPastTheLimitAreSkippedAndTheNextLineIsRead) {
    std::string const head = R"({"jsonrpc":"2.0","method":"big","params":")";
    // Builds a message of exactly size bytes, without its line feed. The head has 42 bytes and the
    // closing quote and brace 2, so size 100 gets 56 filler bytes. A size under 44 would wrap
    // around in the unsigned subtraction.
    auto line_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'y') + "\"}"; };
    std::string const after = "{\"jsonrpc\":\"2.0\",\"method\":\"after\"}\n";
    struct Case {
        char const* name;
        // Each piece is a send of its own, which lets a case put the line feed apart from the line
        // it ends.
        std::vector<std::string> pieces;
        bool skipped;
        bool at_end;  // the output ends after the pieces
    } const cases[] = {
        {"one piece", {line_of(agent_line_limit + 1) + "\n" + after}, true, false},
        {"line feed later", {line_of(agent_line_limit + 100000), "\r\n" + after}, true, false},
        {"cut by the end", {line_of(agent_line_limit + 1)}, true, true},
        {"at the limit", {line_of(agent_line_limit) + "\n" + after}, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer and its own record in place of the fixture's, so the message
        // indexes below start at 0 every time.
        SocketPeer agent;
        Delivered seen;
        ConnectionSetup setup;
        setup.streams = agent.streams();
        setup.deliver = seen.sink();
        auto connection = AcpConnection::start(std::move(setup)).value();
        ::testing::internal::CaptureStderr();
        for (auto const& piece : c.pieces) agent.send(piece);
        if (c.at_end) agent.close();
        // Every case ends with two messages: the skipped or whole line, then either "after" or the
        // end of the output.
        ASSERT_TRUE(c.at_end ? seen.wait_ended() : seen.wait_for_count(2));
        auto const err = ::testing::internal::GetCapturedStderr();
        auto const messages = seen.messages();
        if (c.skipped) {
            ASSERT_TRUE(std::holds_alternative<AgentLineSkipped>(messages[0]));
            // Only a lower bound is checked, so the exact number reported for a skipped line is
            // left open.
            EXPECT_GT(std::get<AgentLineSkipped>(messages[0]).bytes, agent_line_limit);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("skipped"), std::string::npos) << err;
        } else {
            ASSERT_TRUE(std::holds_alternative<AgentNotification>(messages[0]));
            // The text has to come back at full length, the limit less the 44 bytes around it,
            // which shows that nothing was cut at the boundary.
            EXPECT_EQ(std::get<AgentNotification>(messages[0]).params.get_ref<std::string const&>().size(),
                      agent_line_limit - head.size() - 2);
            EXPECT_EQ(err, "");
        }
        if (c.at_end) {
            EXPECT_TRUE(std::holds_alternative<AgentEnded>(messages[1]));
        } else {
            ASSERT_TRUE(std::holds_alternative<AgentNotification>(messages[1]));
            EXPECT_EQ(std::get<AgentNotification>(messages[1]).method, "after");
        }
    }
}

// A line that passes the limit is reported when it does, not when (or whether) its line feed comes:
// an agent that writes without end still has its error entry, and the rest of the line is dropped
// without a second report.
TEST_F(Connection, ALinePastTheLimitIsReportedBeforeItEnds) {
    auto connection = start();
    std::string const head = R"({"jsonrpc":"2.0","method":"big","params":")";
    ::testing::internal::CaptureStderr();
    // No line feed is sent yet, so a reader that measured only finished lines would report nothing
    // at this point.
    peer.send(head + std::string(agent_line_limit + 100000, 'y'));
    // The result is kept and asserted only after the capture of stderr has been closed; an assert
    // here would leave the test with the capture still running.
    bool const reported = delivered.wait_for_count(1);
    peer.send(std::string(100000, 'y') + "\"}\n{\"jsonrpc\":\"2.0\",\"method\":\"after\"}\n");
    bool const after = delivered.wait_for_count(2);
    auto const err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported) << "no report while the line has not ended";
    ASSERT_TRUE(after);
    auto const messages = delivered.messages();
    // A second report for the remaining 100,000 bytes would make this 3, or push "after" out of
    // second place.
    ASSERT_EQ(messages.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<AgentLineSkipped>(messages[0]));
    EXPECT_GT(std::get<AgentLineSkipped>(messages[0]).bytes, agent_line_limit);
    ASSERT_TRUE(std::holds_alternative<AgentNotification>(messages[1]));
    EXPECT_EQ(std::get<AgentNotification>(messages[1]).method, "after");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// While the owner holds more than its gate allows, the agent's output stays in the pipe; it is read
// once the owner gives back what it applied.
TEST_F(Connection, AFullGateHoldsTheOutputInThePipeUntilItDrains) {
    auto gate = std::make_shared<DeliveryGate>(0, 0);  // full with anything taken
    std::mutex mutex;
    std::vector<std::shared_ptr<DeliveryHold>> holds;
    ConnectionSetup setup;
    setup.streams = peer.streams();
    // The streams are moved into the connection, so a duplicate descriptor is made first. It
    // refers to the same open stream, so it can count the unread bytes without taking any.
    platform::UniqueFd watch(::fcntl(setup.streams.output.get(), F_DUPFD_CLOEXEC, 0));
    auto sink = delivered.sink();
    setup.deliver = [&, sink](AgentBatch&& batch) {
        {
            std::lock_guard lock(mutex);
            // The hold is taken before the batch is moved into the sink, because its size is read
            // from the batch, and because the test wakes on the sink and then expects the gate to
            // be full.
            holds.push_back(std::make_shared<DeliveryHold>(gate, batch.bytes(), batch.count()));
        }
        sink(std::move(batch));
    };
    setup.gate = gate;
    auto connection = AcpConnection::start(std::move(setup)).value();
    // Gives the number of bytes waiting unread, or -1 when the call fails; -1 equals neither 0 nor
    // the length of the line, so a failure cannot pass the check below.
    auto unread = [&] {
        int count = 0;
        return ::ioctl(watch.get(), FIONREAD, &count) == 0 ? count : -1;
    };
    peer.send("{\"jsonrpc\":\"2.0\",\"method\":\"first\"}\n");
    ASSERT_TRUE(delivered.wait_for_count(1));
    EXPECT_TRUE(gate->full());
    std::string const second = "{\"jsonrpc\":\"2.0\",\"method\":\"second\"}\n";
    peer.send(second);
    // An ungated reader takes the line within this wait; the gated one leaves it where it is.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (unread() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The count equals the full length, so not even a part of the second line was read while the
    // gate was full.
    EXPECT_EQ(unread(), static_cast<int>(second.size()));
    EXPECT_EQ(delivered.count(), 1u);
    {
        std::lock_guard lock(mutex);
        // Dropping the holds gives back what they took from the gate. Nothing else is sent after
        // this, so the second line can arrive only because the reader resumed by itself.
        holds.clear();
    }
    ASSERT_TRUE(delivered.wait_for_count(2));
    EXPECT_EQ(std::get<AgentNotification>(delivered.messages()[1]).method, "second");
}

TEST_F(Connection, RegisteredSinksDiscardOrRecordFailures) {
    auto connection = start();
    auto slot = std::make_shared<ReplyErrorSlot>();
    connection->send_request("a", nullptr, discard_reply());
    connection->send_request("b", nullptr, record_reply_error(slot));
    connection->send_request("c", nullptr, record_reply_error(slot));
    // The marker is the last request and its reply comes last. Replies are handled in order, so
    // when it wakes, the three sinks before it have run.
    auto marker = connection->request("d", nullptr);
    peer.send(R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"dropped"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"first"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":3,"error":{"code":"text","message":"second"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":4,"result":null})"
              "\n");
    ASSERT_TRUE(wait_reply(marker));
    std::lock_guard lock(slot->mutex);
    // Both recording sinks share one slot and the later failure overwrites the earlier: after id 2
    // it holds -32000 and "first", after id 3 it holds 0 and "second".
    EXPECT_TRUE(slot->failed);
    EXPECT_EQ(slot->code, 0);  // a code that is text reads 0; the message is still kept
    EXPECT_EQ(slot->message, "second");
}

}  // namespace
}  // namespace corvane::acp
