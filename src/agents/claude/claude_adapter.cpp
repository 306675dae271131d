#include "agents/claude/claude_adapter.hpp"

#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "json/json.hpp"
#include "util/programs.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string_view ClaudeCodeAdapter::display_name() const { return "Claude Code"; }
std::string_view ClaudeCodeAdapter::program_name() const { return "claude"; }
std::optional<std::string_view> ClaudeCodeAdapter::adapter_command() const { return "claude-agent-acp"; }

std::optional<fs::path> ClaudeCodeAdapter::locate_binary(Environment const& environment) const {
    // A candidate counts when it leads to Claude Code's native program; on Linux a runnable file,
    // an npm bin link included, is that program as it is.
    ProgramSearch const search{
        .name = "claude",
        .home_candidates = {".local/bin/claude", ".claude/local/claude"},
        .fixed_candidates = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"},
        .test = [](fs::path const& candidate) { return resolve_cmd_shim(candidate).has_value(); },
    };
    auto const found = locate_program(environment, search);
    if (!found) return std::nullopt;
    return resolve_cmd_shim(*found);
}

std::optional<VersionTriple> ClaudeCodeAdapter::probe_version(fs::path const& program,
                                                              Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    auto const words = white_space_words(*out);
    if (words.empty()) return std::nullopt;
    return version_from_word(words.front());
}

VersionTriple ClaudeCodeAdapter::min_version() const { return {2, 1, 328}; }

bool ClaudeCodeAdapter::probe_sign_in(fs::path const& program, Environment const& environment,
                                      VersionTriple const& version) const {
    if (version < claude_auth_status_since) return true;
    auto const answer = run_agent_probe(program, {"auth", "status"}, environment);
    if (!answer) return true;
    auto const document = json::parse_value(answer->out);
    if (!document || !document->is_object()) return true;
    auto const logged_in = document->find("loggedIn");
    if (logged_in == document->end() || !logged_in->is_boolean()) return true;
    return logged_in->get<bool>();
}

bool ClaudeCodeAdapter::reports_auth_status() const { return true; }
bool ClaudeCodeAdapter::can_background_calls() const { return true; }
bool ClaudeCodeAdapter::can_remote_control() const { return true; }
bool ClaudeCodeAdapter::can_rewind() const { return true; }
bool ClaudeCodeAdapter::can_chrome() const { return true; }
bool ClaudeCodeAdapter::shows_mcp_servers() const { return true; }
bool ClaudeCodeAdapter::needs_corvane_server_login() const { return true; }

std::vector<std::string> ClaudeCodeAdapter::add_mcp_server(std::string_view name, std::string_view address,
                                                           EntryScope scope) const {
    return {"mcp", "add", "--transport", "http", "-s", scope == EntryScope::Project ? "local" : "user",
            std::string(name), std::string(address)};
}

Environment ClaudeCodeAdapter::runner_environment(fs::path const& program, RunnerSpec const&, fs::path const&,
                                                  std::string_view, std::span<std::string const>,
                                                  Environment const&) const {
    return {{"CLAUDE_CODE_EXECUTABLE", program.string()}, {"CLAUDE_CODE_ARTIFACT", "1"}};
}

bool ClaudeCodeAdapter::takes_additional_directories() const { return true; }

ForkSupport ClaudeCodeAdapter::fork_support(std::optional<VersionTriple> const&) const {
    return ForkSupport::LoadWithMarker;
}

nlohmann::json ClaudeCodeAdapter::fork_meta(nlohmann::json meta, Forking forking) const {
    if (forking == Forking::No) return meta;
    // Objects are made on the way where a member is missing or not an object.
    if (!meta.is_object()) meta = nlohmann::json::object();
    nlohmann::json& claude = meta["claudeCode"];
    if (!claude.is_object()) claude = nlohmann::json::object();
    nlohmann::json& options = claude["options"];
    if (!options.is_object()) options = nlohmann::json::object();
    options["forkSession"] = true;
    return meta;
}

std::optional<std::string> ClaudeCodeAdapter::tool_name(nlohmann::json const& update) const {
    if (!update.is_object()) return std::nullopt;
    auto const meta = update.find("_meta");
    if (meta == update.end() || !meta->is_object()) return std::nullopt;
    auto const claude = meta->find("claudeCode");
    if (claude == meta->end() || !claude->is_object()) return std::nullopt;
    auto const name = claude->find("toolName");
    if (name == claude->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::string_view ClaudeCodeAdapter::branch_prefix() const { return "claude/"; }

std::optional<SteeringOption> ClaudeCodeAdapter::new_session_options() const {
    return SteeringOption{.idle_behavior = "promptRequired", .names_steers = true};
}

ModeLadder const& ClaudeCodeAdapter::mode_ladder() const {
    static ModeLadder const ladder{{"plan"}, {"default", "manual"}, {"acceptEdits"}, {"auto"}, {"bypassPermissions"}};
    return ladder;
}

std::string_view ClaudeCodeAdapter::default_mode() const { return "default"; }

std::vector<SlashCommand> ClaudeCodeAdapter::slash_commands() const {
    return {SlashCommand{.name = "clear", .description = "Clear conversation history and free up context"}};
}

}  // namespace corvane
