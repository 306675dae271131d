/*
 * Answers what the program needs to know to run Kiro: where its binary is, whether its version and
 * sign-in are usable, which arguments and modes it takes. Many answers are constants, two come
 * from running the binary, and one step rewrites a folder on disk. The two probes treat doubt
 * differently: an unreadable version gives nothing, while a sign-in check without an answer counts
 * as signed in.
 */
#include "agents/kiro/kiro_adapter.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "agents/adapter_utilities.hpp"
#include "agents/kiro/kiro_extension.hpp"
#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Used both as the list of extra modes and as the exclusions in mode_lasts, so a change here
// alters both answers.
constexpr std::array<std::string_view, 4> kiro_extra_modes{"spec", "quick-spec", "bug-fix", "semantic_reviewer"};

std::expected<void, std::error_code> write_text_file(fs::path const& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // A stream need not set errno, and an error code of zero would read as no error, so EIO stands
    // in for zero.
    if (!out) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so a late failure such as a full disk shows up in
    // the test that follows.
    out.close();
    if (!out) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    return {};
}

// Returns the folders it made, the one with the instructions first. The first error ends the work,
// and whatever was written before it stays on disk.
std::expected<std::vector<fs::path>, std::error_code> write_workspace(fs::path const& agent_folder,
                                                                      std::string_view instructions,
                                                                      std::span<McpEntry const> entries) {
    // The old folder goes first, so that server entries from an earlier call do not linger when
    // this call brings none.
    if (auto removed = remove_folder(agent_folder); !removed) return std::unexpected(removed.error());
    fs::path const corvane = agent_folder / "corvane";
    std::error_code error;
    fs::create_directories(corvane, error);
    if (error) return std::unexpected(error);
    if (auto written = write_text_file(corvane / "AGENTS.md", fmt::format("{}\n", instructions)); !written)
        return std::unexpected(written.error());
    if (entries.empty()) return std::vector<fs::path>{corvane};
    // Of entries with the same name the last one given is kept.
    nlohmann::json servers = nlohmann::json::object();
    for (auto const& [name, configuration] : entries) servers[name] = configuration;
    nlohmann::json document = nlohmann::json::object();
    document["mcpServers"] = std::move(servers);
    // The entries get a folder beside the instructions, and that folder is what the caller
    // receives, not the path of the mcp.json nested inside it.
    fs::path const entries_folder = agent_folder / "entries";
    fs::path const settings = entries_folder / ".kiro" / "settings";
    fs::create_directories(settings, error);
    if (error) return std::unexpected(error);
    if (auto written = write_text_file(settings / "mcp.json", json::dump(document)); !written)
        return std::unexpected(written.error());
    return std::vector<fs::path>{corvane, entries_folder};
}

}  // namespace

std::optional<fs::path> kiro_home(Environment const& environment) {
    if (auto const home = environment_value(environment, "KIRO_HOME"); home && !home->empty()) return fs::path(*home);
    if (auto const home = environment_value(environment, "HOME"); home && !home->empty())
        return fs::path(*home) / ".kiro";
    return std::nullopt;
}

std::string_view KiroAdapter::display_name() const { return "Kiro"; }
std::string_view KiroAdapter::program_name() const { return "kiro-cli"; }

// The switched-off names are ignored, so the arguments are the same for each launch.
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
    // The prefix must match exactly, its space included. The rest is cut at a space, plus or minus
    // before parsing, to keep a suffix as in "kiro-cli 3.9.0+abc" out of the number.
    std::string_view const line = trim_white_space(first_line(*out));
    static constexpr std::string_view prefix = "kiro-cli ";
    if (!line.starts_with(prefix)) return std::nullopt;
    return parse_version(cut_at_any(line.substr(prefix.size()), " +-"));
}

VersionTriple KiroAdapter::min_version() const { return {3, 8, 2}; }

bool KiroAdapter::probe_sign_in(fs::path const& program, Environment const& environment,
                                VersionTriple const&) const {
    // A key with more than whitespace in it settles the question without starting the program.
    if (auto const key = environment_value(environment, "KIRO_API_KEY"); key && !trim_white_space(*key).empty())
        return true;
    auto const answer = run_agent_probe(program, {"whoami"}, environment);
    // Only an answer with a nonzero exit code means signed out; a probe that could not answer must
    // not be reported as a sign-out.
    return !answer || answer->exit_code == 0;
}

std::vector<McpEntry> KiroAdapter::mcp_config(Environment const& environment,
                                              std::span<fs::path const> folders) const {
    std::optional<fs::path> settings;
    // With no home known the settings path stays empty, and the folders are still passed on.
    if (auto const home = kiro_home(environment)) settings = *home / "settings" / "mcp.json";
    return kiro_mcp_server_entries(settings, folders);
}

std::vector<std::string> KiroAdapter::add_mcp_server(std::string_view, std::string_view, EntryScope) const {
    return {};
}

bool KiroAdapter::takes_additional_directories() const { return true; }

std::string_view KiroAdapter::branch_prefix() const { return "kiro/"; }

ModeLadder const& KiroAdapter::mode_ladder() const {
    // Static because the method hands out a reference, which has to outlive the call.
    static ModeLadder const ladder{{"plan"}, {"vibe"}, {"autonomous"}};
    return ladder;
}

std::string_view KiroAdapter::default_mode() const { return "vibe"; }

std::span<std::string_view const> KiroAdapter::extra_modes() const { return kiro_extra_modes; }

// True for "vibe" and "autonomous", but also for a name that is not known here, since the test
// works by exclusion.
bool KiroAdapter::mode_lasts(std::string_view mode) const {
    return mode != "plan" && std::ranges::find(kiro_extra_modes, mode) == kiro_extra_modes.end();
}

bool KiroAdapter::asked_model_counts() const { return true; }

AgentExtension const* KiroAdapter::extension() const { return &kiro_extension(); }

// Gives the tool call's id only for a session_info_update whose Kiro metadata reports an
// interaction resolved as cancelled. Interactions with another outcome give nothing.
std::optional<std::string> KiroAdapter::cancelled_interaction(nlohmann::json const& update) const {
    if (json_read::string_at(update, "sessionUpdate") != "session_info_update") return std::nullopt;
    auto const& kiro = json_read::at_path(update, {"_meta", "kiro"});
    if (json_read::string_at(kiro, "kind") != "interaction_resolved") return std::nullopt;
    if (json_read::string_at(kiro, "outcome") != "cancelled") return std::nullopt;
    return json_read::owned_string_at(kiro, "toolCallId");
}

std::vector<fs::path> KiroAdapter::prepare_workspace(RunnerSpec const& spec, std::string_view instructions,
                                                     std::span<McpEntry const> entries) const {
    if (!spec.instructions_folder) return {};
    auto folders = write_workspace(*spec.instructions_folder, instructions, entries);
    if (!folders) {
        // The session still starts, without its instructions and MCP entries.
        log_line(fmt::format("corvane sessions: Kiro's instructions could not be written: {}",
                             folders.error().message()));
        return {};
    }
    return std::move(*folders);
}

}  // namespace corvane
