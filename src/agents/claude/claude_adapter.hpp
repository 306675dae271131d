#pragma once
// Claude Code: its program `claude`, driven through the adapter program `claude-agent-acp`.

#include "agents/agent_adapter.hpp"

namespace corvane {

// Below this version `auth status` does not exist: the sign-in counts as given.
inline constexpr VersionTriple claude_auth_status_since{2, 1, 40};

class ClaudeCodeAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view display_name() const override;
    [[nodiscard]] std::string_view program_name() const override;
    [[nodiscard]] std::optional<std::string_view> adapter_command() const override;
    [[nodiscard]] std::optional<std::filesystem::path> locate_binary(Environment const& environment) const override;
    [[nodiscard]] std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                             Environment const& environment) const override;
    [[nodiscard]] VersionTriple min_version() const override;
    [[nodiscard]] bool probe_sign_in(std::filesystem::path const& program, Environment const& environment,
                                     VersionTriple const& version) const override;
    [[nodiscard]] bool reports_auth_status() const override;
    [[nodiscard]] bool can_background_calls() const override;
    [[nodiscard]] bool can_remote_control() const override;
    [[nodiscard]] bool can_rewind() const override;
    [[nodiscard]] bool can_chrome() const override;
    [[nodiscard]] bool shows_mcp_servers() const override;
    [[nodiscard]] bool needs_corvane_server_login() const override;
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] Environment runner_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                 std::filesystem::path const& working_folder,
                                                 std::string_view instructions,
                                                 std::span<std::string const> switched_off,
                                                 Environment const& environment) const override;
    [[nodiscard]] bool takes_additional_directories() const override;
    [[nodiscard]] ForkSupport fork_support(std::optional<VersionTriple> const& version) const override;
    [[nodiscard]] nlohmann::json fork_meta(nlohmann::json meta, Forking forking) const override;
    [[nodiscard]] std::optional<std::string> tool_name(nlohmann::json const& update) const override;
    [[nodiscard]] std::string_view branch_prefix() const override;
    [[nodiscard]] std::optional<SteeringOption> new_session_options() const override;
    [[nodiscard]] ModeLadder const& mode_ladder() const override;
    [[nodiscard]] std::string_view default_mode() const override;
    [[nodiscard]] std::vector<SlashCommand> slash_commands() const override;
};

}  // namespace corvane
