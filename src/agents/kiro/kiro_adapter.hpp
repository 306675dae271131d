/*
 * Declares Kiro's side of the AgentAdapter interface, along with the home folder lookup as a free
 * function that needs no adapter object. The class adds no fields, so its answers rest on the
 * arguments, the files on disk and the program being probed.
 */
#pragma once
// Kiro: its program `kiro-cli` speaks the protocol itself ("acp").

#include "agents/agent_adapter.hpp"

namespace corvane {

// KIRO_HOME when it is not empty, else HOME's ".kiro" when HOME is not empty; none otherwise.
[[nodiscard]] std::optional<std::filesystem::path> kiro_home(Environment const& environment);

class KiroAdapter final : public AgentAdapter {
public:
    [[nodiscard]] std::string_view display_name() const override;
    [[nodiscard]] std::string_view program_name() const override;
    [[nodiscard]] std::vector<std::string> launch_args(std::span<std::string const> switched_off) const override;
    [[nodiscard]] std::optional<std::filesystem::path> locate_binary(Environment const& environment) const override;
    [[nodiscard]] std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                             Environment const& environment) const override;
    [[nodiscard]] VersionTriple min_version() const override;
    // The version is not used. False is the firm answer here, as true can also mean that nothing
    // was learned.
    [[nodiscard]] bool probe_sign_in(std::filesystem::path const& program, Environment const& environment,
                                     VersionTriple const& version) const override;
    [[nodiscard]] std::vector<McpEntry> mcp_config(Environment const& environment,
                                                   std::span<std::filesystem::path const> folders) const override;
    // Gives an empty list whatever the name, address and scope, so a caller must be ready to have
    // no command to run.
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] bool takes_additional_directories() const override;
    [[nodiscard]] std::string_view branch_prefix() const override;
    [[nodiscard]] ModeLadder const& mode_ladder() const override;
    [[nodiscard]] std::string_view default_mode() const override;
    [[nodiscard]] std::span<std::string_view const> extra_modes() const override;
    [[nodiscard]] bool mode_lasts(std::string_view mode) const override;
    [[nodiscard]] bool asked_model_counts() const override;
    [[nodiscard]] AgentExtension const* extension() const override;
    [[nodiscard]] std::optional<std::string> cancelled_interaction(nlohmann::json const& update) const override;
    // Deletes the earlier contents of the spec's instructions folder, which therefore must hold
    // nothing else of value. An empty result means either that the spec names no folder or that
    // writing failed; only the failure is logged.
    [[nodiscard]] std::vector<std::filesystem::path> prepare_workspace(
        RunnerSpec const& spec, std::string_view instructions, std::span<McpEntry const> entries) const override;
};

}  // namespace corvane
