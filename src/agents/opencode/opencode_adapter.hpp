/*
 * Declares the opencode side of the AgentAdapter interface, together with the OAuth constants and
 * the two helpers for the service's own MCP server entry. The overrides are const and the class
 * declares no fields, so a caller passes in the environment, folders and program path each time.
 * The layout choice in opencode_config.cpp relies on it: there locate_binary runs first, and its
 * path goes to probe_version to tell which kind of sign-in store opencode uses.
 */
#pragma once
// OpenCode: its program `opencode` speaks the protocol itself (argument "acp").

#include "agents/agent_adapter.hpp"
#include "agents/opencode/opencode_config.hpp"

namespace corvane {

// The OAuth client that identifies this program to opencode's MCP sign-in: the path of its
// description on the service's site and the loopback address the sign-in returns to.
inline constexpr std::string_view opencode_client_path = "/oauth/clients/opencode.json";
// The host is the loopback address itself, so the sign-in returns to this machine. OAuth servers
// match a redirect address against those registered for the client, so a change here must go
// together with the client description at opencode_client_path.
inline constexpr std::string_view opencode_redirect_uri = "http://127.0.0.1:19876/mcp/oauth/callback";

// The client id of the service's server entry for the server address.
[[nodiscard]] std::string oauth_client_id(std::string_view address);
// The service's server entry for opencode's configuration; snake-case OAuth keys for the nested form.
[[nodiscard]] nlohmann::json opencode_server_entry(std::string_view address, bool snake_case_keys);

class OpencodeAdapter final : public AgentAdapter {
public:
    // The text comes back as a view, so it has to outlive the call, as a string literal does.
    [[nodiscard]] std::string_view display_name() const override;
    [[nodiscard]] std::string_view program_name() const override;
    [[nodiscard]] std::vector<std::string> launch_args(std::span<std::string const> switched_off) const override;
    // With no result, opencode_uses_database does not go on to probe_version and assumes the
    // database layout.
    [[nodiscard]] std::optional<std::filesystem::path> locate_binary(Environment const& environment) const override;
    // An empty result means the version is unknown, which opencode_uses_database treats like 2 or
    // later. Only a known major version below 2, such as 1.9.0, selects the layout with the
    // sign-in file.
    [[nodiscard]] std::optional<VersionTriple> probe_version(std::filesystem::path const& program,
                                                             Environment const& environment) const override;
    [[nodiscard]] VersionTriple min_version() const override;
    [[nodiscard]] bool keeps_agent_variables() const override;
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] std::vector<McpEntry> mcp_config(Environment const& environment,
                                                   std::span<std::filesystem::path const> folders) const override;
    [[nodiscard]] CorvaneServerState corvane_server_state(std::filesystem::path const& program,
                                                          Environment const& environment,
                                                          std::filesystem::path const& working_folder,
                                                          std::string_view entry_name,
                                                          std::string_view address) const override;
    [[nodiscard]] EntryWrite write_server_entry(Environment const& environment, std::string_view name,
                                                std::string_view address) const override;
    [[nodiscard]] bool adds_through_sign_in() const override;
    [[nodiscard]] std::optional<std::vector<std::string>> mcp_login_args(std::string_view name) const override;
    [[nodiscard]] bool login_command_opens_browser(std::filesystem::path const& program,
                                                   Environment const& environment) const override;
    [[nodiscard]] std::optional<std::filesystem::path> login_command_folder(Environment const& environment) const override;
    [[nodiscard]] Environment runner_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                 std::filesystem::path const& working_folder,
                                                 std::string_view instructions,
                                                 std::span<std::string const> switched_off,
                                                 Environment const& environment) const override;
    [[nodiscard]] bool takes_mcp_entry(std::string_view entry_name, Environment const& environment) const override;
    [[nodiscard]] bool echoes_requested_modes() const override;
    // The version is optional because probe_version may give none, so an implementation has to
    // answer for an unknown version too.
    [[nodiscard]] ForkSupport fork_support(std::optional<VersionTriple> const& version) const override;
    [[nodiscard]] std::optional<std::string> tool_name(nlohmann::json const& update) const override;
    [[nodiscard]] std::string_view branch_prefix() const override;
    // Returned by reference, so the ladder must live longer than the call and cannot be a local of
    // the implementation.
    [[nodiscard]] ModeLadder const& mode_ladder() const override;
    [[nodiscard]] std::string_view default_mode() const override;

    // The version in opencode's "--version" output.
    [[nodiscard]] static std::optional<VersionTriple> version_in(std::string_view out);
};

}  // namespace corvane
