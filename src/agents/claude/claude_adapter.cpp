/*
 * Answers the agent questions for Claude Code: where its program is, its version and sign-in,
 * which MCP servers it is set up with, and what JSON and environment a session starts with. The
 * methods hold no session state and work from their arguments, the files they read and the probes
 * they run. claude_settings is the shared base of the settings that the server check, the probe
 * and session_meta send under claudeCode.options. main_checkout_folder lets mcp_config find
 * entries recorded for a worktree's main checkout.
 */
#include "agents/claude/claude_adapter.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agents/adapter_utilities.hpp"
#include "agents/claude/claude_hooks.hpp"
#include "agents/jsonc.hpp"
#include "agents/program_search.hpp"
#include "agents/version_probe.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "util/paths.hpp"
#include "util/programs.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The Claude Code system messages its adapter program passes on unchanged.
constexpr std::array<std::string_view, 7> raw_system_subtypes{
    "task_started", "task_progress", "task_updated", "task_notification",
    "bridge_state", "session_state_changed", "code_change_published"};

std::optional<fs::path> home_folder(Environment const& environment) {
    auto const home = environment_value(environment, "HOME");
    if (!home || trim_white_space(*home).empty()) return std::nullopt;
    return fs::path(*home);
}

// A null holder is accepted, so the result of project_entry can be passed straight in. Entries are
// appended without a check for names already there.
void add_entries(std::vector<McpEntry>& entries, nlohmann::json const* holder) {
    if (holder == nullptr || !holder->is_object()) return;
    auto const servers = holder->find("mcpServers");
    if (servers == holder->end()) return;
    for (auto& entry : mcp_servers_entries(*servers)) entries.push_back(std::move(entry));
}

// The value of the first key of `.claude.json`'s `projects` whose lower-cased form is the folder's
// text with "/" separators, lower-cased; keys written with backslashes never match.
nlohmann::json const* project_entry(nlohmann::json const& claude, fs::path const& folder) {
    // The pointer returned leads into `claude`, so that document must outlive its use.
    if (!claude.is_object()) return nullptr;
    auto const projects = claude.find("projects");
    if (projects == claude.end() || !projects->is_object()) return nullptr;
    std::string text = folder.string();
    std::ranges::replace(text, '\\', '/');
    std::string const wanted = to_lower_case(text);
    for (auto const& [key, value] : projects->items())
        if (to_lower_case(key) == wanted) return &value;
    return nullptr;
}

// The main checkout behind a ".git" file ("gitdir: {G}", and G's "commondir"), or the folder.
fs::path checkout_of_git_file(fs::path const& folder, fs::path const& git_file) {
    // A step that fails (unreadable file, other prefix, no commondir) falls back to the folder
    // itself. A relative gitdir is taken from the folder, while an absolute one replaces it in the
    // join below.
    auto const text = read_whole_file(git_file);
    static constexpr std::string_view prefix = "gitdir:";
    if (!text || text->size() < prefix.size() || !text->starts_with(prefix)) return folder;
    std::string_view const written = trim_white_space(std::string_view(*text).substr(prefix.size()));
    fs::path const gitdir = folder / fs::path(std::string(written));
    auto const commondir = read_whole_file(gitdir / "commondir");
    if (!commondir) return folder;
    // For a worktree with gitdir /src/app/.git/worktrees/fix and a commondir of ../.. this gives
    // /src/app/.git, and the result is /src/app. The name test below turns away a bare repository
    // such as /src/app.git, for which the folder is kept.
    auto const common = canonical_path(gitdir / fs::path(std::string(trim_white_space(*commondir))));
    if (!common || common->filename() != ".git" || !common->has_parent_path()) return folder;
    return common->parent_path();
}

nlohmann::json object_of(std::string_view key, nlohmann::json value) {
    nlohmann::json object = nlohmann::json::object();
    object[std::string(key)] = std::move(value);
    return object;
}

// {"PreToolUse": [{"matcher": M, "hooks": [{"type": "command", "command": C}]}]}
nlohmann::json pre_tool_use_hooks(std::string_view matcher, std::string command) {
    nlohmann::json hook = nlohmann::json::object();
    hook["type"] = "command";
    hook["command"] = std::move(command);
    nlohmann::json entry = nlohmann::json::object();
    entry["matcher"] = std::string(matcher);
    entry["hooks"] = nlohmann::json::array({std::move(hook)});
    return object_of("PreToolUse", nlohmann::json::array({std::move(entry)}));
}

// The matcher decides which calls reach the script: the side-chat hooks need SendMessage alone,
// while the Show me rule must see every tool, since a call it is not run for could not be refused.
// Other kinds of hook give none, and session_meta then leaves `hooks` out.
std::optional<nlohmann::json> hooks_for(RunnerHook const& hook) {
    if (auto const* script = std::get_if<runner_hook::SideChatScript>(&hook))
        return pre_tool_use_hooks("SendMessage", side_chat_guard_script(script->name_file));
    if (auto const* rule = std::get_if<runner_hook::ShowMeRule>(&hook))
        return pre_tool_use_hooks("*", fork_rule_script(rule->view_file, rule->allowed_tools));
    if (auto const* mode = std::get_if<runner_hook::SideChatHookMode>(&hook))
        return pre_tool_use_hooks("SendMessage", side_chat_hook_command(mode->executable, mode->side_chat_name));
    return std::nullopt;
}

}  // namespace

nlohmann::json claude_settings(Environment const& environment) {
    nlohmann::json settings = object_of("enabledPlugins", object_of("corvane@corvane", true));
    auto const config_text = environment_value(environment, "CLAUDE_MODEL_CONFIG");
    if (!config_text) return settings;
    // Text that is no JSON object is ignored, which leaves just the plugin switch.
    auto const config = json::parse_value(*config_text);
    if (!config || !config->is_object()) return settings;
    // Found values are copied as they are, whatever their type: {"availableModels": ["opus"],
    // "other": 1} adds availableModels and drops the rest.
    for (char const* key : {"modelOverrides", "availableModels"}) {
        if (auto const found = config->find(key); found != config->end()) settings[key] = *found;
    }
    return settings;
}

// Climbs from the folder towards the root until a `.git` is found: with /src/app/.git a directory,
// /src/app/lib/core gives /src/app.
fs::path main_checkout_folder(fs::path const& folder) {
    auto const canonical = canonical_path(folder);
    fs::path const start = canonical ? *canonical : folder;
    fs::path current = start;
    while (true) {
        fs::path const git = current / ".git";
        std::error_code error;
        // With the error code a failed lookup does not throw; its status is neither directory nor
        // file, so the climb goes on.
        auto const status = fs::status(git, error);
        if (fs::is_directory(status)) return current;
        if (fs::is_regular_file(status)) return checkout_of_git_file(current, git);
        // The root is its own parent and a relative path of one part has none: both end the loop,
        // which gives back the starting folder rather than the last one reached.
        if (!current.has_parent_path() || current.parent_path() == current) return start;
        current = current.parent_path();
    }
}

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
    // The search's test keeps only a yes or no, so the found path is resolved once more to get the
    // program itself.
    return resolve_cmd_shim(*found);
}

std::optional<VersionTriple> ClaudeCodeAdapter::probe_version(fs::path const& program,
                                                              Environment const& environment) const {
    auto const out = run_version_probe(program, environment);
    if (!out) return std::nullopt;
    // Only the first word counts: output such as "2.1.328 (Claude Code)" is read as 2.1.328.
    auto const words = white_space_words(*out);
    if (words.empty()) return std::nullopt;
    return version_from_word(words.front());
}

// The lowest version probe_agent accepts: 2.1.327 is turned away as too old, 2.1.328 passes.
VersionTriple ClaudeCodeAdapter::min_version() const { return {2, 1, 328}; }

bool ClaudeCodeAdapter::probe_sign_in(fs::path const& program, Environment const& environment,
                                      VersionTriple const& version) const {
    if (version < claude_auth_status_since) return true;
    // From here the sign-in counts as given unless the answer is a JSON object whose loggedIn is
    // the boolean false. An unclear answer, such as no output or "loggedIn": "no", leaves the
    // agent ready.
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
// The adapter program answers `_corvane/remoteControl` "method not found": the Claude Code SDK has
// no means to switch remote control.
bool ClaudeCodeAdapter::can_remote_control() const { return false; }
bool ClaudeCodeAdapter::can_rewind() const { return true; }
bool ClaudeCodeAdapter::can_chrome() const { return true; }
bool ClaudeCodeAdapter::shows_mcp_servers() const { return true; }
bool ClaudeCodeAdapter::needs_corvane_server_login() const { return true; }

// Entries come in a fixed order: the top level of .claude.json, then for each folder its project
// entry and that of its main checkout, and last each folder's .mcp.json. Repeated names are all
// kept. Without a HOME or a readable .claude.json the .mcp.json files are still read.
std::vector<McpEntry> ClaudeCodeAdapter::mcp_config(Environment const& environment,
                                                    std::span<fs::path const> folders) const {
    std::vector<McpEntry> entries;
    if (auto const home = home_folder(environment)) {
        if (auto const claude = read_json_bytes_file(*home / ".claude.json")) {
            add_entries(entries, &*claude);
            for (fs::path const& folder : folders) {
                add_entries(entries, project_entry(*claude, folder));
                // When the main checkout is the folder itself, this test keeps its entries from
                // being added twice; for a worktree the two differ and both lookups count.
                if (fs::path const main = main_checkout_folder(folder); main != folder)
                    add_entries(entries, project_entry(*claude, main));
            }
        }
    }
    for (fs::path const& folder : folders) {
        if (auto const project = read_json_bytes_file(folder / ".mcp.json")) add_entries(entries, &*project);
    }
    return entries;
}

// Nothing is checked here: the answer leaves the question to the runner and carries the meta for
// it, shaped like probe_meta's with strictMcpConfig set beside the settings.
CorvaneServerState ClaudeCodeAdapter::corvane_server_state(fs::path const&, Environment const& environment,
                                                           fs::path const&, std::string_view,
                                                           std::string_view) const {
    nlohmann::json options = object_of("settings", claude_settings(environment));
    options["strictMcpConfig"] = true;
    return AskRunner{object_of("claudeCode", object_of("options", std::move(options)))};
}

std::optional<nlohmann::json> ClaudeCodeAdapter::probe_meta(Environment const& environment) const {
    return object_of("claudeCode", object_of("options", object_of("settings", claude_settings(environment))));
}

std::vector<std::string> ClaudeCodeAdapter::add_mcp_server(std::string_view name, std::string_view address,
                                                           EntryScope scope) const {
    return {"mcp", "add", "--transport", "http", "-s", scope == EntryScope::Project ? "local" : "user",
            std::string(name), std::string(address)};
}

Environment ClaudeCodeAdapter::runner_environment(fs::path const& program, RunnerSpec const& spec, fs::path const&,
                                                  std::string_view, std::span<std::string const>,
                                                  Environment const&) const {
    // These are only the pairs to add; agent_process_environment puts them after the filtered
    // environment.
    Environment added{{"CLAUDE_CODE_EXECUTABLE", program.string()}, {"CLAUDE_CODE_ARTIFACT", "1"}};
    // Claude Code writes its background commands' output files under this folder; the program
    // names it rather than guessing Claude Code's own default, and trusts output files there.
    if (spec.task_output_folder) added.emplace_back("CLAUDE_CODE_TMPDIR", spec.task_output_folder->string());
    return added;
}

bool ClaudeCodeAdapter::takes_additional_directories() const { return true; }

nlohmann::json ClaudeCodeAdapter::session_meta(RunnerSpec const& spec, std::string_view instructions, bool chrome,
                                               std::optional<std::string_view> resume_at,
                                               Environment const& environment,
                                               std::span<std::string const> deny) const {
    std::vector<nlohmann::json> filters = system_subtype_objects({}, raw_system_subtypes);
    filters.push_back(object_of("type", "result"));
    for (char const* origin : {"human", "peer"}) {
        nlohmann::json user = object_of("type", "user");
        user["origin"] = origin;
        filters.push_back(std::move(user));
    }
    filters.push_back(object_of("type", "rate_limit_event"));

    // This is a fresh copy for each call, so the denied servers and hooks put in here do not reach
    // the settings that other methods send.
    nlohmann::json settings = claude_settings(environment);
    if (!deny.empty()) settings["deniedMcpServers"] = server_name_objects(deny);
    if (auto hooks = hooks_for(spec.hook)) settings["hooks"] = std::move(*hooks);

    nlohmann::json options = nlohmann::json::object();
    options["enableFileCheckpointing"] = true;
    options["promptSuggestions"] = false;
    options["settings"] = std::move(settings);
    // A null value makes the SDK pass a bare flag, here --chrome; a string would become the flag's
    // value.
    if (chrome) options["extraArgs"] = object_of("chrome", nullptr);
    if (resume_at) options["resumeSessionAt"] = std::string(*resume_at);
    if (spec.max_turns) options["maxTurns"] = *spec.max_turns;

    nlohmann::json claude = object_of("emitRawSDKMessages", std::move(filters));
    claude["options"] = std::move(options);
    nlohmann::json meta = object_of("claudeCode", std::move(claude));
    // systemPrompt sits beside claudeCode, not inside it. With `append` the text is added to
    // Claude Code's own prompt instead of replacing it: the instructions first, then the
    // description rule after a blank line.
    meta["systemPrompt"] = object_of("append", fmt::format("{}\n\n{}", instructions, claude_description_rule));
    return meta;
}

// The answer is the same for every version, an unknown one included; the marker is the forkSession
// that fork_meta sets.
ForkSupport ClaudeCodeAdapter::fork_support(std::optional<VersionTriple> const&) const {
    return ForkSupport::LoadWithMarker;
}

nlohmann::json ClaudeCodeAdapter::fork_meta(nlohmann::json meta, Forking forking) const {
    if (forking == Forking::No) return meta;
    // Objects are made on the way where a member is missing or not an object.
    if (!meta.is_object()) meta = nlohmann::json::object();
    // `meta` has to be an object by now, since a string key on an array or a text throws.
    // operator[] adds a missing member as null, so the test below covers both a missing and a
    // mistyped one; a mistyped value is lost.
    nlohmann::json& claude = meta["claudeCode"];
    if (!claude.is_object()) claude = nlohmann::json::object();
    nlohmann::json& options = claude["options"];
    if (!options.is_object()) options = nlohmann::json::object();
    options["forkSession"] = true;
    return meta;
}

std::optional<std::string> ClaudeCodeAdapter::tool_name(nlohmann::json const& update) const {
    auto const* meta = json_read::object_at(update, "_meta");
    auto const* claude = meta != nullptr ? json_read::object_at(*meta, "claudeCode") : nullptr;
    return claude != nullptr ? json_read::owned_string_at(*claude, "toolName") : std::nullopt;
}

std::string_view ClaudeCodeAdapter::branch_prefix() const { return "claude/"; }

std::optional<SteeringOption> ClaudeCodeAdapter::new_session_options() const {
    return SteeringOption{.idle_behavior = "promptRequired", .names_steers = true};
}

ModeLadder const& ClaudeCodeAdapter::mode_ladder() const {
    // Each inner list is one rung, from planning alone up to no permission prompts; "default" and
    // "manual" are two names for the same rung, the one default_mode names. The static table is
    // built once, so the reference stays valid after the call.
    static ModeLadder const ladder{{"plan"}, {"default", "manual"}, {"acceptEdits"}, {"auto"}, {"bypassPermissions"}};
    return ladder;
}

std::string_view ClaudeCodeAdapter::default_mode() const { return "default"; }

std::vector<SlashCommand> ClaudeCodeAdapter::slash_commands() const {
    return {SlashCommand{.name = "clear", .description = "Clear conversation history and free up context"}};
}

}  // namespace corvane
