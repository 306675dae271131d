// `sessions_runner` through the dispatcher: the answer's exact JSON for a known supervisor state.
#include <gtest/gtest.h>

#include <future>

#include "../agents/remote_claude_code.hpp"
#include "../supervisor/supervisor_test_support.hpp"
#include "page_calls.hpp"
#include "shell/commands/readiness_commands.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "util/runtime.hpp"
#include "util/version.hpp"

namespace corvane::shell {
namespace {


// A finished check of an installed agent. The caller adds the failure fields where a test needs
// them.
AgentStatus ready_status(AgentId agent, std::string name, std::string version) {
    AgentStatus status;
    status.id = agent;
    status.name = std::move(name);
    status.ready = true;
    status.version = std::move(version);
    // Assigns an empty set of choices explicitly, and the answer shows it as a null choices key.
    // Agents that are not ready have no such key.
    status.choices = std::optional<RunnerChoices>{};
    return status;
}

TEST(ReadinessCommands, SessionsRunnerAnswersTheStateAsTheWindowSeesIt) {
    testing_support::TempFolder bin;
    // PATH holds nothing but an empty folder, so programs installed on the machine cannot change
    // the answer.
    testing_support::SupervisorFixture fixture(Environment{{"PATH", bin.path().string()}, {"HOME", bin.path().string()}});
    auto& supervisor = *fixture.supervisor;
    {
        auto state = supervisor.lock();
        // The answer lists the agents in this order. OpenCode gets no entry in the table below,
        // which is why it is answered as checking.
        state->agents.list = std::vector<AgentId>{AgentId::ClaudeCode, AgentId::Codex, AgentId::Kiro, AgentId::Opencode};
        state->agents.default_agent = AgentId::Kiro;
        state->agents.chosen[AgentId::Codex] = ChosenChoices{"gpt-5", "auto"};
        // Switched on here, yet the first answers carry no remoteControl key: it appears once the
        // agent itself supports it.
        state->agents.remote_control = true;
        // The time comes from the fixture's clock, the one the supervisor runs on, so the checks
        // count as just made and are not stale.
        auto const now = fixture.clock.now();
        // Claude Code as root outside a sandbox, refusing the models-and-modes probe in its own words.
        AgentStatus claude = ready_status(AgentId::ClaudeCode, "Claude Code", "2.1.400");
        claude.choices_failed = true;
        claude.choices_error = "--dangerously-skip-permissions cannot be used with root/sudo privileges";
        state->agent_table[AgentId::ClaudeCode] = {now, std::move(claude)};
        state->agent_table[AgentId::Codex] = {now, ready_status(AgentId::Codex, "Codex", "0.160.0")};
        state->agent_table[AgentId::Kiro] = {now, new_agent_check(AgentId::Kiro, "Kiro", std::nullopt, NotReady::Missing{})};
        // The main window gets no account, which makes the two windows differ in what they may
        // install.
        state->window_accounts["window-2"] = WindowAccount{.id = "u2", .email = "bo@example.com"};
    }
    Runtime runtime;
    Dispatcher dispatcher{runtime};
    register_readiness_commands(dispatcher, fixture.supervisor);
    testing_support::PageCalls page({"main", "window-2"});
    page.bridge.set_handler(&dispatcher);

    // The part before installable, which is compared in full for the main window. Claude Code has
    // the chrome key and the two failure keys, and the other agents leave them out.
    std::string const agents =
        R"({"agents":[)"
        R"({"id":"claude-code","name":"Claude Code","ready":true,"version":"2.1.400","choices":null,"chosen":null,"chrome":true,"mcp":true,)"
        R"("choicesFailed":true,"choicesError":"--dangerously-skip-permissions cannot be used with root/sudo privileges"},)"
        R"({"id":"codex","name":"Codex","ready":true,"version":"0.160.0","choices":null,"chosen":{"model":"gpt-5","mode":"auto"},"mcp":false},)"
        R"({"id":"kiro","name":"Kiro","ready":false,"version":null,"reason":"missing","chosen":null,"mcp":false},)"
        // Not checked yet: a placeholder while its first check runs.
        R"({"id":"opencode","name":"OpenCode","ready":false,"version":null,"reason":"checking","chosen":null,"mcp":false}],)"
        R"("defaultAgent":"kiro","github":"checking","git":"checking","limits":{"windows":[]},)";
    auto const main = page.call("sessions_runner", "{}", "main");
    EXPECT_EQ(main.outcome, platform::Reply::Outcome::Resolved);
    // copilot is the agent missing from the list set above, so it is the one left to install.
    EXPECT_EQ(main.text, agents + R"("installable":["copilot"]})");
    // Another account's window is not offered the agent that keeps one login for the machine.
    auto const other = page.call("sessions_runner", "{}", "window-2");
    EXPECT_EQ(other.outcome, platform::Reply::Outcome::Resolved);
    // An empty list is expected instead of a missing key.
    EXPECT_NE(other.text.find(R"("installable":[]})"), std::string::npos) << other.text;
    // The shipped Claude Code has no remote control, so no default is shown; one that has shows it.
    testing_support::RemoteClaudeCodeInPlace const remote;
    for (std::string const window : {"main", "window-2"}) {
        auto const remote_shown = page.call("sessions_runner", "{}", window);
        EXPECT_NE(remote_shown.text.find(R"("chosen":null,"remoteControl":true,"chrome":true)"), std::string::npos)
            << remote_shown.text;
    }
}

}  // namespace
}  // namespace corvane::shell
