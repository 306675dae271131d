/*
 * Finds the GitHub Copilot program and judges its setup mostly from files: sign-in, MCP servers
 * and the state of one server entry are read from the Copilot folder, and the program is run only
 * to ask its version. That version output also settles identity, since another program may be
 * called copilot; the verdicts sit in a process-wide cache that is_copilot_cli fills and
 * is_installed consults. For a run, instructions are written to a file whose folder is passed in
 * an environment variable, while switched-off servers become launch arguments.
 */
#include "agents/copilot/copilot_adapter.hpp"

#include <string>

#include <fmt/format.h>

#include "agents/jsonc.hpp"
#include "agents/person_files.hpp"
#include "agents/program_cache.hpp"
#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "json/members.hpp"
#include "store/sha256.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Hands out references to statics, so the string_views returned by default_mode and plan_mode stay
// valid. Any fragment other than "#plan" and "#agent" gives the autopilot id.
std::string const& copilot_mode(std::string_view fragment) {
    static std::string const plan = std::string(copilot_session_modes_address) + "#plan";
    static std::string const agent = std::string(copilot_session_modes_address) + "#agent";
    static std::string const autopilot = std::string(copilot_session_modes_address) + "#autopilot";
    return fragment == "#plan" ? plan : fragment == "#agent" ? agent : autopilot;
}

ProgramCache<bool>& identity_cache() {
    static ProgramCache<bool> cache;
    return cache;
}

ProgramSearch copilot_search(CandidateTest test) {
    return {.name = "copilot",
            .home_candidates = {".local/bin/copilot"},
            .fixed_candidates = {"/opt/homebrew/bin/copilot", "/usr/local/bin/copilot"},
            .test = std::move(test)};
}

// A variable whose value is not empty after trimming.
bool is_set(Environment const& environment, std::string_view name) {
    auto const value = environment_value(environment, name);
    return value && !trim_white_space(*value).empty();
}

// A GitHub token counts unless it is a classic personal access token ("ghp_"-like prefix).
bool counts_as_token(Environment const& environment, std::string_view name) {
    auto const value = environment_value(environment, name);
    if (!value) return false;
    std::string_view const token = trim_white_space(*value);
    if (token.empty()) return false;
    // Too short to hold the four-character prefix, and the indexing below needs at least four
    // characters.
    if (token.size() < 4) return true;
    // Three lower-case letters and an underscore: "ghp_x" is turned down, while "github_pat_x"
    // counts because its fourth character is 'h'.
    bool const classic = token[0] >= 'a' && token[0] <= 'z' && token[1] >= 'a' && token[1] <= 'z' &&
                         token[2] >= 'a' && token[2] <= 'z' && token[3] == '_';
    return !classic;
}

std::string_view without_trailing_slashes(std::string_view address) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return address;
}

// Looks for a JSON file whose serverUrl equals the address apart from trailing slashes. Files that
// cannot be read or lack the member are skipped, and a folder that cannot be opened, such as a
// missing one, means no sign-in.
bool holds_sign_in_for(fs::path const& folder, std::string_view address) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return false;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return false;
        if (it->path().extension() != ".json") continue;
        auto const document = read_jsonc_file(it->path());
        if (!document) continue;
        auto const url = json_read::owned_string_at(*document, "serverUrl");
        if (url && without_trailing_slashes(*url) == without_trailing_slashes(address)) return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> copilot_folder(Environment const& environment) {
    // An empty COPILOT_HOME counts as unset and falls through to HOME.
    if (auto const home = environment_value(environment, "COPILOT_HOME"); home && !home->empty()) return fs::path(*home);
    if (auto const home = environment_value(environment, "HOME"); home && !home->empty())
        return fs::path(*home) / ".copilot";
    return std::nullopt;
}

bool is_copilot_cli(fs::path const& program, Environment const& environment) {
    // The key is taken before the run, so if the file is replaced meanwhile the answer is stored
    // under the old key and not found for the new file.
    auto const key = program_key(program);
    if (auto const known = identity_cache().find(key)) return *known;
    auto const out = run_version_probe(program, environment);
    // A failed run is not stored, so the next call tries again; a program that answers with other
    // text is remembered as not Copilot.
    if (!out) return false;
    bool const answer = CopilotAdapter::version_in(*out).has_value();
    identity_cache().store(key, answer);
    return answer;
}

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
    return locate_program(environment,
                          copilot_search([&](fs::path const& program) { return is_copilot_cli(program, environment); }));
}

bool CopilotAdapter::is_installed(Environment const& environment) const {
    // Runs nothing: a candidate not yet in the cache is taken for Copilot, so the answer can be
    // true here while locate_binary later finds none.
    auto const not_known_other = [](fs::path const& program) {
        return identity_cache().find(program_key(program)).value_or(true);
    };
    return locate_program(environment, copilot_search(not_known_other)).has_value();
}

std::optional<VersionTriple> CopilotAdapter::probe_version(fs::path const& program,
                                                           Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    return version_in(*out);
}

std::optional<VersionTriple> CopilotAdapter::version_in(std::string_view out) {
    std::string_view const line = trim_white_space(first_line(out));
    // After trimming, a line with the prefix alone is "GitHub Copilot CLI", 18 characters long,
    // and holds no version.
    if (line.size() <= 18 || !line.starts_with(copilot_version_prefix)) return std::nullopt;
    std::string_view rest = line.substr(copilot_version_prefix.size());
    while (rest.ends_with('.')) rest.remove_suffix(1);
    // For "GitHub Copilot CLI 1.0.106-2." the final dot is already gone and the cut leaves
    // "1.0.106".
    return parse_version(cut_at_any(rest, " +-"));
}

VersionTriple CopilotAdapter::min_version() const { return {1, 0, 106}; }

bool CopilotAdapter::probe_sign_in(fs::path const&, Environment const& environment, VersionTriple const&) const {
    // An empty environment gives nothing to judge by, so the answer is true, as it is below when
    // no Copilot folder can be named. A folder without a readable config.json, however, means
    // signed out.
    if (environment.empty()) return true;
    for (std::string_view const name : {"COPILOT_GITHUB_TOKEN", "COPILOT_PROVIDER_BASE_URL", "COPILOT_OFFLINE"})
        if (is_set(environment, name)) return true;
    if (counts_as_token(environment, "GH_TOKEN") || counts_as_token(environment, "GITHUB_TOKEN")) return true;
    auto const folder = copilot_folder(environment);
    if (!folder) return true;
    auto const config = read_jsonc_file(*folder / "config.json");
    if (!config || !config->is_object()) return false;
    auto const users = config->find("loggedInUsers");
    return users != config->end() && users->is_array() && !users->empty();
}

// Each failure returns an empty list, so callers cannot tell an unreadable file from one without
// servers.
std::vector<McpEntry> CopilotAdapter::mcp_config(Environment const& environment, std::span<fs::path const>) const {
    std::vector<McpEntry> entries;
    auto const folder = copilot_folder(environment);
    if (!folder) return entries;
    auto const config = read_jsonc_file(*folder / "mcp-config.json");
    if (!config || !config->is_object()) return entries;
    auto const servers = config->find("mcpServers");
    if (servers == config->end() || !servers->is_object()) return entries;
    for (auto const& [name, server] : servers->items()) entries.emplace_back(name, server);
    return entries;
}

// Works from files alone and does not run the program. The checks go in order and the first
// failure returns, so a disabled entry that also lacks a sign-in is reported as CorvaneOff. A
// mcp-config.json that cannot be read shows up as CorvaneMissing, because mcp_config then returns
// no entries.
CorvaneServerState CopilotAdapter::corvane_server_state(fs::path const&, Environment const& environment,
                                                        fs::path const&, std::string_view entry_name,
                                                        std::string_view address) const {
    auto const folder = copilot_folder(environment);
    if (!folder) return CorvaneCheck::NoAnswer{};
    std::string const server(entry_name);
    std::string const url(address);
    auto const entries = mcp_config(environment, {});
    auto const entry = std::ranges::find(entries, server, &McpEntry::first);
    if (entry == entries.end()) return CorvaneCheck::NotReady{NotReady::CorvaneMissing{url, server}};
    auto const entry_url = json_read::owned_string_at(entry->second, "url");
    if (!entry_url || without_trailing_slashes(*entry_url) != without_trailing_slashes(address))
        return CorvaneCheck::NotReady{NotReady::CorvaneElsewhere{url, server}};
    // A missing or unreadable settings.json disables nothing, and list items that are not strings
    // never equal the name.
    if (auto const settings = read_jsonc_file(*folder / "settings.json"); settings && settings->is_object()) {
        auto const disabled = settings->find("disabledMcpServers");
        if (disabled != settings->end() && disabled->is_array() &&
            std::ranges::any_of(*disabled, [&](nlohmann::json const& name) { return name == server; }))
            return CorvaneCheck::NotReady{NotReady::CorvaneOff{server}};
    }
    if (holds_sign_in_for(*folder / "mcp-oauth-config", address)) return CorvaneCheck::Connected{};
    return CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{server}};
}

// Returns only the one variable to add. An empty result means that no folder or file could be
// prepared, so the run gets no instructions this way. The switched-off names are unused here
// because launch_args carries them.
Environment CopilotAdapter::runner_environment(fs::path const&, RunnerSpec const& spec, fs::path const&,
                                               std::string_view instructions, std::span<std::string const>,
                                               Environment const& environment) const {
    fs::path folder;
    if (spec.instructions_folder) {
        folder = *spec.instructions_folder;
    } else {
        auto const scratch = runner_temp_folder();
        if (!scratch) return {};
        // The name uses the first 16 hex digits of the hash, so equal instructions share a folder
        // and different ones do not overwrite each other's file.
        folder = *scratch / fmt::format("copilot-instructions-{}", sha256_hex(instructions).substr(0, 16));
    }
    std::string const content = fmt::format("---\napplyTo: \"**\"\n---\n{}\n", instructions);
    fs::path const file = folder / "corvane.instructions.md";
    // A file that cannot be read gives an empty optional, which differs from any content, so it is
    // written; an identical file is left untouched.
    if (read_whole_file(file) != content) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return {};
        if (!replace_file(file, content)) return {};
    }
    std::string value = folder.string();
    // Folders already in the variable stay first: "/a" and "/b" give "/a,/b". A blank value is
    // dropped, which avoids a leading comma.
    if (auto const existing = environment_value(environment, "COPILOT_CUSTOM_INSTRUCTIONS_DIRS");
        existing && !trim_white_space(*existing).empty())
        value = fmt::format("{},{}", *existing, value);
    return {{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", std::move(value)}};
}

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

// Compares whole ids, so only the full plan address with its fragment is short-lived; a bare
// "plan" would count as lasting.
bool CopilotAdapter::mode_lasts(std::string_view mode) const { return mode != copilot_mode("#plan"); }

bool CopilotAdapter::keeps_one_login() const { return true; }
bool CopilotAdapter::probes_with_own_mcp() const { return true; }
bool CopilotAdapter::asked_model_counts() const { return true; }

std::optional<std::vector<std::string>> CopilotAdapter::enable_mcp_server(std::string_view name) const {
    return std::vector<std::string>{"mcp", "enable", std::string(name)};
}

}  // namespace corvane
