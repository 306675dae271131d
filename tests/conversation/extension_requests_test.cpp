// The program's own requests to an agent and a session's MCP servers, against an agent played by
// the test over a socket pair.
#include <gtest/gtest.h>

#include "conversation/extension_requests.hpp"
#include "conversation/mcp_servers.hpp"
#include "peer_session.hpp"
#include "supervisor/runner/turn_control.hpp"

namespace corvane {
namespace {

using namespace conversation_testing;

// Each test plays the agent by hand: the call runs on a second thread through in_background, the
// test thread reads the request it wrote and answers it, and settled collects the outcome. The
// first two tests call agent_extension_request on the connection itself; the McpServers tests go
// through the supervisor by session id. An answer from agent_extension_request has two layers: the
// outer one fails with a CommandError, the inner one holds the agent's result or the agent's
// error. Calls expected to end without an answer run directly on the test thread.
TEST(ExtensionRequests, TheAgentsAnswerIsItsResultItsErrorOrTheCallersRefusal) {
    SupervisorFixture f;
    PeerSession agent(f);
    struct Case {
        std::string name;
        std::optional<Json> result;
        std::optional<Json> error;
        std::string outcome;  // "result", "error" or the CommandError's message
    };
    // The third case is a matter of number type: compared as plain numbers, -32601.0 equals
    // -32601, so the case passes only if the code must also be an integer. It then counts as an
    // ordinary error and goes back unchanged.
    std::vector<Case> const cases = {
        {"a result", Json{{"ok", true}}, std::nullopt, "result"},
        {"method not found, whatever its message", std::nullopt, Json{{"code", -32601}, {"message", "nope"}},
         "This agent cannot x."},
        {"-32601.0 is not method not found", std::nullopt, Json::parse(R"({"code": -32601.0, "message": "x"})"),
         "error"},
        {"another code", std::nullopt, Json{{"code", -32000}, {"message", "signed out"}}, "error"},
        {"the process gone", std::nullopt, Json{{"code", -32099}, {"message", "agent process exited"}}, "error"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds references to c and agent. If an ASSERT leaves early, the future's
        // destructor still waits for the call to end, at most about the 20s limit, so the
        // references stay valid.
        auto pending = in_background([&] {
            return agent_extension_request(*agent.connection, "_corvane/x", Json{{"sessionId", "agent-s1"}},
                                           "This agent cannot x.", 20s);
        });
        auto const request = agent.next("_corvane/x");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["params"], (Json{{"sessionId", "agent-s1"}}));
        // Each case sets exactly one of result and error, so each request gets one reply.
        if (c.result) agent.reply(*request, *c.result);
        if (c.error) agent.reply_error(*request, *c.error);
        auto const answer = settled(pending);
        if (c.outcome == "result") {
            ASSERT_TRUE(answer && *answer);
            EXPECT_EQ(**answer, *c.result);
        } else if (c.outcome == "error") {
            // The outer layer succeeded and the inner one failed: the agent did answer, and its
            // error object arrives untouched for the caller to judge.
            ASSERT_TRUE(answer && !*answer);
            EXPECT_EQ(answer->error(), *c.error);
        } else {
            // Only method not found fails the outer layer. The caller's own text replaces the
            // agent's, so "nope" is not seen here.
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, ErrorCode::NotImplemented);
            EXPECT_EQ(answer.error().message, c.outcome);
        }
    }
    EXPECT_TRUE(process_gone(Json{{"code", -32099}}));
    EXPECT_FALSE(process_gone(Json::parse(R"({"code": -32099.0})")));
}

TEST(ExtensionRequests, NoAnswerWithinTheLimitAndAProcessThatEndsMidRequest) {
    SupervisorFixture f;
    PeerSession agent(f);
    // Nobody replies, so the call can run on the test thread and returns once its 50ms are over.
    // The message names the method; the refusal text "x" plays no part.
    auto const late = agent_extension_request(*agent.connection, "_corvane/taskOutput", Json::object(), "x", 50ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, ErrorCode::Internal);
    EXPECT_EQ(late.error().message, "The session runner did not answer _corvane/taskOutput.");

    auto pending = in_background(
        [&] { return agent_extension_request(*agent.connection, "_corvane/x", Json::object(), "x", 20s); });
    // Reading the request first makes sure that the close falls in the middle of it. With 20s
    // allowed, the end comes from the closed connection and not from the limit, which would have
    // failed the outer layer.
    ASSERT_TRUE(agent.next("_corvane/x"));
    agent.peer->close();
    auto const ended = settled(pending);
    ASSERT_TRUE(ended && !*ended) << "the connection's own error goes back to the caller";
    EXPECT_TRUE(process_gone(ended->error()));
}

class McpServers : public ::testing::Test {
protected:
    McpServers() : agent(f) {
        agent.with_slot([](SessionSlot& slot) {
            slot.mcp_entry_name = "corvane";
            return 0;
        });
    }
    // Answers the next status request with `servers`.
    void answer_status(Json servers) {
        // A failed ASSERT here leaves only this helper, not the test that called it. The params
        // show that the program's "s1" goes out under the agent's own id, "agent-s1".
        auto const request = agent.next("_corvane/mcpStatus");
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["params"], (Json{{"sessionId", "agent-s1"}}));
        agent.reply(*request, Json{{"servers", std::move(servers)}});
    }
    // Must stay declared before agent, which is built from a reference to it and must be destroyed
    // first.
    SupervisorFixture f;
    PeerSession agent;
};

TEST_F(McpServers, TheListKeepsTheAgentsOrderWithTheOwnServerFirstAndLeavesOutWhatDoesNotRead) {
    auto pending = in_background([&] { return mcp_servers(*f.supervisor, "s1"); });
    // Five entries go in and three come out: "odd" has a status that does not read, and the tools
    // of "numeric" are a number instead of an array. The own server moves from last place to
    // first.
    answer_status(Json::parse(R"([
        {"name": "github", "status": "connected", "tools": [{"name": "a"}, {"name": "b"}]},
        {"name": "odd", "status": "unknown"},
        {"name": "numeric", "status": "connected", "tools": 3},
        {"name": "empty", "status": "failed", "error": "boom", "tools": []},
        {"name": "corvane", "status": "pending"}])"));
    auto const servers = settled(pending);
    ASSERT_TRUE(servers) << servers.error().message;
    ASSERT_EQ(servers->size(), 3u);
    EXPECT_EQ((*servers)[0].name, "corvane");
    EXPECT_TRUE((*servers)[0].corvane);
    // An entry without a tools key has no count at all, which differs from the empty array further
    // down, whose count is 0.
    EXPECT_EQ((*servers)[0].tools, std::nullopt);
    EXPECT_EQ((*servers)[1].name, "github");
    EXPECT_EQ((*servers)[1].tools, std::optional<std::uint32_t>(2));
    EXPECT_EQ((*servers)[2].name, "empty");
    EXPECT_EQ((*servers)[2].tools, std::optional<std::uint32_t>(0));
}

TEST_F(McpServers, TogglingKeepsTheOwnServerOnAndAnswersTheFreshListWhateverTheAgentSaid) {
    auto const own = mcp_toggle(*f.supervisor, "s1", "corvane", false);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().code, ErrorCode::NotFound);
    EXPECT_EQ(own.error().message, "The corvane server stays on in every session.");
    EXPECT_TRUE(agent.methods_written().empty()) << "nothing is sent for the own server";

    auto pending = in_background([&] { return mcp_toggle(*f.supervisor, "s1", "Corvane", false); });
    auto const toggle = agent.next("_corvane/mcpToggle");
    ASSERT_TRUE(toggle) << "a name that differs in case is sent";
    EXPECT_EQ((*toggle)["params"], (Json{{"enabled", false}, {"serverName", "Corvane"}, {"sessionId", "agent-s1"}}));
    // The toggle's error does not end the operation: a status request follows, and its list is the
    // answer. The two replies must therefore be given in this order.
    agent.reply_error(*toggle, Json{{"code", -32603}, {"message", "no such server"}});
    answer_status(Json::parse(R"([{"name": "github", "status": "disabled"}])"));
    auto const after = settled(pending);
    ASSERT_TRUE(after) << after.error().message;
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->front().status, McpServerState::Disabled);

    auto reconnecting = in_background([&] { return mcp_reconnect(*f.supervisor, "s1", "corvane"); });
    auto const reconnect = agent.next("_corvane/mcpReconnect");
    ASSERT_TRUE(reconnect) << "the own server can be reconnected";
    agent.reply(*reconnect, Json::object());
    answer_status(Json::array());
    EXPECT_TRUE(settled(reconnecting).value().empty());
}

TEST_F(McpServers, RefusalsOfTheAgentAndOfASessionWithoutProcess) {
    auto pending = in_background([&] { return mcp_servers(*f.supervisor, "s1"); });
    auto const request = agent.next("_corvane/mcpStatus");
    ASSERT_TRUE(request);
    agent.reply_error(*request, Json{{"code", -32601}, {"message", "unknown"}});
    auto const refused = settled(pending);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This session's agent cannot report its MCP servers.");

    pending = in_background([&] { return mcp_servers(*f.supervisor, "s1"); });
    // Any other error code becomes Internal, and the "Internal error: " prefix is cut from the
    // message, leaving "broken".
    agent.reply_error(*agent.next("_corvane/mcpStatus"), Json{{"code", 1}, {"message", "Internal error: broken"}});
    auto const failed = settled(pending);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::Internal);
    EXPECT_EQ(failed.error().message, "broken");

    pending = in_background([&] { return mcp_servers(*f.supervisor, "s1"); });
    agent.reply(*agent.next("_corvane/mcpStatus"), Json{{"other", 1}});
    EXPECT_TRUE(settled(pending).value().empty()) << "no servers array: an empty list";

    // Without its runner connection the slot has no agent to ask, so the call below is refused at
    // once and needs no background thread.
    auto taken = agent.with_slot([](SessionSlot& slot) { return take_runner_connection(slot); });
    auto const let_go = mcp_servers(*f.supervisor, "s1");
    ASSERT_FALSE(let_go);
    EXPECT_EQ(let_go.error().code, ErrorCode::NotPending);
    EXPECT_EQ(let_go.error().message, "Claude Code is not running for this session. Send it a message, then /mcp again.");
    EXPECT_EQ(mcp_servers(*f.supervisor, "nope").error().message, "No session nope on this PC");
}

}  // namespace
}  // namespace corvane
