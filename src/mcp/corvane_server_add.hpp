#pragma once
// Putting the service's MCP server into an agent's configuration, for the page, when the agent's
// readiness as the calling window sees it says the server is missing there, configured for
// another address, or (GitHub Copilot) switched off.
//
//   auto address = TRY(add_corvane_server(*supervisor, "p1", AgentId::ClaudeCode, "main"));
//   // none: added (the readiness is refreshed); a text: the add signs in too, and opened this address
//
// The agent's own command line runs with a 30 s limit and no lock held; OpenCode's configuration is
// written by its adapter; Codex and OpenCode add through a sign-in, which holds the agent's slot.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/commands.hpp"
#include "model/enums.hpp"
#include "supervisor/readiness/service_sign_in.hpp"

namespace corvane {

class Supervisor;

// How long one of the agent's own MCP commands may run.
inline constexpr std::chrono::seconds mcp_command_limit{30};

// Every limit of an add; tests shorten them.
struct CorvaneAddTimes {
    std::chrono::nanoseconds command_limit = mcp_command_limit;  // on the supervisor's clock
    SignInWaitTimes sign_in{};                                   // an add that signs in
};

// Runs one of the agent's MCP commands to its end in `folder`, with the agent's environment: "{}
// did not answer." when it does not start or runs past the limit; for an exit code other than 0,
// its trimmed error output, else its trimmed output, else "{program} {args} failed.".
[[nodiscard]] std::expected<void, CommandError> run_agent_mcp_command(
    Supervisor& supervisor, AgentId agent, std::filesystem::path const& program, std::vector<std::string> const& args,
    std::filesystem::path const& folder, std::chrono::nanoseconds limit = mcp_command_limit);

// The work of `sessions_add_corvane_server`: none once added, or the sign-in address it opened.
[[nodiscard]] std::expected<std::optional<std::string>, CommandError> add_corvane_server(
    Supervisor& supervisor, std::optional<std::string> const& project_id, AgentId agent,
    std::string const& window_label, CorvaneAddTimes const& times = {});

}  // namespace corvane
