#pragma once
// OpenCode: its program `opencode` speaks the protocol itself (argument "acp").

#include "agents/agent_adapter.hpp"

namespace corvane {

class OpencodeAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view display_name() const override;
    [[nodiscard]] std::string_view program_name() const override;
    [[nodiscard]] std::vector<std::string> launch_args(std::span<std::string const> switched_off) const override;
    [[nodiscard]] std::optional<std::filesystem::path> locate_binary(Environment const& environment) const override;
    [[nodiscard]] std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                             Environment const& environment) const override;
    [[nodiscard]] VersionTriple min_version() const override;
    [[nodiscard]] bool keeps_agent_variables() const override;
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] bool adds_through_sign_in() const override;
    [[nodiscard]] std::optional<std::vector<std::string>> mcp_login_args(std::string_view name) const override;
    [[nodiscard]] bool login_command_opens_browser(std::filesystem::path const& program,
                                                   Environment const& environment) const override;
    [[nodiscard]] bool takes_mcp_entry(std::string_view entry_name, Environment const& environment) const override;
    [[nodiscard]] bool echoes_requested_modes() const override;
    [[nodiscard]] ForkSupport fork_support(std::optional<VersionTriple> const& version) const override;
    [[nodiscard]] std::optional<std::string> tool_name(nlohmann::json const& update) const override;
    [[nodiscard]] std::string_view branch_prefix() const override;
    [[nodiscard]] ModeLadder const& mode_ladder() const override;
    [[nodiscard]] std::string_view default_mode() const override;
};

}  // namespace corvane
