// The turn-control operations against a real agent that runs offline: the pinned opencode-ai.
#include <gtest/gtest.h>

#include "../supervisor/supervisor_test_support.hpp"
#include "conversation/interrupts.hpp"
#include "conversation/mcp_servers.hpp"
#include "conversation/rewinds.hpp"
#include "platform/process/spawn.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/open_conversation.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using acp::Json;

// Starts the installed opencode program with a throwaway home, performs the opening exchanges over
// its connection, and then attaches that connection by hand to a recorded session. The server
// list, a file rewind and an interrupt are asked of that session one after the other, with no turn
// begun. The opening has to come first, because the slot needs the session id that the agent hands
// out.
TEST(RealOpencode, TurnControlOnAnIdleSessionAnswersWithoutHanging) {
    std::filesystem::path const bin = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/node/opencode/node_modules/.bin";
    // Without the node packages the test is skipped, not failed. The two parent_path calls climb
    // from node_modules/.bin to the folder that holds node_modules.
    if (!std::filesystem::exists(bin / "opencode"))
        GTEST_SKIP() << "the pinned opencode-ai is not installed in " << bin.parent_path().parent_path().string()
                     << " (run scripts/setup, which runs npm ci there)";
    testing_support::SupervisorFixture f;
    auto const home = f.data.path() / "home";
    std::filesystem::create_directories(home);
    std::string path = "/usr/bin:/bin";
    for (auto const& [name, value] : platform::current_environment())
        if (name == "PATH") path = value;
    // The agent's own bin folder goes in front of the inherited PATH, and HOME points into the
    // test's data folder, so settings in the real home are not found through it.
    auto spawned = launch_agent(f.supervisor->store().root(),
                                AgentLaunch{.program = (bin / "opencode").string(),
                                            .args = {"acp"},
                                            .folder = f.data.path(),
                                            .environment = {{"PATH", bin.string() + ":" + path}, {"HOME", home.string()}}});
    ASSERT_TRUE(spawned) << spawned.error().message;
    ASSERT_TRUE(initialize_runner(*f.supervisor, AgentId::Opencode, *spawned->connection, 120s));
    auto const opened = runner_request_error(
        "session/new", wait_runner_answer(spawned->connection->request(
                                              "session/new", Json{{"cwd", f.data.path().string()}, {"mcpServers", Json::array()}}),
                                          120s));
    ASSERT_TRUE(opened) << opened.error().message;

    auto record = testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z");
    record.agent = AgentId::Opencode;
    f.add(record);
    {
        // The state is locked for this block alone and released before the calls below start.
        auto state = f.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s1");
        slot.runner = spawned->connection;
        slot.acp_id = opened->value("sessionId", "");
    }
    // Whatever it answers about its MCP servers reads as a list or a refusal.
    auto const servers = mcp_servers(*f.supervisor, "s1");
    if (!servers) {
        EXPECT_FALSE(servers.error().message.empty());
    }
    auto const files = rewind_files(*f.supervisor, "s1", "u1");
    // No entry u1 was added here, and the refusal still speaks of the agent, not of a missing
    // message.
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message, "OpenCode cannot go back to an earlier message.");
    // No turn was begun, so there is nothing to interrupt and the answer is false.
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, false), false);
    spawned->connection->kill();
}

}  // namespace
}  // namespace corvane
