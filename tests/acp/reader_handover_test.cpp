// The reader's hand-over: lines travel as text and are read by whoever uses them, with the same
// order and deliveries as when every line was read on the reader; and the reader itself allocates
// at most once per routed update.
#include "acp/tool_calls.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent_line.hpp"
#include "acp/connection.hpp"
#include "acp_test_support.hpp"

// Allocations so far on the calling thread (counting_allocator.cpp replaces the program's).
std::size_t thread_allocations();

namespace corvane::acp {
namespace {

using namespace corvane::acp::testing;

// What the reader delivered when it read every line itself: each line read whole, replies to
// their waiters, requests to the hook, the rest delivered in order.
struct Expected {
    std::vector<AgentMessage> delivered;
    std::vector<std::string> hooked;
    std::vector<Json> reply_ids;
};

Expected read_every_line(std::vector<std::string> const& lines, bool hooked) {
    Expected out;
    ToolCallTable tool_calls;  // the reader notes each tool call's input order as it reads
    for (auto line : lines) {
        if (!is_valid_utf8(line)) break;  // the output ends there
        std::string_view text = line;
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (is_blank_line(text)) continue;
        auto message = read_agent_line(text);
        if (!message) continue;
        if (!message->method) {
            if (message->id) out.reply_ids.push_back(*message->id);
            continue;
        }
        Json params = message->params ? *message->params : Json(nullptr);
        if (!message->id) {
            if (*message->method == "session/update") note_tool_call_update(tool_calls, text, params);
            out.delivered.emplace_back(AgentNotification{*message->method, params});
            continue;
        }
        if (hooked) {
            out.hooked.push_back(*message->method);
            if (*message->method != "session/request_permission") continue;  // answered by the hook
        }
        out.delivered.emplace_back(AgentRequest{*message->method, *message->id, params});
    }
    return out;
}

std::string describe(AgentMessage const& message) {
    if (auto const* note = std::get_if<AgentNotification>(&message)) return "note " + note->method + " " + note->params.dump();
    if (auto const* ask = std::get_if<AgentRequest>(&message))
        return "request " + ask->method + " " + ask->id.dump() + " " + ask->params.dump();
    return "ended";
}

std::vector<std::string> describe_all(std::vector<AgentMessage> const& messages) {
    std::vector<std::string> out;
    for (auto const& message : messages) out.push_back(describe(message));
    return out;
}

// One line of each kind the reader meets, in an order that mixes them.
std::vector<std::string> const table = {
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a\nb"}}}})" "\n",
    R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s"}})" "\n",                      // reply
    R"({"jsonrpc":"2.0","method":"_corvane/login/read","id":7,"params":{"name":"n"}})" "\n",  // hooked request
    R"({"jsonrpc":"2.0","method":"session/request_permission","id":"r-1","params":{"x":1,"x":2}})" "\n",
    R"({"method":"note","id":null})" "\n",                                              // a null id is no id
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","toolCallId":"t1","rawInput":{"b":1,"a":2}}}})" "\n",
    R"({"method":"session\/update","params":{"n":2}})" "\r\n",                           // CRLF, an escaped name
    "{not json}\n",                                                                      // malformed
    R"({"method":"x","params":[1e400]})" "\n",                                           // out of range
    "[1,2]\n",
    "   \n",                                                                             // blank
    "\r\n",
    R"({"method":5,"id":2,"result":3})" "\n",                                            // a reply after all
    R"({"method":"m","method":7})" "\n",                                                 // the last member counts
    R"({"id":3,"method":"fs/read_text_file"})" "\n",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"n":3}})" "\n",
    // a member after the update that makes it a request: the hook sees it
    R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"x"}}},"id":9})" "\n",
    "{\"method\":\"session/update\",\"params\":{\"update\":{\"content\":{\"text\":\"caf\xC3\xA9 \xE2\x9C\x93\"}}}}\n",  // UTF-8 beyond ASCII
    R"({"method":"session/update","params":{"update":{"toolCallId":"t2","rawInput":{"z":1}},"update":{"x":1}}})" "\n",  // the last update counts
    "{\"method\":\"bad\",\"params\":\"\xff\"}\n",                                        // invalid UTF-8: the end
    R"({"method":"after the end"})" "\n",
};

struct Run {
    std::vector<AgentMessage> delivered;
    std::vector<std::string> hooked;
    std::vector<Json> replies;
};

// Plays the table to a connection with two requests waiting, sending the lines `together` in one
// write or one write each.
Run play(bool hooked, bool together) {
    SocketPeer peer;
    Delivered delivered;
    Run run;
    ConnectionSetup setup;
    setup.streams = peer.streams();
    setup.deliver = delivered.sink();
    if (hooked) {
        setup.hook = [&run](std::string_view method, Json&) {
            run.hooked.emplace_back(method);
            return method == "session/request_permission" ? HookAnswer::pass() : HookAnswer::answer(nullptr);
        };
    }
    auto connection = AcpConnection::start(std::move(setup)).value();
    auto first = connection->request("a", nullptr);
    auto second = connection->request("b", nullptr);
    std::string all;
    for (auto const& line : table) {
        if (together) all += line;
        else peer.send(line);
    }
    if (together) peer.send(all);
    EXPECT_TRUE(delivered.wait_ended());
    for (auto* receiver : {&first, &second}) {
        auto reply = wait_reply(*receiver);
        if (reply && reply->has_value()) run.replies.push_back(**reply);
    }
    run.delivered = delivered.messages();
    return run;
}

TEST(ReaderHandOver, GivesTheSameOrderAndDeliveriesAsReadingEveryLine) {
    for (bool const hooked : {false, true}) {
        auto expected = read_every_line(table, hooked);
        expected.delivered.emplace_back(AgentEnded{});
        for (bool const together : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "hooked " << hooked << ", together " << together);
            auto run = play(hooked, together);
            EXPECT_EQ(describe_all(run.delivered), describe_all(expected.delivered));
            EXPECT_EQ(run.hooked, expected.hooked);
            EXPECT_EQ(expected.reply_ids, (std::vector<Json>{1, 2}));
            EXPECT_EQ(run.replies, (std::vector<Json>{Json{{"sessionId", "s"}}, Json(3)}));
        }
    }
    // The tool call's input order was attached on the way, as before.
    auto run = play(false, true);
    auto call = std::find_if(run.delivered.begin(), run.delivered.end(), [](AgentMessage const& message) {
        auto const* note = std::get_if<AgentNotification>(&message);
        return note && note->params.contains("update") && note->params["update"].contains("toolCallId");
    });
    ASSERT_NE(call, run.delivered.end());
    EXPECT_EQ(std::get<AgentNotification>(*call).params["update"]["_corvaneInputOrder"],
              Json::parse(R"([["b",null],["a",null]])"));
}

TEST(ReaderHandOver, BatchesOfTextAreReadOnTheThreadThatAsks) {
    SocketPeer peer;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AgentBatch> batches;
    bool ended = false;
    ConnectionSetup setup;
    setup.streams = peer.streams();
    setup.deliver = [&](AgentBatch&& batch) {
        std::lock_guard lock(mutex);
        batches.push_back(std::move(batch));
        ended = !batches.back().holds_lines() && batches.back().holds_read();
        changed.notify_all();
    };
    auto connection = AcpConnection::start(std::move(setup)).value();
    peer.send(R"({"method":"session/update","params":{"n":1}})" "\n" R"({"method":"session/update","params":{"n":2}})" "\n");
    peer.close();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, hang_guard, [&] { return ended; }));
    std::vector<std::string> messages;
    for (auto& batch : batches)
        for (auto const& message : std::move(batch).messages()) messages.push_back(describe(message));
    EXPECT_EQ(messages, (std::vector<std::string>{R"(note session/update {"n":1})", R"(note session/update {"n":2})",
                                                  "ended"}));
}

TEST(ReaderHandOver, TheReaderAllocatesAtMostOncePerRoutedUpdate) {
    constexpr std::size_t updates = 3000;
    std::string line =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"some words of the answer,\n with an escape"}}}})"
        "\n";
    std::string all;
    for (std::size_t i = 0; i < updates; ++i) all += line;

    SocketPeer peer;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<AgentBatch> batches;
    std::size_t sink_allocations = 0;  // the sink's own, on the reader thread
    std::optional<std::size_t> reader_allocations;
    ConnectionSetup setup;
    setup.streams = peer.streams();
    batches.reserve(updates + 16);
    setup.deliver = [&](AgentBatch&& batch) {
        std::size_t const before = thread_allocations();
        std::lock_guard lock(mutex);
        bool const last = !batch.holds_lines();
        batches.push_back(std::move(batch));
        sink_allocations += thread_allocations() - before;
        if (last) reader_allocations = thread_allocations() - sink_allocations;
        changed.notify_all();
    };
    auto connection = AcpConnection::start(std::move(setup)).value();
    peer.send(all);
    peer.close();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, hang_guard, [&] { return reader_allocations.has_value(); }));
    std::size_t routed = 0;
    for (auto& batch : batches) routed += std::move(batch).messages().size();
    EXPECT_EQ(routed, updates + 1);  // and AgentEnded
    EXPECT_LE(*reader_allocations, updates) << *reader_allocations << " allocations on the reader thread";
    std::printf("reader thread allocations: %zu for %zu updates\n", *reader_allocations, updates);
}

}  // namespace
}  // namespace corvane::acp
