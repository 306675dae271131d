#include "agents/codex/codex_adapter.hpp"

#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string_view CodexAdapter::display_name() const { return "Codex"; }
std::string_view CodexAdapter::program_name() const { return "codex"; }
std::optional<std::string_view> CodexAdapter::adapter_command() const { return "codex-acp"; }

std::optional<fs::path> CodexAdapter::locate_binary(Environment const& environment) const {
    ProgramSearch const search{
        .name = "codex", .home_candidates = {".local/bin/codex"}, .fixed_candidates = {"/opt/homebrew/bin/codex"}};
    return locate_program(environment, search);
}

std::optional<VersionTriple> CodexAdapter::probe_version(fs::path const& program,
                                                         Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out || out->empty()) return std::nullopt;
    // "codex-cli 0.159.3": the first word that starts with a digit; later words are not tried.
    for (std::string_view const word : white_space_words(first_line(*out))) {
        if (word.front() >= '0' && word.front() <= '9') return version_from_word(cut_at_any(word, "+-"));
    }
    return std::nullopt;
}

VersionTriple CodexAdapter::min_version() const { return {0, 159, 3}; }

bool CodexAdapter::probe_sign_in(fs::path const& program, Environment const& environment,
                                 VersionTriple const&) const {
    // Only a run that ends with exit code 1 says signed out; the output is not read.
    auto const answer = run_agent_probe(program, {"login", "status"}, environment);
    return !(answer && answer->exit_code == 1);
}

std::vector<std::string> CodexAdapter::add_mcp_server(std::string_view name, std::string_view address,
                                                      EntryScope) const {
    return {"mcp", "add", std::string(name), "--url", std::string(address)};
}

bool CodexAdapter::adds_through_sign_in() const { return true; }

std::optional<std::vector<std::string>> CodexAdapter::mcp_login_args(std::string_view name) const {
    return std::vector<std::string>{"mcp", "login", std::string(name)};
}

bool CodexAdapter::takes_additional_directories() const { return true; }

std::string_view CodexAdapter::branch_prefix() const { return "codex/"; }

std::optional<SteeringOption> CodexAdapter::new_session_options() const {
    return SteeringOption{.idle_behavior = "promptRequired", .names_steers = false};
}

ModeLadder const& CodexAdapter::mode_ladder() const {
    static ModeLadder const ladder{{"plan"}, {"read-only"}, {"workspace-write"}, {"agent"}, {"agent-full-access"}};
    return ladder;
}

std::string_view CodexAdapter::default_mode() const { return "agent"; }

}  // namespace corvane
