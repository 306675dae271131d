/*
 * Describes how OpenCode is found, started and configured, and keeps an MCP server entry with
 * OAuth settings in its config. Nearly all config work depends on one of two file layouts, chosen
 * from the environment or, for the state check, from the probed program's major version. The state
 * check goes from version to entry, address, OAuth values, enabled flag and stored tokens, and the
 * first step that fails decides the answer. Writing an entry picks the file, then the place inside
 * it, then edits the text. Settings for a single runner travel in an environment variable, so the
 * person's config files stay unchanged.
 */
#include "agents/opencode/opencode_adapter.hpp"

#include <fmt/format.h>

#include "agents/jsonc.hpp"
#include "agents/person_files.hpp"
#include "agents/program_cache.hpp"
#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "store/sha256.hpp"
#include "util/ids.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// One cache for the whole process, created on first use and shared by all adapter instances.
ProgramCache<VersionTriple>& version_cache() {
    static ProgramCache<VersionTriple> cache;
    return cache;
}

std::string_view without_trailing_slashes(std::string_view address) {
    while (address.ends_with('/')) address.remove_suffix(1);
    return address;
}

// Only slashes at the end are forgiven: "x/mcp//" equals "x/mcp", but a difference in case or path
// makes another server.
bool same_server_address(std::string_view a, std::string_view b) {
    return without_trailing_slashes(a) == without_trailing_slashes(b);
}

using json_read::member;

// In the database layout the decision is left to config_mcp_servers. Otherwise the entry must be
// an object under "mcp", so a value such as false does not count.
bool file_holds_server(nlohmann::json const& document, std::string_view name, bool database_layout) {
    if (database_layout) return config_mcp_servers(document).contains(std::string(name));
    auto const* mcp = member(document, "mcp");
    auto const* server = mcp ? member(*mcp, name) : nullptr;
    return server != nullptr && server->is_object();
}

// Prefers a file that already has the entry, then an existing config file, then a new
// opencode.jsonc. Writing elsewhere while an entry exists would leave two entries for one server.
fs::path config_file_to_write(OpencodePaths const& paths, std::string_view name) {
    bool const database_layout = paths.layout == OpencodeLayout::Database;
    auto const files = opencode_config_files(paths);
    // Goes through the list from its end, so of several files with the entry the last listed one
    // is edited. A file that cannot be read as JSONC is skipped.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        auto const document = read_jsonc_file(*it);
        if (document && file_holds_server(*document, name, database_layout)) return *it;
    }
    std::vector<std::string_view> names{"opencode.jsonc", "opencode.json"};
    // The name config.json is considered only outside the database layout.
    if (!database_layout) names.emplace_back("config.json");
    for (std::string_view const file : names) {
        std::error_code error;
        // With the error code a failed check counts as "not there" and does not throw.
        if (fs::exists(paths.config_dir / file, error)) return paths.config_dir / file;
    }
    return paths.config_dir / "opencode.jsonc";
}

// Where the entry goes in the file, and whether with snake-case OAuth keys (the nested form).
std::pair<std::vector<std::string>, bool> entry_place(std::string_view text, std::string_view name,
                                                      bool database_layout) {
    std::string const server(name);
    if (!database_layout) return {{"mcp", server}, false};
    // Text that does not parse becomes a null document: no entry is found in it and the nested
    // place is returned.
    nlohmann::json const document = parse_jsonc(text).value_or(nlohmann::json());
    auto const* mcp = member(document, "mcp");
    auto const* servers = mcp ? member(*mcp, "servers") : nullptr;
    auto const* nested = servers ? member(*servers, name) : nullptr;
    // An entry in the nested place wins over one directly under "mcp".
    if (nested != nullptr && nested->is_object()) return {{"mcp", "servers", server}, true};
    auto const* direct = mcp ? member(*mcp, name) : nullptr;
    auto const type = direct ? json_read::owned_string_at(*direct, "type") : std::nullopt;
    // Directly under "mcp" an object counts as a server only with a known type. For server x,
    // {"mcp":{"x":{"type":"remote"}}} keeps mcp.x with camel-case keys; without the type the
    // result is mcp.servers.x with snake-case keys.
    if (type == "remote" || type == "local") return {{"mcp", server}, false};
    return {{"mcp", "servers", server}, true};
}

// The instructions in a file of their own in the scratch folder, shared by identical texts.
std::optional<fs::path> instructions_file(std::string_view instructions) {
    auto const scratch = runner_temp_folder();
    if (!scratch) return std::nullopt;
    // The name carries the first 16 hex digits of the text's hash, so changed instructions get a
    // new file and runners already using the old one are not disturbed.
    fs::path const file =
        *scratch / fmt::format("opencode-instructions-{}.md", sha256_hex(instructions).substr(0, 16));
    // The content is compared, not just the name: a missing or altered file is written again, and
    // a matching one is left alone.
    if (read_whole_file(file) == instructions) return file;
    if (!replace_file(file, instructions)) return std::nullopt;
    return file;
}

// For callers that only need to know whether there are paths; the error text is dropped here.
// write_server_entry calls opencode_paths itself because it reports that text.
std::optional<OpencodePaths> current_paths(Environment const& environment) {
    auto paths = opencode_paths(environment, opencode_uses_database(environment));
    if (!paths) return std::nullopt;
    return std::move(*paths);
}

}  // namespace

std::string oauth_client_id(std::string_view address) {
    if (address.size() >= 12 && address.starts_with("https://") && address.ends_with("/mcp")) {
        address.remove_suffix(4);
        return fmt::format("{}{}", address, opencode_client_path);
    }
    // Not of the usual "https://…/mcp" form: the client lives on the service's own site (a build setting).
    return fmt::format("https://{}{}", CORVANE_SERVICE_HOST, opencode_client_path);
}

// The key style must fit the place chosen by entry_place. corvane_server_state compares entries
// with the same client id and redirect address, so changing either value makes entries written
// earlier count as missing.
nlohmann::json opencode_server_entry(std::string_view address, bool snake_case_keys) {
    nlohmann::json oauth = nlohmann::json::object();
    oauth[snake_case_keys ? "client_id" : "clientId"] = oauth_client_id(address);
    oauth[snake_case_keys ? "redirect_uri" : "redirectUri"] = opencode_redirect_uri;
    return {{"type", "remote"}, {"url", std::string(address)}, {"oauth", std::move(oauth)}};
}

std::string_view OpencodeAdapter::display_name() const { return "OpenCode"; }
std::string_view OpencodeAdapter::program_name() const { return "opencode"; }

std::vector<std::string> OpencodeAdapter::launch_args(std::span<std::string const>) const { return {"acp"}; }

std::optional<fs::path> OpencodeAdapter::locate_binary(Environment const& environment) const {
    ProgramSearch const search{.name = "opencode",
                               .home_candidates = {".opencode/bin/opencode"},
                               .fixed_candidates = {"/opt/homebrew/bin/opencode", "/usr/local/bin/opencode"}};
    return locate_program(environment, search);
}

// Only a version that could be parsed is cached. After a failed run or unreadable output the next
// call starts the program again.
std::optional<VersionTriple> OpencodeAdapter::probe_version(fs::path const& program,
                                                            Environment const& environment) const {
    auto const key = program_key(program);
    if (auto const cached = version_cache().find(key)) return cached;
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    auto const version = version_in(*out);
    if (version) version_cache().store(key, *version);
    return version;
}

std::optional<VersionTriple> OpencodeAdapter::version_in(std::string_view out) {
    // The first piece that starts with a digit once its leading "v"s are gone ("v1.18.40").
    for (std::string_view word : white_space_words(out)) {
        // For a word made only of "v"s the search finds nothing and returns the largest size
        // value; the minimum cuts that to the word's length, leaving it empty.
        word.remove_prefix(std::min(word.find_first_not_of('v'), word.size()));
        // The first word starting with a digit decides, and later words are not tried.
        // "v1.18.40-beta" loses its "v" and is cut at the "-", leaving "1.18.40".
        if (!word.empty() && word.front() >= '0' && word.front() <= '9')
            return version_from_word(cut_at_any(word, "-+"));
    }
    return std::nullopt;
}

VersionTriple OpencodeAdapter::min_version() const { return {1, 18, 32}; }

bool OpencodeAdapter::keeps_agent_variables() const { return true; }

// Address and scope are ignored: these are the same arguments as in mcp_login_args, and the entry
// itself is written by write_server_entry.
std::vector<std::string> OpencodeAdapter::add_mcp_server(std::string_view name, std::string_view, EntryScope) const {
    return {"mcp", "auth", std::string(name)};
}

std::vector<McpEntry> OpencodeAdapter::mcp_config(Environment const& environment,
                                                  std::span<fs::path const>) const {
    auto const paths = current_paths(environment);
    return paths ? read_opencode_mcp_servers(*paths) : std::vector<McpEntry>{};
}

CorvaneServerState OpencodeAdapter::corvane_server_state(fs::path const& program, Environment const& environment,
                                                         fs::path const&, std::string_view entry_name,
                                                         std::string_view address) const {
    std::string const server(entry_name);
    std::string const url(address);
    auto const version = probe_version(program, environment);
    // Without a version the layout is unknown, so the result is "no answer" and not a claim that
    // the entry is missing.
    if (!version) return CorvaneCheck::NoAnswer{};
    // The layout follows the program being checked: 1.18.40 reads the older layout, 2.0.0 the
    // database one.
    auto const paths = opencode_paths(environment, version->major >= 2);
    if (!paths) return CorvaneCheck::NoAnswer{};
    auto const servers = read_opencode_mcp_servers(*paths);
    auto const entry = std::ranges::find(servers, server, &McpEntry::first);
    if (entry == servers.end()) return CorvaneCheck::NotReady{NotReady::CorvaneMissing{url, server}};
    auto const entry_url = json_read::owned_string_at(entry->second, "url");
    // An entry without a text "url" is treated like one that points to another server.
    if (!entry_url || !same_server_address(*entry_url, address))
        return CorvaneCheck::NotReady{NotReady::CorvaneElsewhere{url, server}};
    auto const* oauth = member(entry->second, "oauth");
    // An entry with missing or different OAuth values gets the same state as no entry at all.
    if (oauth == nullptr || json_read::owned_string_at(*oauth, "clientId") != oauth_client_id(address) ||
        json_read::owned_string_at(*oauth, "redirectUri") != opencode_redirect_uri)
        return CorvaneCheck::NotReady{NotReady::CorvaneMissing{url, server}};
    // Only an explicit false turns the server off; an absent flag or a value of another type lets
    // the check go on.
    if (auto const* enabled = member(entry->second, "enabled"); enabled != nullptr && *enabled == false)
        return CorvaneCheck::NotReady{NotReady::CorvaneOff{server}};
    // Tokens are looked up with the address as the config spells it, which may differ from the
    // wanted one by trailing slashes.
    auto const signed_in = read_opencode_mcp_tokens(*paths, entry_name, *entry_url);
    if (signed_in.state == StoredSignIn::CannotTell) return CorvaneCheck::NoAnswer{};
    // The address the tokens were stored for must match too; a sign-in to another server under the
    // same name counts as signed out.
    if (signed_in.state == StoredSignIn::Present && same_server_address(signed_in.server_url, address))
        return CorvaneCheck::Connected{};
    return CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{server}};
}

EntryWrite OpencodeAdapter::write_server_entry(Environment const& environment, std::string_view name,
                                               std::string_view address) const {
    bool const database_layout = opencode_uses_database(environment);
    auto const paths = opencode_paths(environment, database_layout);
    if (!paths) return std::unexpected(paths.error());
    fs::path const file = config_file_to_write(*paths, name);
    std::error_code error;
    // A folder that already exists is no error here.
    fs::create_directories(file.parent_path(), error);
    if (error) return std::unexpected(error.message());
    std::string text;
    if (fs::exists(file, error)) {
        auto bytes = read_whole_file(file);
        // Going on with empty text after a failed read would replace the person's whole config
        // with just this entry.
        if (!bytes) return std::unexpected(fmt::format("{} could not be read", display_path(file)));
        text = std::move(*bytes);
    }
    // The place is worked out from the very text that is edited next, so keys and content belong
    // together.
    auto const [keys, snake_case_keys] = entry_place(text, name, database_layout);
    auto const edited = write_opencode_config(text, keys, opencode_server_entry(address, snake_case_keys));
    // Returning here leaves the file as it was; it is replaced only after the edit succeeded.
    if (!edited) return std::unexpected(fmt::format("{} is not a config corvane can add to", display_path(file)));
    return replace_file(file, *edited);
}

bool OpencodeAdapter::adds_through_sign_in() const { return true; }

std::optional<std::vector<std::string>> OpencodeAdapter::mcp_login_args(std::string_view name) const {
    return std::vector<std::string>{"mcp", "auth", std::string(name)};
}

bool OpencodeAdapter::login_command_opens_browser(fs::path const& program, Environment const& environment) const {
    // From version 2 on the login command only prints the sign-in address.
    auto const version = probe_version(program, environment);
    // An unknown version counts as one that opens the browser: no version and 1.18.40 give true,
    // 2.0.0 gives false.
    return !version || version->major < 2;
}

std::optional<fs::path> OpencodeAdapter::login_command_folder(Environment const& environment) const {
    auto const paths = current_paths(environment);
    return paths ? paths->extra_dir : std::nullopt;
}

Environment OpencodeAdapter::runner_environment(fs::path const&, RunnerSpec const&, fs::path const&,
                                                std::string_view instructions,
                                                std::span<std::string const> switched_off,
                                                Environment const& environment) const {
    nlohmann::json overlay = nlohmann::json::object();
    // If the file cannot be written, the key is left out and the runner starts without these
    // instructions.
    if (auto const file = instructions_file(instructions)) overlay["instructions"] = nlohmann::json::array({file->string()});
    if (!switched_off.empty()) {
        std::vector<McpEntry> servers;
        // Without paths the list stays empty, and each switched-off name still gets its bare
        // enabled flag.
        if (auto const paths = current_paths(environment)) servers = read_opencode_mcp_servers(*paths);
        nlohmann::json mcp = nlohmann::json::object();
        for (std::string const& name : switched_off) {
            auto const found = std::ranges::find(servers, name, &McpEntry::first);
            auto const url = found == servers.end() ? std::nullopt : json_read::owned_string_at(found->second, "url");
            // A server whose url is known is repeated as a full remote entry with enabled false;
            // one not found, or without a url, gets only {"enabled": false}.
            mcp[name] = url ? nlohmann::json{{"type", "remote"}, {"url", *url}, {"enabled", false}}
                            : nlohmann::json{{"enabled", false}};
        }
        overlay["mcp"] = std::move(mcp);
    }
    // The variable is set even when there is nothing to add, with an empty object as its value.
    // Only this one variable is returned, not a copy of the given environment.
    return {{"OPENCODE_CONFIG_CONTENT", json::dump(overlay)}};
}

bool OpencodeAdapter::takes_mcp_entry(std::string_view, Environment const&) const { return false; }

bool OpencodeAdapter::echoes_requested_modes() const { return true; }

ForkSupport OpencodeAdapter::fork_support(std::optional<VersionTriple> const& version) const {
    // Only 2.1.x forks: 2.1.5 gives OwnFork, while 2.0.9, 2.2.0 and an unknown version give
    // Cannot.
    return version && version->major == 2 && version->minor == 1 ? ForkSupport::OwnFork : ForkSupport::Cannot;
}

// The type checks come before the read because the update is agent data: a missing or non-text
// name yields nothing where get would throw.
std::optional<std::string> OpencodeAdapter::tool_name(nlohmann::json const& update) const {
    if (!update.is_object()) return std::nullopt;
    auto const name = update.find("name");
    if (name == update.end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::string_view OpencodeAdapter::branch_prefix() const { return "opencode/"; }

ModeLadder const& OpencodeAdapter::mode_ladder() const {
    // Static because a reference is returned; it stays valid after the call. default_mode names a
    // mode from here, so the two have to change together.
    static ModeLadder const ladder{{"plan"}, {"build"}};
    return ladder;
}

std::string_view OpencodeAdapter::default_mode() const { return "build"; }

}  // namespace corvane
