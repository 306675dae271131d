// The project check of the service's MCP server: Claude Code's configuration for the project's
// folders, read as it is, and the agent's check started and read back. Claude Code is the fake
// agent; time is a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "readiness_support.hpp"
#include "json/json.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/person_files.hpp"
#include "mcp/project_corvane.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::count_lines;
using testing_support::eventually;
using testing_support::ReadinessFixture;
using testing_support::write_script;
using testing_support::write_text;
using Json = nlohmann::json;

std::optional<std::string> answer_text(std::optional<NotReady> const& reason) {
    if (!reason) return std::nullopt;
    return *json::to_text(*reason);
}

// A project "p1" whose workspace folder holds two repositories; Claude Code reports the server as
// needing a sign-in.
struct ProjectFixture : ReadinessFixture {
    std::filesystem::path folder = data.path() / "shop";
    std::filesystem::path log = data.path() / "agent.log";

    ProjectFixture() {
        write_script(bin / "claude", "echo '2.1.400 (Claude Code)'\n");
        fake_agent_program("claude-agent-acp",
                           std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                               R"({"on": "session/new", "result": {"sessionId": "probe-1"}})" + "\n" +
                               R"({"on": "_corvane/mcpStatus", "result": {"servers": [{"name": "corvane", "status": "needs-auth"}]}})" +
                               "\n",
                           log);
        auto state = supervisor->lock();
        state->agents.remote_control = false;
        state->workspaces.push_back(WorkspaceRecord{
            .project_id = "p1",
            .folder = folder,
            .repositories = {RepositoryRecord{.id = "r1", .name = "web", .path = folder / "web"},
                             RepositoryRecord{.id = "r2", .name = "api", .path = folder / "api"}},
        });
    }

    // The server, in the project configuration of the last repository only.
    void configure() {
        write_text(folder / "api" / ".mcp.json",
                   Json{{"mcpServers", {{"corvane", {{"type", "http"}, {"url", "https://corvane.test/mcp"}}}}}}.dump());
    }

    std::optional<std::string> ask(AgentId agent = AgentId::ClaudeCode) {
        return answer_text(project_corvane_status(*supervisor, "p1", agent, "main"));
    }

    bool settled() {
        return eventually([&] { return supervisor->lock()->corvane_checks_running.idle(); });
    }
};

TEST(ProjectCorvane, OnlyClaudeCodeIsAskedAndAMissingEntryIsToldAtOnce) {
    for (AgentId const agent : {AgentId::Codex, AgentId::Opencode, AgentId::Copilot, AgentId::Kiro}) {
        ProjectFixture f;
        EXPECT_EQ(f.ask(agent), std::nullopt) << adapter_for(agent).display_name();
    }
    ProjectFixture f;
    EXPECT_EQ(f.ask(), R"({"reason":"corvane-missing","url":"https://corvane.test/mcp","server":"corvane"})");
    EXPECT_TRUE(f.supervisor->lock()->corvane_checks_running.idle()) << "no check";
    EXPECT_EQ(project_corvane_status(*f.supervisor, "unknown", AgentId::ClaudeCode, "main"),
              (NotReady{NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"}}));
    EXPECT_EQ(entry_url_and_name(Json{{"url", 3}}), (std::pair<std::string, std::string>{"", "corvane"}));
}

TEST(ProjectCorvane, AClaudeJsonTooLargeToReadIsNotTakenForOneWithoutTheServer) {
    ProjectFixture f;
    auto const claude_json = f.home / ".claude.json";
    write_text(claude_json, "{}");
    std::filesystem::resize_file(claude_json, person_file_limit + 1);
    ::testing::internal::CaptureStderr();
    auto const first = f.ask();
    auto const second = f.ask();
    ASSERT_TRUE(f.settled());
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, std::nullopt) << "not known: nothing to offer";
    // The check the first ask started may have answered by now; it never says "missing".
    EXPECT_EQ(second.value_or("").find("corvane-missing"), std::string::npos) << second.value_or("");
    std::size_t lines = 0;
    for (std::size_t at = log.find(claude_json.string()); at != std::string::npos;
         at = log.find(claude_json.string(), at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << "one line for the file: " << log;
    // Once it reads again, a configuration without the server is told as such.
    write_text(claude_json, "{}");
    EXPECT_EQ(f.ask(), R"({"reason":"corvane-missing","url":"https://corvane.test/mcp","server":"corvane"})");
}

TEST(ProjectCorvane, AConfiguredProjectIsCheckedAndASignedOutAnswerToldUntilItIsStale) {
    ProjectFixture f;
    f.configure();
    f.clock.advance(1h);
    EXPECT_EQ(f.ask(), std::nullopt) << "not known yet; the third folder holds the entry";
    ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"initialize\"") == 1; }));
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(f.ask(), R"({"reason":"corvane-signed-out","server":"corvane"})");
    f.clock.advance(9s);
    EXPECT_EQ(f.ask(), R"({"reason":"corvane-signed-out","server":"corvane"})");
    ASSERT_TRUE(f.settled());
    EXPECT_EQ(count_lines(f.log, "\"initialize\""), 1u) << "a signed-out answer is fresh for 10 s";
    f.clock.advance(1s);
    (void)f.ask();
    ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"initialize\"") == 2; }));
    ASSERT_TRUE(f.settled());
}

TEST(ProjectCorvane, OtherRecordedAnswersAskNothingOfThePage) {
    CorvaneCheck const answers[] = {
        CorvaneCheck::NotReady{NotReady::CorvaneOff{"corvane"}},
        CorvaneCheck::NotReady{NotReady::CorvaneUnreachable{"https://corvane.test/mcp"}},
        CorvaneCheck::Connected{},
    };
    for (auto const& answer : answers) {
        ProjectFixture f;
        f.configure();
        auto const entry = corvane_server_entry(*f.supervisor, AgentId::ClaudeCode,
                                                {f.folder, f.folder / "web", f.folder / "api"}, std::nullopt)
                               .first;
        f.supervisor->lock()->corvane_checks[{AgentId::ClaudeCode, corvane_entry_text(entry)}] = {answer, f.clock.now()};
        EXPECT_EQ(f.ask(), std::nullopt);
        EXPECT_TRUE(f.supervisor->lock()->corvane_checks_running.idle()) << "fresh: no check";
    }
}

}  // namespace
}  // namespace corvane
