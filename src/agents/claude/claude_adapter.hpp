#pragma once
// Claude Code: its program `claude`, driven through the adapter program `claude-agent-acp`. The
// answers describe that adapter program: what it serves the program can do (rewinds, background
// calls), what it cannot serve (remote control) the program does not offer.

#include "agents/agent_adapter.hpp"

namespace corvane {

// Below this version `auth status` does not exist: the sign-in counts as given.
inline constexpr VersionTriple claude_auth_status_since{2, 1, 40};

// Added after the session's instructions in Claude Code's system prompt.
inline constexpr std::string_view claude_description_rule =
    "Give every Bash call a `description`, even when no one is asked to approve it: the person follows this "
    "session on a page that names each command by its description, or by the raw command when there is none.";

// Claude Code's settings for a runner: the program's plugin switched on, and the model overrides and
// available models of CLAUDE_MODEL_CONFIG (a JSON object) when it has them.
[[nodiscard]] nlohmann::json claude_settings(Environment const& environment);

// The main checkout of the git worktree at the folder (found through its ".git" file and the
// "commondir" behind it); the folder holding ".git" for an ordinary checkout; the folder itself
// (canonical when it can be made so) when it is in no checkout.
[[nodiscard]] std::filesystem::path main_checkout_folder(std::filesystem::path const& folder);

class ClaudeCodeAdapter : public AgentAdapter {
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
    [[nodiscard]] std::vector<McpEntry> mcp_config(Environment const& environment,
                                                   std::span<std::filesystem::path const> folders) const override;
    [[nodiscard]] bool needs_corvane_server_login() const override;
    [[nodiscard]] CorvaneServerState corvane_server_state(std::filesystem::path const& program,
                                                          Environment const& environment,
                                                          std::filesystem::path const& working_folder,
                                                          std::string_view entry_name,
                                                          std::string_view address) const override;
    [[nodiscard]] std::optional<nlohmann::json> probe_meta(Environment const& environment) const override;
    [[nodiscard]] std::vector<std::string> add_mcp_server(std::string_view name, std::string_view address,
                                                          EntryScope scope) const override;
    [[nodiscard]] Environment runner_environment(std::filesystem::path const& program, RunnerSpec const& spec,
                                                 std::filesystem::path const& working_folder,
                                                 std::string_view instructions,
                                                 std::span<std::string const> switched_off,
                                                 Environment const& environment) const override;
    [[nodiscard]] bool takes_additional_directories() const override;
    [[nodiscard]] nlohmann::json session_meta(RunnerSpec const& spec, std::string_view instructions, bool chrome,
                                              std::optional<std::string_view> resume_at,
                                              Environment const& environment,
                                              std::span<std::string const> deny) const override;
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
