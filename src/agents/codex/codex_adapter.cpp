/*
 * Answers the application's questions about Codex: where its program is, which version it has,
 * whether someone is signed in, which MCP servers it knows and how a run is set up. The answers
 * come from two sources: short runs of the program (version, sign-in, server list) and the
 * configuration file read through codex_config. Methods that add a server or sign in to one only
 * build argument lists and run nothing. The adapter itself caches nothing between calls.
 */
#include "agents/codex/codex_adapter.hpp"

#include <algorithm>

#include "agents/codex/codex_config.hpp"
#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's characters, so it must not outlive them. "host/mcp//"
// becomes "host/mcp", and an empty address stays empty because ends_with is then false.
std::string_view without_trailing_slashes(std::string_view address) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return address;
}

// Names Codex's dotted configuration keys can carry: ASCII letters, digits, '-' and '_'.
bool is_bare_key(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return json::is_ascii_alnum(c) || c == '-' || c == '_';
    });
}

}  // namespace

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
        // Cutting at '+' or '-' drops build and pre-release parts: "0.160.0-alpha.2" is read as
        // "0.160.0". The return ends the search whatever version_from_word makes of the word.
        if (word.front() >= '0' && word.front() <= '9') return version_from_word(cut_at_any(word, "+-"));
    }
    return std::nullopt;
}

VersionTriple CodexAdapter::min_version() const { return {0, 159, 3}; }

bool CodexAdapter::probe_sign_in(fs::path const& program, Environment const& environment,
                                 VersionTriple const&) const {
    // Only a run that ends with exit code 1 says signed out; the output is not read.
    auto const answer = run_agent_probe(program, {"login", "status"}, environment);
    // No answer at all, like exit codes 0 and 2, yields true: an undecided probe counts as signed
    // in.
    return !(answer && answer->exit_code == 1);
}

std::vector<McpEntry> CodexAdapter::mcp_config(Environment const& environment, std::span<fs::path const>) const {
    return codex_config_servers(environment);
}

// The checks go in a fixed order and the first that fails decides: entry missing, other address,
// switched off, then sign-in. An entry that is both disabled and at another address is therefore
// reported as CorvaneElsewhere. NoAnswer means that nothing could be concluded, not that the
// server is absent.
CorvaneServerState CodexAdapter::corvane_server_state(fs::path const& program, Environment const& environment,
                                                      fs::path const& working_folder, std::string_view entry_name,
                                                      std::string_view address) const {
    Command const command{.program = program.string(),
                          .args = {"mcp", "list", "--json"},
                          .working_folder = working_folder.string(),
                          .environment = environment};
    auto const answer =
        run_captured(command, codex_mcp_list_time_limit, with_runs_stop({.stdout_cap = agent_probe_output_limit}));
    // Output that reaches the cap may have been cut off, so it is treated like a failed run
    // instead of being parsed as a partial list.
    if (!answer || answer->exit_code != 0 || answer->out.size() >= agent_probe_output_limit)
        return CorvaneCheck::NoAnswer{};
    auto const list = json::parse_value(answer->out);
    if (!list || !list->is_array()) return CorvaneCheck::NoAnswer{};
    std::string const server(entry_name);
    std::string const url(address);
    auto const entry = std::ranges::find_if(*list, [&](nlohmann::json const& item) {
        if (!item.is_object()) return false;
        auto const name = item.find("name");
        return name != item.end() && name->is_string() && name->get_ref<std::string const&>() == server;
    });
    if (entry == list->end()) return CorvaneCheck::NotReady{NotReady::CorvaneMissing{url, server}};
    // Points into list, which stays alive and unchanged to the end of the method. It stays null
    // when transport or its url is missing, and that is reported the same way as a different
    // address.
    nlohmann::json const* listed_url = nullptr;
    if (auto const transport = entry->find("transport"); transport != entry->end() && transport->is_object()) {
        if (auto const found = transport->find("url"); found != transport->end()) listed_url = &*found;
    }
    if (listed_url == nullptr || !listed_url->is_string() ||
        without_trailing_slashes(listed_url->get_ref<std::string const&>()) != without_trailing_slashes(address))
        return CorvaneCheck::NotReady{NotReady::CorvaneElsewhere{url, server}};
    // Only a boolean false means off; an entry without "enabled", or with another kind of value
    // there, goes on to the sign-in check.
    if (auto const enabled = entry->find("enabled");
        enabled != entry->end() && enabled->is_boolean() && !enabled->get<bool>())
        return CorvaneCheck::NotReady{NotReady::CorvaneOff{server}};
    auto const auth = entry->find("auth_status");
    if (auth == entry->end() || !auth->is_string()) return CorvaneCheck::NoAnswer{};
    std::string const& status = auth->get_ref<std::string const&>();
    if (status == "not_logged_in") return CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{server}};
    if (status == "bearer_token" || status == "o_auth") return CorvaneCheck::Connected{};
    // Any other status says neither signed in nor signed out, so no verdict is given.
    return CorvaneCheck::NoAnswer{};
}

std::vector<std::string> CodexAdapter::add_mcp_server(std::string_view name, std::string_view address,
                                                      EntryScope) const {
    return {"mcp", "add", std::string(name), "--url", std::string(address)};
}

bool CodexAdapter::adds_through_sign_in() const { return true; }

std::optional<std::vector<std::string>> CodexAdapter::mcp_login_args(std::string_view name) const {
    return std::vector<std::string>{"mcp", "login", std::string(name)};
}

Environment CodexAdapter::runner_environment(fs::path const& program, RunnerSpec const&, fs::path const&,
                                             std::string_view instructions, std::span<std::string const> switched_off,
                                             Environment const&) const {
    // One flat object: each switch-off is a single dotted key, as Codex's `-c` overrides are.
    nlohmann::json config = nlohmann::json::object();
    config["developer_instructions"] = std::string(instructions);
    for (std::string const& name : switched_off) {
        // A name such as "my.server" would add a level to the dotted path, so it gets no override;
        // "docs" yields the key "mcp_servers.docs.enabled" with the value false.
        if (is_bare_key(name)) config["mcp_servers." + name + ".enabled"] = false;
    }
    return {{"CODEX_PATH", program.string()}, {"CODEX_CONFIG", json::dump(config)}};
}

// Names are compared exactly, case included. A configuration that cannot be read or parsed gives
// an empty list, so every name is then accepted.
bool CodexAdapter::takes_mcp_entry(std::string_view entry_name, Environment const& environment) const {
    return std::ranges::none_of(codex_config_servers(environment),
                                [&](McpEntry const& entry) { return entry.first == entry_name; });
}

bool CodexAdapter::takes_additional_directories() const { return true; }

std::string_view CodexAdapter::branch_prefix() const { return "codex/"; }

std::optional<SteeringOption> CodexAdapter::new_session_options() const {
    return SteeringOption{.idle_behavior = "promptRequired", .names_steers = false};
}

bool CodexAdapter::instant_interrupt_available(std::optional<VersionTriple> const& version,
                                               Environment const& environment) const {
    return codex_instant_interrupt(version, environment);
}

// The one table between our names for Codex's modes and the ids the shipped `codex-acp` offers: a
// rung holds our name first, then the adapter's ids for it ("auto" is its agent mode,
// "full-access" its agent mode with full access).
ModeLadder const& CodexAdapter::mode_ladder() const {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static ModeLadder const ladder{
        {"plan"}, {"read-only"}, {"workspace-write"}, {"agent", "auto"}, {"agent-full-access", "full-access"}};
    return ladder;
}

std::string_view CodexAdapter::default_mode() const { return "agent"; }

}  // namespace corvane
