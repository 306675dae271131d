#include "agents/copilot/copilot_adapter.hpp"

#include <string>

#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string const& copilot_mode(std::string_view fragment) {
    static std::string const plan = std::string(copilot_session_modes_address) + "#plan";
    static std::string const agent = std::string(copilot_session_modes_address) + "#agent";
    static std::string const autopilot = std::string(copilot_session_modes_address) + "#autopilot";
    return fragment == "#plan" ? plan : fragment == "#agent" ? agent : autopilot;
}

}  // namespace

std::string_view CopilotAdapter::display_name() const { return "GitHub Copilot"; }
std::string_view CopilotAdapter::program_name() const { return "copilot"; }

std::vector<std::string> CopilotAdapter::launch_args(std::span<std::string const> switched_off) const {
    std::vector<std::string> args{"--acp", "--stdio"};
    for (std::string const& name : switched_off) {
        args.emplace_back("--disable-mcp-server");
        args.push_back(name);
    }
    return args;
}

std::optional<fs::path> CopilotAdapter::locate_binary(Environment const& environment) const {
    ProgramSearch const search{.name = "copilot",
                               .home_candidates = {".local/bin/copilot"},
                               .fixed_candidates = {"/opt/homebrew/bin/copilot", "/usr/local/bin/copilot"}};
    return locate_program(environment, search);
}

std::optional<VersionTriple> CopilotAdapter::probe_version(fs::path const& program,
                                                           Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    std::string_view const line = trim_white_space(first_line(*out));
    if (!line.starts_with(copilot_version_prefix)) return std::nullopt;
    std::string_view rest = line.substr(copilot_version_prefix.size());
    while (rest.ends_with('.')) rest.remove_suffix(1);
    return parse_version(cut_at_any(rest, " +-"));
}

VersionTriple CopilotAdapter::min_version() const { return {1, 0, 106}; }

std::vector<std::string> CopilotAdapter::add_mcp_server(std::string_view name, std::string_view address,
                                                        EntryScope) const {
    return {"mcp", "add", "--transport", "http", std::string(name), std::string(address)};
}

std::string_view CopilotAdapter::branch_prefix() const { return "copilot/"; }

ModeLadder const& CopilotAdapter::mode_ladder() const {
    static ModeLadder const ladder{{copilot_mode("#plan")}, {copilot_mode("#agent")}, {copilot_mode("#autopilot")}};
    return ladder;
}

std::string_view CopilotAdapter::default_mode() const { return copilot_mode("#agent"); }
std::string_view CopilotAdapter::plan_mode() const { return copilot_mode("#plan"); }

bool CopilotAdapter::mode_lasts(std::string_view mode) const { return mode != copilot_mode("#plan"); }

bool CopilotAdapter::keeps_one_login() const { return true; }
bool CopilotAdapter::probes_with_own_mcp() const { return true; }
bool CopilotAdapter::asked_model_counts() const { return true; }

std::optional<std::vector<std::string>> CopilotAdapter::enable_mcp_server(std::string_view name) const {
    return std::vector<std::string>{"mcp", "enable", std::string(name)};
}

}  // namespace corvane
