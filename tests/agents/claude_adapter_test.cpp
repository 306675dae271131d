// Claude Code's configuration readers, settings, session options and the hook scripts, the scripts
// run by /bin/sh on sample hook events.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "agents/adapter_utilities.hpp"
#include "agents/claude/claude_adapter.hpp"
#include "agents/claude/claude_hooks.hpp"
#include "agents_test_support.hpp"
#include "json/json.hpp"
#include "util/utf8.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::names_of;
using testing::TempFolder;
using Json = nlohmann::json;

struct ShellRun {
    // Zero is also what an allowed call gives, so a default ShellRun looks like a successful
    // silent hook. That is why run_hook has to report a failure itself before it returns one.
    std::uint32_t code = 0;
    std::string out;
    std::string err;
};

// Runs the command text as Claude Code runs a hook: `sh -c`, the event on standard input.
ShellRun run_hook(TempFolder const& root, std::string const& command, std::string const& event) {
    // Each call overwrites the same event file, so a test must run its hooks one after the other.
    fs::path const input = root.write("event.json", event);
    // The outer shell receives the hook's command as $1 and the event file as $2, with "sh"
    // filling $0. Passed this way the command needs no further quoting, and the inner shell parses
    // exactly the text that the adapter produced.
    Command const sh{.program = "/bin/sh",
                     .args = {"-c", R"(/bin/sh -c "$1" < "$2")", "sh", command, input.string()},
                     .environment = {{"PATH", "/usr/bin:/bin"}}};
    auto const done = run_captured(sh, std::chrono::seconds(20));
    if (!done) {
        ADD_FAILURE() << "the hook did not run";
        return {};
    }
    return {done->exit_code, done->out, done->err};
}

class ClaudeConfigTest : public ::testing::Test {
protected:
    // The path is made canonical because the temporary folder may lie behind a symbolic link, and
    // the tests compare folders by their text. m_root must be declared before m_base, since
    // members are initialised in the order of declaration.
    ClaudeConfigTest() : m_base(fs::canonical(m_root.path())) {}
    TempFolder m_root;
    fs::path const m_base;
    ClaudeCodeAdapter const m_adapter;
};

TEST_F(ClaudeConfigTest, ServersComeFromHomeProjectsMainCheckoutsAndFolders) {
    // Capital letters on purpose: the key in .claude.json is in lower case, so the test would
    // prove nothing with a path that was already lower case.
    fs::path const app = m_base / "Work" / "App";
    fs::path const worktree = m_base / "wt";
    // Builds by hand what Git keeps for a linked worktree. The worktree's .git is a file naming
    // App/.git/worktrees/x, and commondir there says "../..", which leads back to App/.git and so
    // to App as the main checkout.
    fs::create_directories(app / ".git" / "worktrees" / "x");
    m_root.write(app / ".git" / "worktrees" / "x" / "commondir", "../..\n");
    m_root.write(worktree / ".git", "gitdir: " + (app / ".git" / "worktrees" / "x").string() + "\n");
    m_root.write(app / ".mcp.json", R"({"mcpServers": {"project": {"command": "p"}}})");
    // A list where an object is expected must add no servers and must not disturb the other files.
    m_root.write(worktree / ".mcp.json", R"({"mcpServers": ["not", "an", "object"]})");

    // Keys match the folder's "/" text in lower case; one written with backslashes never does.
    std::string const lower_app = to_lower_case(app.string());
    std::string backslashed = app.string();
    std::ranges::replace(backslashed, '/', '\\');
    Json claude{{"mcpServers", {{"b", {{"url", "https://b"}}}, {"a", {{"command", "a"}}}}},
                {"projects",
                 {{lower_app, {{"mcpServers", {{"main", {{"command", "m"}}}}}}},
                  {backslashed, {{"mcpServers", {{"never", Json::object()}}}}},
                  {worktree.string(), {{"mcpServers", {{"tree", Json::object()}}}}}}}};
    fs::path const home = m_base / "home";
    m_root.write(home / ".claude.json", json::dump(claude));

    // The order of the folders matters, since the entries come out in that order.
    std::vector<fs::path> const folders{app, worktree};
    auto const entries = m_adapter.mcp_config({{"HOME", home.string()}}, folders);
    // The user's servers come first, as "a", "b" because JSON object keys are kept sorted. "main"
    // appears twice, once for App itself and once because App is the worktree's main checkout:
    // duplicates are not removed. "project" from App's .mcp.json comes last and just once, so a
    // worktree does not take over that file.
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"a", "b", "main", "tree", "main", "project"}));
    EXPECT_EQ(entries[1].second, (Json{{"url", "https://b"}}));
    EXPECT_EQ(main_checkout_folder(worktree), app);
    // A folder inside a checkout belongs to the nearest one above it that holds .git. "src" was
    // never created, so the climb does not need the starting folder to exist.
    EXPECT_EQ(main_checkout_folder(app / "src"), app);

    // Without HOME only the folders' own files are read.
    EXPECT_EQ(names_of(m_adapter.mcp_config({{"HOME", " "}}, folders)), (std::vector<std::string>{"project"}));
    // An unreadable .claude.json adds nothing and the folders' files still count.
    m_root.write(home / ".claude.json", "{ not json");
    EXPECT_EQ(names_of(m_adapter.mcp_config({{"HOME", home.string()}}, folders)),
              (std::vector<std::string>{"project"}));
}

TEST_F(ClaudeConfigTest, AWorktreeWhoseGitFileLeadsNowhereIsItsOwnCheckout) {
    fs::path const folder = m_base / "odd";
    // A marker without a path, a text that is no marker, and a path that does not exist. In all
    // three the folder holding the .git file is the answer, reached from a subfolder.
    for (std::string const text : {"gitdir:", "nonsense", "gitdir: /no/such/place"}) {
        m_root.write(folder / ".git", text);
        fs::create_directories(folder / "deep");
        EXPECT_EQ(main_checkout_folder(folder / "deep"), folder) << text;
    }
}

TEST(ClaudeSettings, ModelConfigAddsOnlyItsTwoKeys) {
    struct Case {
        std::optional<std::string> config;
        std::string settings;
    };
    // Two keys are taken over, "modelOverrides" and "availableModels"; "other" is dropped. A null
    // value is still copied, because the key is present. A list or text that is not JSON counts as
    // no configuration, and the plugin entry is there in every case.
    std::vector<Case> const cases{
        {std::nullopt, R"({"enabledPlugins":{"corvane@corvane":true}})"},
        {R"({"modelOverrides":{"opus":"x"},"other":1})",
         R"({"enabledPlugins":{"corvane@corvane":true},"modelOverrides":{"opus":"x"}})"},
        {R"({"availableModels":["a"],"modelOverrides":null})",
         R"({"availableModels":["a"],"enabledPlugins":{"corvane@corvane":true},"modelOverrides":null})"},
        {R"(["modelOverrides"])", R"({"enabledPlugins":{"corvane@corvane":true}})"},
        {"modelOverrides", R"({"enabledPlugins":{"corvane@corvane":true}})"},
    };
    for (auto const& c : cases) {
        Environment env{{"HOME", "/h"}};
        // The variable's name is in lower case here and in upper case below, and both are found,
        // so the lookup ignores case.
        if (c.config) env.emplace_back("claude_model_config", *c.config);
        EXPECT_EQ(json::dump(claude_settings(env)), c.settings) << c.config.value_or("none");
    }
    ClaudeCodeAdapter const adapter;
    Environment const env{{"CLAUDE_MODEL_CONFIG", R"({"modelOverrides":{}})"}};
    // The probe sends the same settings, nested under claudeCode.options. Dumped objects have
    // sorted keys, which makes comparing whole texts reliable.
    EXPECT_EQ(json::dump(*adapter.probe_meta(env)),
              R"({"claudeCode":{"options":{"settings":{"enabledPlugins":{"corvane@corvane":true},"modelOverrides":{}}}}})");
    auto const state = adapter.corvane_server_state("/c", env, "/w", "corvane", "https://x/mcp");
    // Must be fatal, since std::get throws when the variant holds another type. The state is not
    // decided here: the answer carries the metadata with which a runner is to be asked, and
    // strictMcpConfig is added to the probe's options.
    ASSERT_TRUE(std::holds_alternative<AskRunner>(state));
    EXPECT_EQ(json::dump(std::get<AskRunner>(state).meta),
              R"({"claudeCode":{"options":{"settings":{"enabledPlugins":{"corvane@corvane":true},"modelOverrides":{}},)"
              R"("strictMcpConfig":true}}})");
}

// A piece of the expected JSON without outer braces, spliced in after "claudeCode":{. It is passed
// as an argument to fmt::format, so its braces stay single while those in the format strings are
// doubled. The array's order is part of the comparison.
constexpr std::string_view raw_filters =
    R"("emitRawSDKMessages":[{"subtype":"task_started","type":"system"},{"subtype":"task_progress","type":"system"},)"
    R"({"subtype":"task_updated","type":"system"},{"subtype":"task_notification","type":"system"},)"
    R"({"subtype":"bridge_state","type":"system"},{"subtype":"session_state_changed","type":"system"},)"
    R"({"subtype":"code_change_published","type":"system"},{"type":"result"},{"origin":"human","type":"user"},)"
    R"({"origin":"peer","type":"user"},{"type":"rate_limit_event"}])";

// Appended to the system prompt of every session tested here. It contains no double quote or
// backslash, so it can be spliced into JSON text without escaping.
constexpr std::string_view description_rule =
    "Give every Bash call a `description`, even when no one is asked to approve it: the person follows this "
    "session on a page that names each command by its description, or by the raw command when there is none.";

TEST(ClaudeSessionMeta, TheBareObjectMatchesByteForByte) {
    ClaudeCodeAdapter const adapter;
    // Everything optional is left out, and the matching keys must then be absent, not null: no
    // maxTurns, extraArgs, resumeSessionAt, hooks or denied servers. The rule still follows two
    // line breaks although the given prompt is empty.
    Json const meta = adapter.session_meta(RunnerSpec{}, "", false, std::nullopt, {}, {});
    EXPECT_EQ(json::dump(meta), fmt::format(R"({{"claudeCode":{{{},"options":{{"enableFileCheckpointing":true,)"
                                            R"("promptSuggestions":false,"settings":{{"enabledPlugins":{{"corvane@corvane":true}}}}}}}},)"
                                            R"("systemPrompt":{{"append":"\n\n{}"}}}})",
                                            raw_filters, description_rule));
}

TEST(ClaudeSessionMeta, EveryOptionMatchesByteForByte) {
    ClaudeCodeAdapter const adapter;
    RunnerSpec spec;
    spec.max_turns = 7;
    // The quote in the path passes through two layers. The shell form turns ' into '\'' and JSON
    // then doubles the backslash, which gives '\\'' in the expected text.
    spec.hook = runner_hook::SideChatHookMode{.executable = "/opt/o'k/corvane", .side_chat_name = "review"};
    // Out of alphabetical order on purpose: the denied servers must keep the order given, as lists
    // are not sorted the way object keys are.
    std::vector<std::string> const deny{"zeta", "alpha"};
    Json const meta = adapter.session_meta(spec, "Be brief.", true, "msg-1", {}, deny);
    EXPECT_EQ(json::dump(meta),
              fmt::format(R"({{"claudeCode":{{{},"options":{{"enableFileCheckpointing":true,"extraArgs":{{"chrome":null}},)"
                          R"("maxTurns":7,"promptSuggestions":false,"resumeSessionAt":"msg-1","settings":{{)"
                          R"("deniedMcpServers":[{{"serverName":"zeta"}},{{"serverName":"alpha"}}],)"
                          R"("enabledPlugins":{{"corvane@corvane":true}},"hooks":{{"PreToolUse":[{{"hooks":[{{)"
                          R"("command":"'/opt/o'\\''k/corvane' --side-chat-hook 'review' || true","type":"command"}}],)"
                          R"("matcher":"SendMessage"}}]}}}}}}}},"systemPrompt":{{"append":"Be brief.\n\n{}"}}}})",
                          raw_filters, description_rule));

    // The other two hooks: the side-chat script and the fork rule, with their matchers.
    spec.hook = runner_hook::SideChatScript{.name_file = "/s/name"};
    // The same spec is used again with another hook, so each assignment replaces the previous one
    // and PreToolUse holds the hook under test at index 0.
    Json const script = adapter.session_meta(spec, "", false, std::nullopt, {}, {});
    Json const& hook = script["claudeCode"]["options"]["settings"]["hooks"]["PreToolUse"][0];
    EXPECT_EQ(hook["matcher"], "SendMessage");
    EXPECT_EQ(hook["hooks"][0]["command"], side_chat_guard_script("/s/name"));
    spec.hook = runner_hook::ShowMeRule{.view_file = "/v.html", .allowed_tools = {"Read"}};
    Json const rule = adapter.session_meta(spec, "", false, std::nullopt, {}, {});
    Json const& rule_hook = rule["claudeCode"]["options"]["settings"]["hooks"]["PreToolUse"][0];
    // The fork rule has to see every tool call to refuse the ones not allowed, while the side-chat
    // hooks need to see SendMessage alone.
    EXPECT_EQ(rule_hook["matcher"], "*");
    EXPECT_EQ(rule_hook["hooks"][0]["command"], fork_rule_script("/v.html", std::vector<std::string>{"Read"}));
}

TEST(ClaudeUtilities, ToolPatternsServerObjectsAndFilters) {
    std::vector<std::string> const tools{"Read", "it's"};
    // Each pattern is a shell glob: the stars stand outside the quotes, and the JSON text between
    // them is taken literally. In "it's" the quoting is closed, an escaped quote is added and the
    // quoting is opened again.
    EXPECT_EQ(tool_name_patterns(tools),
              (std::vector<std::string>{R"(*'"tool_name":"Read"'*)", R"(*'"tool_name":"it'\''s"'*)"}));
    std::vector<std::string> const servers{"a"};
    EXPECT_EQ(server_name_objects(servers), (std::vector<Json>{Json{{"serverName", "a"}}}));
    std::string_view const subtypes[] = {"x"};
    // The new objects are appended, and what was in the list before stays in front untouched.
    EXPECT_EQ(system_subtype_objects({Json(1)}, subtypes),
              (std::vector<Json>{Json(1), Json{{"subtype", "x"}, {"type", "system"}}}));
}

TEST(ClaudeHooks, TheSideChatGuardAllowsAndRefusesAsItShould) {
    TempFolder root;
    // The folder name has a space and both kinds of quotes, so a script that quotes the path badly
    // would fail to find the file.
    fs::path const name_file = root.path() / "o'neil \"q\"" / "name";
    std::string const script = side_chat_guard_script(name_file);
    EXPECT_NE(script.find(shell_quoted(name_file.string())), std::string::npos);
    std::string const refusal = R"({"decision":"block","reason":"no"})";
    std::string const send_alpha = R"({"tool_name":"SendMessage","tool_input":{"to":"alpha","message":"hi"}})";
    struct Case {
        // Without a value no file is written. Otherwise the first line is the side chat's name as
        // a JSON string and the second is the answer to print when a message to it is refused.
        std::optional<std::string> name_file_text;
        std::string event;
        std::string out;
    };
    // The name is compared with its quotes, so "alphabet" does not match "alpha". An event with an
    // agent_id passes, as does another tool with the same "to". A refusal is printed on standard
    // output with exit code 0, so the code alone does not tell the outcomes apart.
    std::vector<Case> const cases{
        {std::nullopt, send_alpha, ""},                                       // no name file
        {"", send_alpha, ""},                                                 // a side chat without a name
        {"\"alpha\"\n" + refusal + "\n", send_alpha, refusal},                // to the side chat: refused
        {"\"alpha\"\n" + refusal + "\n", R"({"tool_name":"SendMessage","tool_input":{"to":"alphabet"}})", ""},
        {"\"alpha\"\n" + refusal + "\n", R"({"agent_id":"sub","tool_name":"SendMessage","tool_input":{"to":"alpha"}})",
         ""},
        {"\"alpha\"\n" + refusal + "\n", R"({"tool_name":"Read","tool_input":{"to":"alpha"}})", ""},
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // Removes the file of the previous case along with its folder, because the first case
        // depends on finding none.
        fs::remove_all(name_file.parent_path(), ignored);
        if (c.name_file_text) root.write(name_file, *c.name_file_text);
        auto const run = run_hook(root, script, c.event);
        EXPECT_EQ(run.code, 0u) << c.event << run.err;
        EXPECT_EQ(run.out, c.out) << c.event;
        EXPECT_EQ(run.err, "") << c.event;
    }
}

TEST(ClaudeHooks, TheForkRuleAsksForItsOwnFileAndRefusesTheRest) {
    TempFolder root;
    fs::path const view = root.path() / "o'neil" / "show me.html";
    std::vector<std::string> const allowed{"Read", "Write"};
    std::string const script = fork_rule_script(view, allowed);
    // Both tools are alternatives of one case branch that does nothing, so allowed tools go on to
    // the file check and everything else falls through to the refusal.
    EXPECT_NE(script.find(R"(case "$i" in *'"tool_name":"Read"'*|*'"tool_name":"Write"'*) ;;)"), std::string::npos);

    // The path as it appears inside an event, with JSON quoting. The script works on the raw event
    // text, so this is the form it has to recognise.
    std::string const file_json = json::dump(Json(view.string()));
    std::string const ask = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})";
    std::string const refused = std::string(fork_rule_refusal) + "\n";
    struct Case {
        std::string event;
        std::uint32_t code;
        std::string out;
        std::string err;
    };
    // Both conditions must hold: an allowed tool with another file is refused, and so is Bash even
    // when it names the right file. A refusal here is exit code 2 with the reason on standard
    // error, which Claude Code treats as blocking the call.
    std::vector<Case> const cases{
        {R"({"tool_name":"Read","tool_input":{"file_path":)" + file_json + "}}", 0, ask, ""},
        {R"({"tool_name":"Write","tool_input":{"file_path":)" + file_json + R"(,"content":"x"}})", 0, ask, ""},
        {R"({"tool_name":"Read","tool_input":{"file_path":"/etc/passwd"}})", 2, "", refused},
        {R"({"tool_name":"Bash","tool_input":{"command":"cat","file_path":)" + file_json + "}}", 2, "", refused},
    };
    for (auto const& c : cases) {
        auto const run = run_hook(root, script, c.event);
        EXPECT_EQ(run.code, c.code) << c.event;
        EXPECT_EQ(run.out, c.out) << c.event;
        EXPECT_EQ(run.err, c.err) << c.event;
    }
    // With no tool allowed every call is refused (and the script still parses).
    auto const none = run_hook(root, fork_rule_script(view, {}),
                               R"({"tool_name":"Read","tool_input":{"file_path":)" + file_json + "}}");
    EXPECT_EQ(none.code, 2u);
    EXPECT_EQ(none.err, refused);
}

TEST(ClaudeHooks, TheHookModeCommandPassesItsWordsAndNeverBlocks) {
    TempFolder root;
    // The program fails on purpose, so the exit code 0 below can come from "|| true" alone. Its
    // path has a quote and a space to test the quoting.
    fs::path const program = root.program("it's here/corvane", "exit 1");
    std::string const command = side_chat_hook_command(program, "side 'chat'");
    EXPECT_TRUE(command.ends_with(" || true"));
    auto const run = run_hook(root, command, "{}");
    EXPECT_EQ(run.code, 0u);
    // The name arrives as the user wrote it, with its inner quotes kept and the shell's own
    // quoting gone.
    EXPECT_EQ(TempFolder::runs_of(program), "--side-chat-hook side 'chat'\n");
    EXPECT_EQ(side_chat_hook_command("/usr/bin/corvane", "a'b"), R"('/usr/bin/corvane' --side-chat-hook 'a'\''b' || true)");
}

}  // namespace
}  // namespace corvane
