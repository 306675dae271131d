#pragma once
// Everything that differs between the five supported agents, asked of one interface through a
// fixed table indexed by the agent kind:
//   AgentAdapter const& adapter = adapter_for(AgentId::Codex);
//   if (auto program = adapter.locate_binary(env)) {
//       auto version = adapter.probe_version(*program, env_for_agent(adapter, env));
//   }
//   std::string refusal = refusal_text(Refusal::Rewind, adapter);   // "Codex cannot go back to ..."
//
// Every adapter is a stateless value, alive for the whole run, usable from any thread. Operations
// that run programs or touch files (locating, probes, configuration readers and writers) block the
// calling thread; run them off the supervisor's lock. The constant answers live for the whole run;
// callers copy what they keep. The operations are declared in the catalogue's order; an adapter
// that does not give its own answer gives the default written here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_extension.hpp"
#include "agents/corvane_check.hpp"
#include "agents/runner_spec.hpp"
#include "model/cards.hpp"
#include "model/commands.hpp"
#include "model/enums.hpp"
#include "util/mcp_names.hpp"
#include "util/run_captured.hpp"
#include "util/version.hpp"

namespace corvane {

// Rungs from the mode that lets the agent do least to the one that lets it do most; a mode's rung
// is the first rung holding it.
using ModeRung = std::vector<std::string>;
using ModeLadder = std::vector<ModeRung>;

// The idle behaviour a steered agent is asked for, and whether its adapter names each steer.
struct SteeringOption {
    std::string_view idle_behavior;
    bool names_steers = false;
    bool operator==(SteeringOption const&) const = default;
};

enum class ForkSupport : std::uint8_t {
    LoadWithMarker = 0,  // load the parent conversation with the fork marker of `fork_meta`
    OwnFork = 1,         // the agent's own "session/fork"
    Cannot = 2,
};

// Where the add-server command puts the service's MCP server.
enum class EntryScope : std::uint8_t { User, Project };

enum class Forking : bool { No, Yes };

// Writing the service's server entry straight into the agent's configuration: nothing when the
// adapter does not handle it, else the outcome (an error text for the person on failure).
using EntryWrite = std::optional<std::expected<void, std::string>>;

class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;

    // 1. Names the agent in every message.
    [[nodiscard]] virtual std::string_view display_name() const = 0;
    // 2. The program's name without extension; also the launcher script's first name part.
    [[nodiscard]] virtual std::string_view program_name() const = 0;
    // 3. The protocol adapter program beside the application that speaks for the agent.
    [[nodiscard]] virtual std::optional<std::string_view> adapter_command() const;
    // 4. Arguments after the program's path for running it over the protocol.
    [[nodiscard]] virtual std::vector<std::string> launch_args(std::span<std::string const> switched_off) const;
    // 5. The agent's program: PATH, then the home candidates, then the fixed ones.
    [[nodiscard]] virtual std::optional<std::filesystem::path> locate_binary(Environment const& environment) const = 0;
    // 6.
    [[nodiscard]] virtual bool is_installed(Environment const& environment) const;
    // 7. Runs the program with "--version" (agent_probe_time_limit).
    [[nodiscard]] virtual std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                                     Environment const& environment) const = 0;
    // 8. Below it the agent is "too-old".
    [[nodiscard]] virtual VersionTriple min_version() const = 0;
    // 9. Whether the agent is signed in to its own service; failures count as signed in.
    [[nodiscard]] virtual bool probe_sign_in(std::filesystem::path const& program, Environment const& environment,
                                             VersionTriple const& version) const;
    // 10. Yes: the agent's process keeps the agents' own variables (only the Claude Code family goes).
    [[nodiscard]] virtual bool keeps_agent_variables() const;
    // 11. "_auth/status_update" is read for the sign-in state.
    [[nodiscard]] virtual bool reports_auth_status() const;
    // 12.-16. Features of the rest of the system (see `Refusal` for the texts when refused).
    [[nodiscard]] virtual bool can_background_calls() const;
    [[nodiscard]] virtual bool can_remote_control() const;
    [[nodiscard]] virtual bool can_rewind() const;
    [[nodiscard]] virtual bool can_chrome() const;
    [[nodiscard]] virtual bool shows_mcp_servers() const;
    // 17. The MCP servers of the agent's own configuration (and of the folders' files).
    [[nodiscard]] virtual std::vector<McpEntry> mcp_config(Environment const& environment,
                                                           std::span<std::filesystem::path const> folders) const;
    // 18.
    [[nodiscard]] virtual bool needs_corvane_server_login() const;
    // 19.
    [[nodiscard]] virtual CorvaneServerState corvane_server_state(std::filesystem::path const& program,
                                                                  Environment const& environment,
                                                                  std::filesystem::path const& working_folder,
                                                                  std::string_view entry_name,
                                                                  std::string_view address) const;
    // 20. The `_meta` of the models-and-modes probe session.
    [[nodiscard]] virtual std::optional<nlohmann::json> probe_meta(Environment const& environment) const;
    // 21. Arguments that add the service's MCP server to the agent's configuration.
    [[nodiscard]] virtual std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                                  EntryScope scope) const = 0;
    // 22.
    [[nodiscard]] virtual EntryWrite write_server_entry(Environment const& environment, std::string_view name,
                                                        std::string_view address) const;
    // 23. Yes: adding the server runs the add arguments as a browser sign-in.
    [[nodiscard]] virtual bool adds_through_sign_in() const;
    // 24. The agent's own MCP login; none: the agent signs in in its own screen.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> mcp_login_args(std::string_view name) const;
    // 25. No: the program itself opens the sign-in address the command prints.
    [[nodiscard]] virtual bool login_command_opens_browser(std::filesystem::path const& program,
                                                           Environment const& environment) const;
    // 26. None: the login and add commands run in the scratch folder.
    [[nodiscard]] virtual std::optional<std::filesystem::path> login_command_folder(Environment const& environment) const;
    // 27. Pairs appended after the filtered environment of the runner; may write instruction files.
    [[nodiscard]] virtual Environment runner_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                         std::filesystem::path const& working_folder,
                                                         std::string_view instructions,
                                                         std::span<std::string const> switched_off,
                                                         Environment const& environment) const;
    // 28. The service's entry goes into the open request's `mcpServers`.
    [[nodiscard]] virtual bool takes_mcp_entry(std::string_view entry_name, Environment const& environment) const;
    // 29. Further folders go as `additionalDirectories` beside `_meta`.
    [[nodiscard]] virtual bool takes_additional_directories() const;
    // 30. A reported mode equal to an older request still in the window is a late echo.
    [[nodiscard]] virtual bool echoes_requested_modes() const;
    // 31. The `_meta` of "session/new" and "session/load".
    [[nodiscard]] virtual nlohmann::json session_meta(RunnerSpec const& spec, std::string_view instructions,
                                                      bool chrome, std::optional<std::string_view> resume_at,
                                                      Environment const& environment,
                                                      std::span<std::string const> deny) const;
    // 32.
    [[nodiscard]] virtual ForkSupport fork_support(std::optional<VersionTriple> const& version) const;
    // 33. The `_meta` of the load that opens a fork or side chat.
    [[nodiscard]] virtual nlohmann::json fork_meta(nlohmann::json meta, Forking forking) const;
    // 34. The tool name of a tool-call update (the shape of acp::ToolNameReader).
    [[nodiscard]] virtual std::optional<std::string> tool_name(nlohmann::json const& update) const;
    // 35. Put in front of the worktree name to form the session's branch.
    [[nodiscard]] virtual std::string_view branch_prefix() const = 0;
    // 36.
    [[nodiscard]] virtual std::optional<SteeringOption> new_session_options() const;
    // 37.
    [[nodiscard]] virtual bool instant_interrupt_available(std::optional<VersionTriple> const& version,
                                                           Environment const& environment) const;
    // 38.-42. Modes.
    [[nodiscard]] virtual ModeLadder const& mode_ladder() const = 0;
    [[nodiscard]] virtual std::string_view default_mode() const = 0;
    [[nodiscard]] virtual std::string_view plan_mode() const;
    [[nodiscard]] virtual std::span<std::string_view const> extra_modes() const;
    // Whether a switch to this mode also becomes the mode of new sessions (bytes compared).
    [[nodiscard]] virtual bool mode_lasts(std::string_view mode) const;
    // 43. One corvane login for the whole machine.
    [[nodiscard]] virtual bool keeps_one_login() const;
    // 44. The models-and-modes probe runs with every `mcp_config` server switched off.
    [[nodiscard]] virtual bool probes_with_own_mcp() const;
    // 45. The model asked for counts over the one the agent reports.
    [[nodiscard]] virtual bool asked_model_counts() const;
    // 46. Arguments that switch a switched-off MCP server on.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> enable_mcp_server(std::string_view name) const;
    // 47. Slash commands known without asking the agent.
    [[nodiscard]] virtual std::vector<SlashCommand> slash_commands() const;
    // 48. The agent's own protocol additions; null for none. Lives for the whole run.
    [[nodiscard]] virtual AgentExtension const* extension() const;
    // 49. The tool call whose ask the agent withdrew.
    [[nodiscard]] virtual std::optional<std::string> cancelled_interaction(nlohmann::json const& update) const;
    // 50. Prepares the agent's files for a session; further folders for the session.
    [[nodiscard]] virtual std::vector<std::filesystem::path> prepare_workspace(RunnerSpec const& spec,
                                                                               std::string_view instructions,
                                                                               std::span<McpEntry const> entries) const;
};

// The adapter of an agent kind: the table entry at the kind's number.
[[nodiscard]] AgentAdapter const& adapter_for(AgentId agent);

// Puts another adapter in an agent kind's place in the table while it lives, and the one before
// back at its end: for tests of abilities that no shipped adapter program has (remote control of
// Claude Code), never in the program itself. It must outlive every thread that still asks for the
// kind's adapter; stand-ins of one kind end in the reverse order of their start.
//   RemoteClaudeCode const remote;                        // a ClaudeCodeAdapter that can
//   AdapterStandIn const in_place{AgentId::ClaudeCode, remote};
class AdapterStandIn {
public:
    AdapterStandIn(AgentId agent, AgentAdapter const& stand_in);
    ~AdapterStandIn();
    AdapterStandIn(AdapterStandIn const&) = delete;
    AdapterStandIn& operator=(AdapterStandIn const&) = delete;

private:
    AgentId m_agent;
    AgentAdapter const* m_before;
};

// Every agent kind in table order.
inline constexpr AgentId all_agents[] = {AgentId::ClaudeCode, AgentId::Codex, AgentId::Opencode, AgentId::Copilot,
                                         AgentId::Kiro};

// How long an agent's program may take to answer a version or sign-in probe.
inline constexpr std::chrono::seconds agent_probe_time_limit{15};

// Features an agent may lack, and the not-implemented refusal each gives.
enum class Refusal : std::uint8_t { BackgroundCalls, RemoteControl, Rewind, Chrome, Fork, SideChat };

// The refusal's sentence with the agent's display name.
[[nodiscard]] std::string refusal_text(Refusal refusal, AgentAdapter const& adapter);
// The same as the page's "not-implemented" error.
[[nodiscard]] CommandError refusal_error(Refusal refusal, AgentAdapter const& adapter);

}  // namespace corvane
