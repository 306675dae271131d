/*
 * Declares the Codex side of the AgentAdapter interface, so that callers can treat Codex like any
 * other agent. The path found by locate_binary is what the version, sign-in and server state
 * probes take; the configuration methods need only the environment. Argument lists for adding a
 * server or signing in to it are left to the caller to run.
 */
#pragma once
// Codex: its program `codex`, driven through the adapter program `codex-acp`.

#include "agents/agent_adapter.hpp"

namespace corvane {

// How long `mcp list --json` may take.
inline constexpr std::chrono::seconds codex_mcp_list_time_limit{30};

// Has no data members and every method is const, so results depend on the arguments and on the
// files and programs they lead to, not on earlier calls to the object.
class CodexAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view display_name() const override;
    [[nodiscard]] std::string_view program_name() const override;
    [[nodiscard]] std::optional<std::string_view> adapter_command() const override;
    [[nodiscard]] std::optional<std::filesystem::path> locate_binary(Environment const& environment) const override;
    [[nodiscard]] std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                             Environment const& environment) const override;
    // Lower than codex_instant_interrupt_since (0.159.3 against 0.162.0), so a supported Codex may
    // still lack instant interrupts.
    [[nodiscard]] VersionTriple min_version() const override;
    [[nodiscard]] bool probe_sign_in(std::filesystem::path const& program, Environment const& environment,
                                     VersionTriple const& version) const override;
    // The folders are ignored; only the configuration under HOME is read.
    [[nodiscard]] std::vector<McpEntry> mcp_config(Environment const& environment,
                                                   std::span<std::filesystem::path const> folders) const override;
    [[nodiscard]] CorvaneServerState corvane_server_state(std::filesystem::path const& program,
                                                          Environment const& environment,
                                                          std::filesystem::path const& working_folder,
                                                          std::string_view entry_name,
                                                          std::string_view address) const override;
    // The scope is ignored: the same arguments come back for every EntryScope.
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] bool adds_through_sign_in() const override;
    [[nodiscard]] std::optional<std::vector<std::string>> mcp_login_args(std::string_view name) const override;
    // Returns just two variables, CODEX_PATH and CODEX_CONFIG, not a copy of the environment it is
    // given.
    [[nodiscard]] Environment runner_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                 std::filesystem::path const& working_folder,
                                                 std::string_view instructions,
                                                 std::span<std::string const> switched_off,
                                                 Environment const& environment) const override;
    [[nodiscard]] bool takes_mcp_entry(std::string_view entry_name, Environment const& environment) const override;
    [[nodiscard]] bool takes_additional_directories() const override;
    [[nodiscard]] std::string_view branch_prefix() const override;
    [[nodiscard]] std::optional<SteeringOption> new_session_options() const override;
    [[nodiscard]] bool instant_interrupt_available(std::optional<VersionTriple> const& version,
                                                   Environment const& environment) const override;
    [[nodiscard]] ModeLadder const& mode_ladder() const override;
    // Our own name for the mode, the first on its rung in mode_ladder, so the two must be changed
    // together.
    [[nodiscard]] std::string_view default_mode() const override;
};

}  // namespace corvane
