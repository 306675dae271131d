/*
 * Gives the answers an agent falls back on when its adapter overrides nothing, and words the
 * refusals for features an agent lacks. Most defaults say "no", "none" or "nothing to add", so a
 * new adapter overrides only what its agent can do. The few that say yes assume the ordinary case,
 * such as being signed in. The defaults keep no state; the refusal functions ask the adapter only
 * for its display name.
 */
#include "agents/agent_adapter.hpp"

#include <fmt/format.h>

namespace corvane {

namespace fs = std::filesystem;

// The default answers: fixed values that do no work.

std::optional<std::string_view> AgentAdapter::adapter_command() const { return std::nullopt; }

std::vector<std::string> AgentAdapter::launch_args(std::span<std::string const>) const { return {}; }

// Goes through the virtual `locate_binary`, so an adapter that overrides only the search gets a
// matching answer here. It costs a full search on each call, as no result is kept.
bool AgentAdapter::is_installed(Environment const& environment) const {
    return locate_binary(environment).has_value();
}

// Yes without running the program: an agent that has no probe of its own must not be shown as
// signed out.
bool AgentAdapter::probe_sign_in(fs::path const&, Environment const&, VersionTriple const&) const { return true; }

bool AgentAdapter::keeps_agent_variables() const { return false; }
bool AgentAdapter::reports_auth_status() const { return false; }
bool AgentAdapter::can_background_calls() const { return false; }
bool AgentAdapter::can_remote_control() const { return false; }
bool AgentAdapter::can_rewind() const { return false; }
bool AgentAdapter::can_chrome() const { return false; }
bool AgentAdapter::shows_mcp_servers() const { return false; }

std::vector<McpEntry> AgentAdapter::mcp_config(Environment const&, std::span<fs::path const>) const { return {}; }

bool AgentAdapter::needs_corvane_server_login() const { return false; }

CorvaneServerState AgentAdapter::corvane_server_state(fs::path const&, Environment const&, fs::path const&,
                                                      std::string_view, std::string_view) const {
    return AskExtension{};
}

std::optional<nlohmann::json> AgentAdapter::probe_meta(Environment const&) const { return std::nullopt; }

// The outer optional is empty here, which means "not handled". An adapter that tried and failed
// returns a filled optional holding the error text, so callers must test the two layers
// separately.
EntryWrite AgentAdapter::write_server_entry(Environment const&, std::string_view, std::string_view) const {
    return std::nullopt;
}

bool AgentAdapter::adds_through_sign_in() const { return false; }

std::optional<std::vector<std::string>> AgentAdapter::mcp_login_args(std::string_view) const { return std::nullopt; }

bool AgentAdapter::login_command_opens_browser(fs::path const&, Environment const&) const { return true; }

std::optional<fs::path> AgentAdapter::login_command_folder(Environment const&) const { return std::nullopt; }

// Empty means no pairs are appended; it does not clear the environment the runner already has.
Environment AgentAdapter::runner_environment(fs::path const&, RunnerSpec const&, fs::path const&, std::string_view,
                                             std::span<std::string const>, Environment const&) const {
    return {};
}

bool AgentAdapter::takes_mcp_entry(std::string_view, Environment const&) const { return true; }
bool AgentAdapter::takes_additional_directories() const { return false; }
bool AgentAdapter::echoes_requested_modes() const { return false; }

// An empty object, not the null that a default-made `json` would be, so members can be looked up
// or added without a type check first.
nlohmann::json AgentAdapter::session_meta(RunnerSpec const&, std::string_view, bool, std::optional<std::string_view>,
                                          Environment const&, std::span<std::string const>) const {
    return nlohmann::json::object();
}

ForkSupport AgentAdapter::fork_support(std::optional<VersionTriple> const&) const { return ForkSupport::Cannot; }

// Hands the caller's value back unchanged for both values of `Forking`; an agent that marks forks
// must override this.
nlohmann::json AgentAdapter::fork_meta(nlohmann::json meta, Forking) const { return meta; }

std::optional<std::string> AgentAdapter::tool_name(nlohmann::json const&) const { return std::nullopt; }

std::optional<SteeringOption> AgentAdapter::new_session_options() const { return std::nullopt; }

bool AgentAdapter::instant_interrupt_available(std::optional<VersionTriple> const&, Environment const&) const {
    return false;
}

std::string_view AgentAdapter::plan_mode() const { return "plan"; }

std::span<std::string_view const> AgentAdapter::extra_modes() const { return {}; }

// Compares with the literal "plan" and does not ask `plan_mode()`, so an adapter that renames its
// plan mode has to look at this answer too. The match is exact: "plan" gives false, while "Plan"
// and the empty string give true.
bool AgentAdapter::mode_lasts(std::string_view mode) const { return mode != "plan"; }

bool AgentAdapter::keeps_one_login() const { return false; }
bool AgentAdapter::probes_with_own_mcp() const { return false; }
bool AgentAdapter::asked_model_counts() const { return false; }

std::optional<std::vector<std::string>> AgentAdapter::enable_mcp_server(std::string_view) const {
    return std::nullopt;
}

std::vector<SlashCommand> AgentAdapter::slash_commands() const { return {}; }

// Null is the usual answer, so callers test the pointer before using it.
AgentExtension const* AgentAdapter::extension() const { return nullptr; }

std::optional<std::string> AgentAdapter::cancelled_interaction(nlohmann::json const&) const { return std::nullopt; }

std::vector<fs::path> AgentAdapter::prepare_workspace(RunnerSpec const&, std::string_view,
                                                      std::span<McpEntry const>) const {
    return {};
}

// The display name opens every sentence: for an agent shown as Codex, `Refusal::Chrome` gives
// "Codex cannot use Chrome." The switch has no default case, which lets a compiler warn when a new
// `Refusal` has no sentence yet.
std::string refusal_text(Refusal refusal, AgentAdapter const& adapter) {
    std::string_view const name = adapter.display_name();
    switch (refusal) {
        case Refusal::BackgroundCalls: return fmt::format("{} cannot send a running call to the background.", name);
        case Refusal::RemoteControl: return fmt::format("{} has no Remote Control.", name);
        case Refusal::Rewind: return fmt::format("{} cannot go back to an earlier message.", name);
        case Refusal::Chrome: return fmt::format("{} cannot use Chrome.", name);
        case Refusal::Fork: return fmt::format("{} sessions cannot be forked.", name);
        case Refusal::SideChat: return fmt::format("{} sessions have no side chat.", name);
    }
    // Reached only by a number outside the enumerators; the text is then empty.
    return {};
}

CommandError refusal_error(Refusal refusal, AgentAdapter const& adapter) {
    return CommandError::make(ErrorCode::NotImplemented, refusal_text(refusal, adapter));
}

}  // namespace corvane
