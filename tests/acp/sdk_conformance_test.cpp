// Conformance against a peer we did not write: an agent built on the official Agent Client Protocol
// TypeScript SDK (tests/node/acp/sdk_agent.mjs), driven by our client over real pipes.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "acp_test_support.hpp"
#include "fake_agent_support.hpp"

namespace corvane::acp {
namespace {

using namespace corvane::acp::testing;

// Also the agent's working folder, so the script and its installed packages are found in one
// place.
std::filesystem::path const peers_dir = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/node/acp";

// Passes messages from the thread that delivers them to the test thread: batches are appended at
// the back under the mutex and taken one at a time from the front, so arrival order is kept.
class Inbox {
public:
    // The returned function holds a bare pointer to this Inbox, so the Inbox must outlive the
    // connection that calls it. The test declares the inbox before the connection, which is
    // therefore destroyed first.
    AgentMessageSink sink() {
        return [this](std::vector<AgentMessage>&& batch) {
            {
                std::lock_guard lock(m_mutex);
                for (auto& m : batch) m_queue.push_back(std::move(m));
            }
            // Notified after the lock's scope has closed, so the woken thread does not find the
            // mutex still held here.
            m_changed.notify_all();
        };
    }
    std::optional<AgentMessage> next() {
        std::unique_lock lock(m_mutex);
        // The condition is checked before sleeping and after each wake-up, so a message queued
        // earlier is not missed and a spurious wake-up does no harm. Nothing within the hang guard
        // gives nullopt, which the test reports as a failure.
        if (!m_changed.wait_for(lock, hang_guard, [&] { return !m_queue.empty(); })) return std::nullopt;
        auto m = std::move(m_queue.front());
        m_queue.pop_front();
        return m;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<AgentMessage> m_queue;
};

TEST(SdkConformance, AWholeTurnWithTheOfficialSdkAgent) {
    auto node = find_node();
    if (!node) GTEST_SKIP() << "Node.js is not installed: the SDK conformance test cannot run (scripts/setup installs it)";
    // A machine without the installed package skips the test instead of failing it.
    if (!std::filesystem::exists(peers_dir / "node_modules/@agentclientprotocol/sdk"))
        GTEST_SKIP() << "the pinned @agentclientprotocol/sdk is not installed in " << peers_dir.string()
                     << " (run scripts/setup, which runs npm ci there)";

    TempDir dir;
    auto log = dir.path() / "adapter.log";
    platform::SpawnRequest request{.program = *node, .args = {(peers_dir / "sdk_agent.mjs").string()},
                                   .working_folder = peers_dir.string(),
                                   .environment = platform::current_environment()};
    auto started = AgentProcess::spawn(std::move(request));
    ASSERT_TRUE(started) << started.error().message();
    Inbox inbox;
    auto connection = AcpConnection::start({.streams = std::move(started->streams), .process = started->process,
                                            .deliver = inbox.sink(), .hook = {}, .log_path = log}).value();

    auto init = connection->request(
        "initialize", Json{{"protocolVersion", 1},
                           {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}}},
                           {"clientInfo", {{"name", "corvane"}, {"version", "0.1.0"}}}});
    auto init_reply = wait_reply(init);
    // The reply has two layers: an empty optional means no reply came, and a filled one holds
    // either a result or an error. The message reads error() only when a reply exists, and it is
    // evaluated only if the check failed, so the error is then present.
    ASSERT_TRUE(init_reply && init_reply->has_value()) << (init_reply ? init_reply->error().value().dump() : "none");
    EXPECT_EQ((*init_reply)->at("protocolVersion"), 1);
    EXPECT_EQ((*init_reply)->at("agentInfo").at("name"), "sdk-test-agent");

    auto created = connection->request("session/new", Json{{"cwd", dir.path().string()}, {"mcpServers", Json::array()}});
    auto created_reply = wait_reply(created);
    ASSERT_TRUE(created_reply && created_reply->has_value());
    std::string session_id = (*created_reply)->at("sessionId");

    // The reply is not awaited yet: the agent asks for permission during the turn, and its last
    // text names the chosen option, so the loop below must answer first.
    auto turn = connection->request(
        "session/prompt", Json{{"sessionId", session_id}, {"prompt", {{{"type", "text"}, {"text", "hello"}}}}});

    std::string said;
    std::vector<std::string> kinds;
    Json input_order;
    for (;;) {
        auto message = inbox.next();
        ASSERT_TRUE(message) << "the SDK agent went quiet";
        ASSERT_FALSE(std::holds_alternative<AgentEnded>(*message)) << "the SDK agent ended mid-turn";
        if (auto* ask = std::get_if<AgentRequest>(&*message)) {
            ASSERT_EQ(ask->method, "session/request_permission");
            EXPECT_EQ(ask->params.at("sessionId"), session_id);
            EXPECT_EQ(ask->params.at("options").at(0).at("optionId"), "allow-once");
            // The agent's own request id goes back unchanged, since JSON-RPC pairs an answer with
            // its request by id.
            ASSERT_TRUE(connection->respond(ask->id, Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow-once"}}}}));
            continue;
        }
        auto& note = std::get<AgentNotification>(*message);
        ASSERT_EQ(note.method, "session/update");
        auto const& update = note.params.at("update");
        kinds.push_back(update.at("sessionUpdate"));
        if (update.at("sessionUpdate") == "agent_message_chunk") said += update.at("content").at("text");
        // A missing order becomes null here, so it shows up as a failed comparison below and not
        // as an exception inside the loop.
        if (update.at("sessionUpdate") == "tool_call") input_order = update.value("_corvaneInputOrder", Json());
        if (said.ends_with("permission: allow-once")) break;
    }
    // Chunks are joined without a separator, which is why "hello" runs straight into "permission".
    EXPECT_EQ(said, "You said: hellopermission: allow-once");
    EXPECT_EQ(kinds, (std::vector<std::string>{"agent_message_chunk", "agent_message_chunk", "tool_call",
                                               "tool_call_update", "agent_message_chunk"}));
    // The input's members in the order the SDK wrote them, with their shapes.
    EXPECT_EQ(input_order, Json::parse(R"([["path",null],["content",null],["options",{"items":[[["mode",null]]]}]])"));

    auto turn_reply = wait_reply(turn);
    ASSERT_TRUE(turn_reply && turn_reply->has_value());
    EXPECT_EQ((*turn_reply)->at("stopReason"), "end_turn");

    // The SDK's own error answers come back as errors.
    auto unknown = connection->request("_corvane/unknownMethod", Json::object());
    auto unknown_reply = wait_reply(unknown);
    ASSERT_TRUE(unknown_reply && !unknown_reply->has_value());
    EXPECT_EQ(unknown_reply->error().code(), -32601);

    // The group id is taken first because the process is reached through the connection, which the
    // next line lets go.
    pid_t group = connection->process()->group();
    connection.reset();
    EXPECT_TRUE(live_processes_after_stop(group).empty());
    // Read once the group has been waited for. Finding the session's folder in the text shows both
    // that cwd reached the agent and that its output reached the log.
    EXPECT_NE(read_file(log).find("session/new in " + dir.path().string()), std::string::npos);
}

}  // namespace
}  // namespace corvane::acp
