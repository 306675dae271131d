// Every constant and default of the five adapters, one row per agent.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "agents/agent_adapter.hpp"
#include "agents/copilot/copilot_adapter.hpp"
#include "agents/remote_claude_code.hpp"

namespace corvane {
namespace {

using Args = std::vector<std::string>;
using Json = nlohmann::json;

// Copilot's mode ids are whole addresses, and the adapter has to return and compare them in full:
// the bare word "plan" is not its plan mode, as ModeLastsComparesBytes shows. These three strings
// must stay above rows, because namespace-scope objects of one file are initialised in the order
// of their definition and rows copies them.
std::string const copilot_plan = "https://agentclientprotocol.com/protocol/session-modes#plan";
std::string const copilot_agent = "https://agentclientprotocol.com/protocol/session-modes#agent";
std::string const copilot_autopilot = "https://agentclientprotocol.com/protocol/session-modes#autopilot";

// One agent's expected answers. The rows are filled by position, so a field added, removed or
// moved here needs the same change in all five rows. Neighbouring fields of the same type, such as
// default_mode and plan_mode, would swap without a compile error.
struct Row {
    AgentId agent;
    std::string display_name;
    std::string program_name;
    // Empty for the agents whose own program speaks the protocol. In LaunchArguments these are the
    // same three that get launch words such as "acp" or "--acp", while the two with an adapter
    // command get none.
    std::optional<std::string> adapter_command;
    VersionTriple min_version;
    std::string branch_prefix;
    // keeps_agent_variables, reports_auth_status, can_background_calls, can_remote_control,
    // can_rewind, can_chrome, shows_mcp_servers, needs_corvane_server_login, adds_through_sign_in,
    // takes_mcp_entry, takes_additional_directories, echoes_requested_modes, keeps_one_login,
    // probes_with_own_mcp, asked_model_counts
    std::string flags;
    // Empty when the agent adds no steering option to a new session. Claude Code and Codex both
    // use the key "promptRequired", but with opposite values.
    std::optional<SteeringOption> steering;
    ForkSupport fork_support;  // with no version known
    // The rungs stand in order, starting with the plan mode. One rung can hold several ids that
    // count as the same step, such as "agent" and "auto" for Codex.
    ModeLadder ladder;
    std::string default_mode;
    std::string plan_mode;
    // Modes outside the ladder. Kiro's four are listed here, and mode_lasts answers false for them
    // just as it does for the plan mode.
    std::vector<std::string> extra_modes;
    Args add_project;  // add_mcp_server("corvane", "https://x/mcp", Project)
    Args add_user;     // ... User
    // Set for Codex and OpenCode, which have a separate login command. For OpenCode it is the same
    // command as both add commands, because there adding the server and signing in are one step.
    std::optional<Args> login_args;
    std::optional<Args> enable_args;
    std::vector<SlashCommand> slash_commands;
};

// Packs the fifteen yes-or-no answers into one string, so a row stays short and a failed
// comparison shows every flag at once. The position tells which flag differs: in Claude Code's
// "nyynyyyynyynnnn" the fourth letter is can_remote_control, here 'n'.
std::string flags_of(AgentAdapter const& a) {
    std::string out;
    // takes_mcp_entry is asked with no variables set, so the tenth letter is the answer for an
    // empty environment.
    Environment const env;
    // The calls must keep the order listed above Row::flags. Swapping two of them would shift
    // letters in the strings without a compile error, and could go unnoticed where both answers
    // are equal.
    for (bool const flag :
         {a.keeps_agent_variables(), a.reports_auth_status(), a.can_background_calls(), a.can_remote_control(),
          a.can_rewind(), a.can_chrome(), a.shows_mcp_servers(), a.needs_corvane_server_login(),
          a.adds_through_sign_in(), a.takes_mcp_entry("corvane", env), a.takes_additional_directories(),
          a.echoes_requested_modes(), a.keeps_one_login(), a.probes_with_own_mcp(), a.asked_model_counts()})
        out += flag ? 'y' : 'n';
    return out;
}

// The rows must stand in the order of all_agents, since the test below pairs them by index. The
// ladder's inner braces are one rung each, so Codex's default "agent" sits on the fourth of its
// five rungs, and OpenCode has just two.
std::vector<Row> const rows{
    {AgentId::ClaudeCode, "Claude Code", "claude", "claude-agent-acp", {2, 1, 328}, "claude/", "nyynyyyynyynnnn",
     SteeringOption{"promptRequired", true}, ForkSupport::LoadWithMarker,
     {{"plan"}, {"default", "manual"}, {"acceptEdits"}, {"auto"}, {"bypassPermissions"}}, "default", "plan", {},
     {"mcp", "add", "--transport", "http", "-s", "local", "corvane", "https://x/mcp"},
     {"mcp", "add", "--transport", "http", "-s", "user", "corvane", "https://x/mcp"}, std::nullopt, std::nullopt,
     {SlashCommand{.name = "clear", .description = "Clear conversation history and free up context"}}},
    {AgentId::Codex, "Codex", "codex", "codex-acp", {0, 159, 3}, "codex/", "nnnnnnnnyyynnnn",
     SteeringOption{"promptRequired", false}, ForkSupport::Cannot,
     {{"plan"}, {"read-only"}, {"workspace-write"}, {"agent", "auto"}, {"agent-full-access", "full-access"}},
     "agent", "plan", {},
     {"mcp", "add", "corvane", "--url", "https://x/mcp"}, {"mcp", "add", "corvane", "--url", "https://x/mcp"},
     Args{"mcp", "login", "corvane"}, std::nullopt, {}},
    {AgentId::Opencode, "OpenCode", "opencode", std::nullopt, {1, 18, 32}, "opencode/", "ynnnnnnnynnynnn",
     std::nullopt, ForkSupport::Cannot, {{"plan"}, {"build"}}, "build", "plan", {}, {"mcp", "auth", "corvane"},
     {"mcp", "auth", "corvane"}, Args{"mcp", "auth", "corvane"}, std::nullopt, {}},
    {AgentId::Copilot, "GitHub Copilot", "copilot", std::nullopt, {1, 0, 106}, "copilot/", "nnnnnnnnnynnyyy",
     std::nullopt, ForkSupport::Cannot, {{copilot_plan}, {copilot_agent}, {copilot_autopilot}}, copilot_agent,
     copilot_plan, {}, {"mcp", "add", "--transport", "http", "corvane", "https://x/mcp"},
     {"mcp", "add", "--transport", "http", "corvane", "https://x/mcp"}, std::nullopt,
     Args{"mcp", "enable", "corvane"}, {}},
    {AgentId::Kiro, "Kiro", "kiro-cli", std::nullopt, {3, 8, 2}, "kiro/", "nnnnnnnnnyynnny", std::nullopt,
     ForkSupport::Cannot, {{"plan"}, {"vibe"}, {"autonomous"}}, "vibe", "plan",
     {"spec", "quick-spec", "bug-fix", "semantic_reviewer"}, {}, {}, std::nullopt, std::nullopt, {}},
};

TEST(Catalogue, EveryAgentAnswersItsConstants) {
    // This must be fatal: the loop indexes all_agents by row number, so a longer table here would
    // read past its end. It also makes a newly added agent fail until it gets a row.
    ASSERT_EQ(std::size(all_agents), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Row const& row = rows[i];
        SCOPED_TRACE(row.display_name);
        // Stops at the first row out of order, because otherwise every later check would compare
        // one agent's answers with another agent's expectations.
        ASSERT_EQ(all_agents[i], row.agent);
        AgentAdapter const& a = adapter_for(row.agent);
        EXPECT_EQ(a.display_name(), row.display_name);
        EXPECT_EQ(a.program_name(), row.program_name);
        EXPECT_EQ(a.adapter_command(), row.adapter_command);
        EXPECT_EQ(a.min_version(), row.min_version);
        EXPECT_EQ(a.branch_prefix(), row.branch_prefix);
        EXPECT_EQ(flags_of(a), row.flags);
        EXPECT_EQ(a.new_session_options(), row.steering);
        // No known version is the cautious case. OpenCode answers Cannot here although some of its
        // versions can fork, which OpencodeForksOnlyAtTwoOne covers.
        EXPECT_EQ(a.fork_support(std::nullopt), row.fork_support);
        EXPECT_EQ(a.mode_ladder(), row.ladder);
        EXPECT_EQ(a.default_mode(), row.default_mode);
        EXPECT_EQ(a.plan_mode(), row.plan_mode);
        // The answer is copied into a vector so that it can be compared and printed. begin() and
        // end() come from two separate calls, so both calls have to refer to the same sequence.
        EXPECT_EQ(std::vector<std::string>(a.extra_modes().begin(), a.extra_modes().end()), row.extra_modes);
        // The two scopes differ for Claude Code alone, where Project becomes "-s local" and User
        // becomes "-s user". The other commands have no scope word, and Kiro's list is empty for
        // both, meaning there is no command to run.
        EXPECT_EQ(a.add_mcp_server("corvane", "https://x/mcp", EntryScope::Project), row.add_project);
        EXPECT_EQ(a.add_mcp_server("corvane", "https://x/mcp", EntryScope::User), row.add_user);
        EXPECT_EQ(a.mcp_login_args("corvane"), row.login_args);
        EXPECT_EQ(a.enable_mcp_server("corvane"), row.enable_args);
        EXPECT_EQ(a.slash_commands(), row.slash_commands);
    }
}

// Pins the lengths so that a slip in the long literals is noticed even if the adapter has the same
// slip. The three share 54 characters before the '#', so "#plan" gives 59, "#agent" 60 and
// "#autopilot" 64.
TEST(Catalogue, CopilotModeIdsHaveTheirLengths) {
    EXPECT_EQ(copilot_plan.size(), 59u);
    EXPECT_EQ(copilot_agent.size(), 60u);
    EXPECT_EQ(copilot_autopilot.size(), 64u);
}

TEST(Catalogue, LaunchArguments) {
    // Names of servers to switch off at launch. Copilot is the one agent here that turns them into
    // arguments; the other four must give the same answer as if the list were empty.
    std::vector<std::string> const off{"a", "b"};
    EXPECT_EQ(adapter_for(AgentId::ClaudeCode).launch_args(off), Args{});
    EXPECT_EQ(adapter_for(AgentId::Codex).launch_args(off), Args{});
    EXPECT_EQ(adapter_for(AgentId::Opencode).launch_args(off), Args{"acp"});
    // The flag is repeated before each name instead of taking a list, so two names give 2 + 2 * 2
    // = 6 words. The extra parentheses are needed because the preprocessor would otherwise split
    // the braces at their commas into separate macro arguments.
    EXPECT_EQ(adapter_for(AgentId::Copilot).launch_args(off),
              (Args{"--acp", "--stdio", "--disable-mcp-server", "a", "--disable-mcp-server", "b"}));
    EXPECT_EQ(adapter_for(AgentId::Copilot).launch_args({}), (Args{"--acp", "--stdio"}));
    EXPECT_EQ(adapter_for(AgentId::Kiro).launch_args(off), (Args{"acp", "--agent-engine=v3", "--auth-method=cli"}));
}

// The answers no agent gives its own of yet, and the defaults of those who take them.
TEST(Catalogue, DefaultAnswers) {
    // A home folder that should not exist keeps the answers from depending on the configuration of
    // whoever runs the tests.
    Environment const env{{"HOME", "/nowhere"}};
    RunnerSpec const spec;
    // A program that does nothing but exit with a failure, so an adapter that did run it would get
    // no useful answer from it.
    std::filesystem::path const program = "/bin/false";
    for (AgentId const agent : all_agents) {
        AgentAdapter const& a = adapter_for(agent);
        SCOPED_TRACE(a.display_name());
        // Without a fork the metadata comes back unchanged for all five agents, Claude Code
        // included. The marker it adds for Forking::Yes is checked in
        // ClaudeForkMarkerMakesItsObjectsOnTheWay.
        EXPECT_EQ(a.fork_meta(Json{{"x", 1}}, Forking::No), (Json{{"x", 1}}));
        // OpenCode always handles the write itself (its own tests cover it).
        if (agent != AgentId::Opencode) {
            EXPECT_FALSE(a.write_server_entry(env, "corvane", "https://x/mcp").has_value());
        }
        EXPECT_EQ(a.login_command_folder(env), std::nullopt);
        // Codex answers from its configuration and version, Kiro has an extension (their own tests).
        if (agent != AgentId::Codex) {
            // The version is far above every min_version in the table, so the false answer does
            // not come from the agent being too old.
            EXPECT_EQ(a.instant_interrupt_available(VersionTriple{9, 9, 9}, env), false);
        }
        if (agent != AgentId::Kiro) {
            EXPECT_EQ(a.extension(), nullptr);
        }
        EXPECT_EQ(a.prepare_workspace(spec, "x", {}), std::vector<std::filesystem::path>{});
        if (agent != AgentId::ClaudeCode) {
            EXPECT_EQ(a.fork_meta(Json{{"x", 1}}, Forking::Yes), (Json{{"x", 1}}));
            EXPECT_EQ(a.probe_meta(env), std::nullopt);
            // The default is an empty object and not null. The two are different values in this
            // JSON library, so returning null would fail here.
            EXPECT_EQ(a.session_meta(spec, "x", false, std::nullopt, env, {}), Json::object());
        }
        if (agent != AgentId::Opencode) {
            EXPECT_TRUE(a.login_command_opens_browser(program, env));
        }
        if (agent == AgentId::Kiro) {
            // Kiro leaves the question of the server's state to its extension, which is why it is
            // also the agent exempted from the nullptr check above.
            EXPECT_EQ(a.corvane_server_state(program, env, "/", "corvane", "https://x/mcp"),
                      CorvaneServerState{AskExtension{}});
        }
    }
}

// A mode does not last when it is the agent's plan mode or one of its extra modes; anything else
// lasts, even an unknown id. The comparison is exact, so "PLAN", "plan " with a space and
// Copilot's address with a trailing "/" all count as other modes.
TEST(Catalogue, ModeLastsComparesBytes) {
    struct Case {
        AgentId agent;
        std::string mode;
        bool lasts;
    };
    std::vector<Case> const cases{
        {AgentId::ClaudeCode, "plan", false},        {AgentId::ClaudeCode, "PLAN", true},
        {AgentId::ClaudeCode, "Plan", true},         {AgentId::ClaudeCode, "plan ", true},
        {AgentId::ClaudeCode, "acceptEdits", true},  {AgentId::Codex, "plan", false},
        {AgentId::Opencode, "plan", false},          {AgentId::Opencode, "unknown", true},
        {AgentId::Copilot, copilot_plan, false},     {AgentId::Copilot, copilot_plan + "/", true},
        {AgentId::Copilot, "plan", true},            {AgentId::Copilot, copilot_autopilot, true},
        {AgentId::Kiro, "plan", false},              {AgentId::Kiro, "spec", false},
        {AgentId::Kiro, "quick-spec", false},        {AgentId::Kiro, "bug-fix", false},
        {AgentId::Kiro, "semantic_reviewer", false}, {AgentId::Kiro, "vibe", true},
        {AgentId::Kiro, "autonomous", true},
    };
    for (Case const& c : cases)
        EXPECT_EQ(adapter_for(c.agent).mode_lasts(c.mode), c.lasts) << adapter_for(c.agent).display_name() << " " << c.mode;
}

// Support depends on major and minor together: 2.1.0 and 2.1.9 can fork, 2.0.5 and 2.2.0 cannot,
// and neither can 3.1.0. The minimum version 1.18.32 cannot either, so an accepted OpenCode may
// still be unable to fork.
TEST(Catalogue, OpencodeForksOnlyAtTwoOne) {
    for (auto const& [version, support] : std::vector<std::pair<std::optional<VersionTriple>, ForkSupport>>{
             {VersionTriple{2, 1, 0}, ForkSupport::OwnFork},
             {VersionTriple{2, 1, 9}, ForkSupport::OwnFork},
             {VersionTriple{2, 0, 5}, ForkSupport::Cannot},
             {VersionTriple{2, 2, 0}, ForkSupport::Cannot},
             {VersionTriple{3, 1, 0}, ForkSupport::Cannot},
             {VersionTriple{1, 18, 32}, ForkSupport::Cannot},
             {std::nullopt, ForkSupport::Cannot},
         })
        EXPECT_EQ(adapter_for(AgentId::Opencode).fork_support(version), support);
    EXPECT_EQ(adapter_for(AgentId::ClaudeCode).fork_support(VersionTriple{9, 0, 0}), ForkSupport::LoadWithMarker);
}

TEST(Catalogue, AStandInTakesTheKindsPlaceOnlyWhileItLives) {
    AgentAdapter const& shipped = adapter_for(AgentId::ClaudeCode);
    {
        // The object needs a name: an unnamed temporary would be destroyed at the end of this
        // statement, and the shipped adapter would be back before the first check.
        testing_support::RemoteClaudeCodeInPlace const remote;
        EXPECT_EQ(&adapter_for(AgentId::ClaudeCode), &testing_support::remote_claude_code());
        EXPECT_TRUE(adapter_for(AgentId::ClaudeCode).can_remote_control());
        EXPECT_EQ(adapter_for(AgentId::ClaudeCode).display_name(), "Claude Code");
        // The replacement is per agent, so Codex must still answer for itself.
        EXPECT_FALSE(adapter_for(AgentId::Codex).can_remote_control());
    }
    EXPECT_EQ(&adapter_for(AgentId::ClaudeCode), &shipped);
    // Shows that the shipped adapter was set aside and not altered, since its own answer is still
    // the 'n' from its row.
    EXPECT_FALSE(shipped.can_remote_control());
}

TEST(Catalogue, RefusalsNameTheAgent) {
    AgentAdapter const& codex = adapter_for(AgentId::Codex);
    // The sentence starts with display_name, not the program name, hence "GitHub Copilot" further
    // down. The wording is compared in full, so any change to it must be made here too.
    EXPECT_EQ(refusal_text(Refusal::BackgroundCalls, codex), "Codex cannot send a running call to the background.");
    EXPECT_EQ(refusal_text(Refusal::RemoteControl, codex), "Codex has no Remote Control.");
    EXPECT_EQ(refusal_text(Refusal::Rewind, codex), "Codex cannot go back to an earlier message.");
    EXPECT_EQ(refusal_text(Refusal::Chrome, adapter_for(AgentId::Kiro)), "Kiro cannot use Chrome.");
    EXPECT_EQ(refusal_text(Refusal::Fork, adapter_for(AgentId::Copilot)), "GitHub Copilot sessions cannot be forked.");
    EXPECT_EQ(refusal_text(Refusal::SideChat, adapter_for(AgentId::Opencode)), "OpenCode sessions have no side chat.");
    // refusal_error wraps the same sentence in a command error, with NotImplemented as its code.
    CommandError const error = refusal_error(Refusal::Rewind, adapter_for(AgentId::Opencode));
    EXPECT_EQ(error.code, ErrorCode::NotImplemented);
    EXPECT_EQ(error.message, "OpenCode cannot go back to an earlier message.");
}

TEST(Catalogue, ClaudeForkMarkerMakesItsObjectsOnTheWay) {
    AgentAdapter const& claude = adapter_for(AgentId::ClaudeCode);
    Json const marked = Json{{"claudeCode", {{"options", {{"forkSession", true}}}}}};
    // Null, an empty object and a "claudeCode" that is no object all lead to the same result.
    // Missing levels are created, and the 3 in the last case is replaced instead of causing an
    // error.
    EXPECT_EQ(claude.fork_meta(nullptr, Forking::Yes), marked);
    EXPECT_EQ(claude.fork_meta(Json::object(), Forking::Yes), marked);
    EXPECT_EQ(claude.fork_meta(Json{{"claudeCode", 3}}, Forking::Yes), marked);
    Json const kept = Json{{"claudeCode", {{"emit", 1}, {"options", {{"maxTurns", 2}}}}}, {"systemPrompt", "x"}};
    Json expected = kept;
    // The expected value is a copy of the input with one key added, which shows that the
    // neighbours "emit", "maxTurns" and "systemPrompt" survive the marking.
    expected["claudeCode"]["options"]["forkSession"] = true;
    EXPECT_EQ(claude.fork_meta(kept, Forking::Yes), expected);
    EXPECT_EQ(claude.fork_meta(kept, Forking::No), kept);
}

TEST(Catalogue, ToolNamesAndCancelledInteractions) {
    // Carries a name in both places, so the answers reveal which one an adapter reads: Claude Code
    // takes "Bash" from _meta, OpenCode takes "n" from the top level, and the other three read
    // neither. A value that is not a string counts as no name.
    Json const claude_update = Json{{"name", "n"}, {"_meta", {{"claudeCode", {{"toolName", "Bash"}}}}}};
    EXPECT_EQ(adapter_for(AgentId::ClaudeCode).tool_name(claude_update), "Bash");
    EXPECT_EQ(adapter_for(AgentId::ClaudeCode).tool_name(Json{{"_meta", {{"claudeCode", {{"toolName", 1}}}}}}),
              std::nullopt);
    EXPECT_EQ(adapter_for(AgentId::Opencode).tool_name(claude_update), "n");
    EXPECT_EQ(adapter_for(AgentId::Opencode).tool_name(Json{{"name", 1}}), std::nullopt);
    for (AgentId const agent : {AgentId::Codex, AgentId::Copilot, AgentId::Kiro})
        EXPECT_EQ(adapter_for(agent).tool_name(claude_update), std::nullopt);

    Json const cancelled = Json::parse(
        R"({"sessionUpdate":"session_info_update","_meta":{"kiro":{"kind":"interaction_resolved","outcome":"cancelled","toolCallId":"t-1"}}})");
    EXPECT_EQ(adapter_for(AgentId::Kiro).cancelled_interaction(cancelled), "t-1");
    // Each pair spoils one field of an otherwise valid update, which proves that all four are
    // checked. The last one keeps the key but makes the id a number, and that must give no id
    // instead of an exception.
    for (auto const& [pointer, value] : std::vector<std::pair<std::string, Json>>{
             {"/sessionUpdate", "tool_call_update"},
             {"/_meta/kiro/kind", "other"},
             {"/_meta/kiro/outcome", "accepted"},
             {"/_meta/kiro/toolCallId", 7},
         }) {
        // A fresh copy each time, so that the earlier changes do not pile up and hide which field
        // was decisive.
        Json changed = cancelled;
        changed[Json::json_pointer(pointer)] = value;
        EXPECT_EQ(adapter_for(AgentId::Kiro).cancelled_interaction(changed), std::nullopt) << pointer;
    }
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex, AgentId::Opencode, AgentId::Copilot})
        EXPECT_EQ(adapter_for(agent).cancelled_interaction(cancelled), std::nullopt);
}

TEST(Catalogue, ClaudeRunnerEnvironmentNamesItsProgram) {
    Environment const extra = adapter_for(AgentId::ClaudeCode)
                                  .runner_environment("/usr/bin/claude", RunnerSpec{}, "/w", "text", {}, {});
    // The first variable repeats the program path given as the first argument. Environment is a
    // sequence of pairs, so the order of the two counts in this comparison.
    EXPECT_EQ(extra, (Environment{{"CLAUDE_CODE_EXECUTABLE", "/usr/bin/claude"}, {"CLAUDE_CODE_ARTIFACT", "1"}}));
    EXPECT_EQ(adapter_for(AgentId::Kiro).runner_environment("/k", RunnerSpec{}, "/w", "text", {}, {}), Environment{});
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A command argument naming an agent reads through the JSON engine's enumeration reader: the
// number is the adapter table's index.
TEST(AgentArgument, ReadsTheFiveTextsExactly) {
    struct Case {
        std::string payload;
        // Holds the agent when reading should succeed, or the complete error text when it should
        // fail; the loop picks its checks by which one is present.
        std::variant<AgentId, std::string> expected;
    };
    // An agent can be given as plain text or as an object with the name as key and null as value.
    // Upper case is not accepted, and neither is the number, although the enumeration has one.
    std::vector<Case> const cases{
        {R"({"agent":"copilot"})", AgentId::Copilot},
        {R"({"agent":{"kiro":null}})", AgentId::Kiro},
        {R"({"agent":"Copilot"})",
         "invalid args `agent` for command `sessions_x`: unknown variant `Copilot`, expected one of `claude-code`, "
         "`codex`, `opencode`, `copilot`, `kiro`"},
        {R"({"agent":3})", "invalid args `agent` for command `sessions_x`: invalid type: integer `3`, expected string "
                           "or map"},
    };
    for (Case const& c : cases) {
        auto const read = read_arg<AgentId>("sessions_x", "agent", nlohmann::json::parse(c.payload));
        if (auto const* agent = std::get_if<AgentId>(&c.expected)) {
            // Must be fatal, because the next line dereferences the result.
            ASSERT_TRUE(read) << c.payload;
            EXPECT_EQ(*read, *agent);
            // Any agent other than Copilot is expected to be "kiro-cli" here. A further successful
            // case for another agent would need this choice extended.
            EXPECT_EQ(adapter_for(*read).program_name(), *agent == AgentId::Copilot ? "copilot" : "kiro-cli");
        } else {
            ASSERT_FALSE(read) << c.payload;
            EXPECT_EQ(read.error().text(), std::get<std::string>(c.expected));
        }
    }
    // Counting starts at 0, so Copilot is 3 as the fourth of the five. Inserting an agent before
    // it would change the number.
    EXPECT_EQ(static_cast<int>(AgentId::Copilot), 3);
}

}  // namespace
}  // namespace corvane
