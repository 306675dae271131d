// The adapter programs found beside the program file answer "initialize": fake ones that run the
// scripted fake agent, and, when scripts/setup installed them, the real npm packages through the
// launchers the build puts beside the built program.

#include <gtest/gtest.h>

#include "acp/agent_process.hpp"
#include "acp/connection.hpp"
#include "agents/adapter_programs.hpp"
#include "agents_test_support.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Json = nlohmann::json;

constexpr auto answer_limit = std::chrono::seconds(60);

// Starts the program with no arguments and the environment, and sends "initialize".
std::optional<acp::RpcReply> initialize(fs::path const& program, Environment environment) {
    platform::SpawnRequest request;
    request.program = program.string();
    request.environment = std::move(environment);
    auto started = acp::AgentProcess::spawn(std::move(request));
    if (!started) {
        ADD_FAILURE() << "spawn failed: " << started.error().message();
        return std::nullopt;
    }
    acp::ConnectionSetup setup;
    setup.streams = std::move(started->streams);
    setup.process = started->process;
    setup.deliver = [](std::vector<acp::AgentMessage>&&) {};
    auto connection = acp::AcpConnection::start(std::move(setup));
    auto reply = connection->request(
        "initialize", Json{{"clientCapabilities", Json::object()},
                           {"clientInfo", {{"name", "corvane-test"}, {"version", "0.1.0"}}},
                           {"protocolVersion", 1}});
    auto answer = reply.wait_for(answer_limit);
    started->process->kill();
    return answer;
}

TEST(AdapterProgramRun, FakeAdapterProgramsBesideTheProgramAnswerInitialize) {
    TempFolder folder;
    fs::path const script = folder.write(
        "agent.jsonl",
        R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}})"
        "\n");
    for (std::string_view const name : {"claude-agent-acp", "codex-acp"}) {
        fs::path const log = folder.path() / (std::string(name) + ".log");
        folder.write(fs::path("app") / name,
                     "#!/bin/sh\nexec " + shell_quoted(FAKE_AGENT_PATH) + " " + shell_quoted(script.native()) + " " +
                         shell_quoted(log.native()) + "\n",
                     fs::perms(0755));
    }
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        auto const program = adapter_program(agent, folder.path() / "app");
        ASSERT_TRUE(program && *program);
        auto const answer = initialize(**program, platform::current_environment());
        ASSERT_TRUE(answer && answer->has_value()) << program->value();
        EXPECT_EQ((**answer)["protocolVersion"], 1);
        EXPECT_TRUE((**answer)["agentCapabilities"].is_object());
    }
}

TEST(AdapterProgramRun, RealAdapterProgramsAnswerInitialize) {
    fs::path const app = fs::path(CORVANE_BINARY_DIR) / "src" / "app";
    Environment const own = platform::current_environment();
    if (!find_executable(own, "node"))
        GTEST_SKIP() << "node is not installed: run scripts/setup to install Node.js and the adapter programs";
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        auto const program = adapter_program(agent, app);
        if (!program || !*program || !is_runnable_file(**program))
            GTEST_SKIP() << "no adapter program beside " << app.string()
                         << ": run scripts/setup (it installs adapters/node_modules), then configure and build";
    }
    TempFolder home;  // they must not reach the person's own configuration or any service
    Environment environment{{"HOME", home.path().string()}};
    if (auto const path = environment_value(own, "PATH")) environment.emplace_back("PATH", std::string(*path));
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        fs::path const program = **adapter_program(agent, app);
        auto const answer = initialize(program, environment);
        ASSERT_TRUE(answer) << program << " did not answer initialize";
        ASSERT_TRUE(answer->has_value()) << program << ": " << answer->error().value().dump();
        EXPECT_TRUE((**answer).contains("protocolVersion")) << (**answer).dump();
        EXPECT_TRUE((**answer).contains("agentCapabilities")) << (**answer).dump();
    }
}

}  // namespace
}  // namespace corvane
