#include "agents/opencode/opencode_adapter.hpp"

#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string_view OpencodeAdapter::display_name() const { return "OpenCode"; }
std::string_view OpencodeAdapter::program_name() const { return "opencode"; }

std::vector<std::string> OpencodeAdapter::launch_args(std::span<std::string const>) const { return {"acp"}; }

std::optional<fs::path> OpencodeAdapter::locate_binary(Environment const& environment) const {
    ProgramSearch const search{.name = "opencode",
                               .home_candidates = {".opencode/bin/opencode"},
                               .fixed_candidates = {"/opt/homebrew/bin/opencode", "/usr/local/bin/opencode"}};
    return locate_program(environment, search);
}

std::optional<VersionTriple> OpencodeAdapter::probe_version(fs::path const& program,
                                                            Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    // The first piece that starts with a digit once its leading "v"s are gone ("v1.18.40").
    for (std::string_view word : white_space_words(*out)) {
        word.remove_prefix(std::min(word.find_first_not_of('v'), word.size()));
        if (!word.empty() && word.front() >= '0' && word.front() <= '9')
            return version_from_word(cut_at_any(word, "-+"));
    }
    return std::nullopt;
}

VersionTriple OpencodeAdapter::min_version() const { return {1, 18, 32}; }

bool OpencodeAdapter::keeps_agent_variables() const { return true; }

std::vector<std::string> OpencodeAdapter::add_mcp_server(std::string_view name, std::string_view, EntryScope) const {
    return {"mcp", "auth", std::string(name)};
}

bool OpencodeAdapter::adds_through_sign_in() const { return true; }

std::optional<std::vector<std::string>> OpencodeAdapter::mcp_login_args(std::string_view name) const {
    return std::vector<std::string>{"mcp", "auth", std::string(name)};
}

bool OpencodeAdapter::login_command_opens_browser(fs::path const& program, Environment const& environment) const {
    // From version 2 on the login command only prints the sign-in address.
    auto const version = probe_version(program, environment);
    return !version || version->major < 2;
}

bool OpencodeAdapter::takes_mcp_entry(std::string_view, Environment const&) const { return false; }

bool OpencodeAdapter::echoes_requested_modes() const { return true; }

ForkSupport OpencodeAdapter::fork_support(std::optional<VersionTriple> const& version) const {
    return version && version->major == 2 && version->minor == 1 ? ForkSupport::OwnFork : ForkSupport::Cannot;
}

std::optional<std::string> OpencodeAdapter::tool_name(nlohmann::json const& update) const {
    if (!update.is_object()) return std::nullopt;
    auto const name = update.find("name");
    if (name == update.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::string_view OpencodeAdapter::branch_prefix() const { return "opencode/"; }

ModeLadder const& OpencodeAdapter::mode_ladder() const {
    static ModeLadder const ladder{{"plan"}, {"build"}};
    return ladder;
}

std::string_view OpencodeAdapter::default_mode() const { return "build"; }

}  // namespace corvane
