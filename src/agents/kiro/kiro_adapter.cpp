#include "agents/kiro/kiro_adapter.hpp"

#include <algorithm>
#include <array>

#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kiro_extra_modes{"spec", "quick-spec", "bug-fix", "semantic_reviewer"};

// The member at the path when every step is an object member, else null.
nlohmann::json const* member_at(nlohmann::json const& value, std::initializer_list<std::string_view> path) {
    nlohmann::json const* at = &value;
    for (std::string_view const key : path) {
        if (!at->is_object()) return nullptr;
        auto const found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

bool is_text(nlohmann::json const* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<std::string const&>() == text;
}

}  // namespace

std::string_view KiroAdapter::display_name() const { return "Kiro"; }
std::string_view KiroAdapter::program_name() const { return "kiro-cli"; }

std::vector<std::string> KiroAdapter::launch_args(std::span<std::string const>) const {
    return {"acp", "--agent-engine=v3", "--auth-method=cli"};
}

std::optional<fs::path> KiroAdapter::locate_binary(Environment const& environment) const {
    ProgramSearch const search{.name = "kiro-cli",
                               .home_candidates = {".local/bin/kiro-cli"},
                               .fixed_candidates = {"/opt/homebrew/bin/kiro-cli", "/usr/local/bin/kiro-cli"}};
    return locate_program(environment, search);
}

std::optional<VersionTriple> KiroAdapter::probe_version(fs::path const& program,
                                                        Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    std::string_view const line = trim_white_space(first_line(*out));
    static constexpr std::string_view prefix = "kiro-cli ";
    if (!line.starts_with(prefix)) return std::nullopt;
    return parse_version(cut_at_any(line.substr(prefix.size()), " +-"));
}

VersionTriple KiroAdapter::min_version() const { return {3, 8, 2}; }

bool KiroAdapter::probe_sign_in(fs::path const& program, Environment const& environment,
                                VersionTriple const&) const {
    if (auto const key = environment_value(environment, "KIRO_API_KEY"); key && !trim_white_space(*key).empty())
        return true;
    auto const answer = run_agent_probe(program, {"whoami"}, environment);
    return !answer || answer->exit_code == 0;
}

std::vector<std::string> KiroAdapter::add_mcp_server(std::string_view, std::string_view, EntryScope) const {
    return {};
}

bool KiroAdapter::takes_additional_directories() const { return true; }

std::string_view KiroAdapter::branch_prefix() const { return "kiro/"; }

ModeLadder const& KiroAdapter::mode_ladder() const {
    static ModeLadder const ladder{{"plan"}, {"vibe"}, {"autonomous"}};
    return ladder;
}

std::string_view KiroAdapter::default_mode() const { return "vibe"; }

std::span<std::string_view const> KiroAdapter::extra_modes() const { return kiro_extra_modes; }

bool KiroAdapter::mode_lasts(std::string_view mode) const {
    return mode != "plan" && std::ranges::find(kiro_extra_modes, mode) == kiro_extra_modes.end();
}

bool KiroAdapter::asked_model_counts() const { return true; }

std::optional<std::string> KiroAdapter::cancelled_interaction(nlohmann::json const& update) const {
    if (!is_text(member_at(update, {"sessionUpdate"}), "session_info_update")) return std::nullopt;
    if (!is_text(member_at(update, {"_meta", "kiro", "kind"}), "interaction_resolved")) return std::nullopt;
    if (!is_text(member_at(update, {"_meta", "kiro", "outcome"}), "cancelled")) return std::nullopt;
    auto const* id = member_at(update, {"_meta", "kiro", "toolCallId"});
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

}  // namespace corvane
