#pragma once
// GitHub Copilot CLI: its program `copilot` speaks the protocol itself ("--acp", "--stdio").

#include "agents/agent_adapter.hpp"

namespace corvane {

// The Agent Client Protocol's session-modes page; Copilot's mode ids are it with a fragment.
inline constexpr std::string_view copilot_session_modes_address = "https://agentclientprotocol.com/protocol/session-modes";

// The first line of Copilot's "--version" output starts with this (the blank included).
inline constexpr std::string_view copilot_version_prefix = "GitHub Copilot CLI ";

class CopilotAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view display_name() const override;
    [[nodiscard]] std::string_view program_name() const override;
    [[nodiscard]] std::vector<std::string> launch_args(std::span<std::string const> switched_off) const override;
    [[nodiscard]] std::optional<std::filesystem::path> locate_binary(Environment const& environment) const override;
    [[nodiscard]] bool is_installed(Environment const& environment) const override;
    [[nodiscard]] std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                             Environment const& environment) const override;
    [[nodiscard]] VersionTriple min_version() const override;
    [[nodiscard]] bool probe_sign_in(std::filesystem::path const& program, Environment const& environment,
                                     VersionTriple const& version) const override;
    [[nodiscard]] std::vector<McpEntry> mcp_config(Environment const& environment,
                                                   std::span<std::filesystem::path const> folders) const override;
    [[nodiscard]] CorvaneServerState corvane_server_state(std::filesystem::path const& program,
                                                          Environment const& environment,
                                                          std::filesystem::path const& working_folder,
                                                          std::string_view entry_name,
                                                          std::string_view address) const override;
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] Environment runner_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                 std::filesystem::path const& working_folder,
                                                 std::string_view instructions,
                                                 std::span<std::string const> switched_off,
                                                 Environment const& environment) const override;
    [[nodiscard]] std::string_view branch_prefix() const override;
    [[nodiscard]] ModeLadder const& mode_ladder() const override;
    [[nodiscard]] std::string_view default_mode() const override;
    [[nodiscard]] std::string_view plan_mode() const override;
    [[nodiscard]] bool mode_lasts(std::string_view mode) const override;
    [[nodiscard]] bool keeps_one_login() const override;
    [[nodiscard]] bool probes_with_own_mcp() const override;
    [[nodiscard]] bool asked_model_counts() const override;
    [[nodiscard]] std::optional<std::vector<std::string>> enable_mcp_server(std::string_view name) const override;

    // The version on the first line of Copilot's "--version" output.
    [[nodiscard]] static std::optional<VersionTriple> version_in(std::string_view out);
};

// Whether the program is GitHub Copilot CLI: it prints a Copilot version. Remembered per program
// file and modification time, except when the program failed to answer.
[[nodiscard]] bool is_copilot_cli(std::filesystem::path const& program, Environment const& environment);

// COPILOT_HOME, else HOME's ".copilot"; none without either.
[[nodiscard]] std::optional<std::filesystem::path> copilot_folder(Environment const& environment);

}  // namespace corvane
