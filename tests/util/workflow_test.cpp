/*
 * Pins how a workflow is learnt from a script and from a stream of JSON messages. A small
 * cursor-based reader parses literal values without running the script; read_workflow_script uses
 * that syntax to find the name and phases of the meta declaration. read_workflow_start then builds
 * a Workflow from a start message, and read_workflow_progress updates it in place, returning
 * whether anything changed. Values of the wrong type are skipped or give no result, so odd input
 * does not fail the reading.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/workflow.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Reads one value from the start of the text and does not check what follows it, so text left
// after a complete value is for the caller to notice.
std::optional<json> value_of(std::string_view text) {
    ScriptCursor cursor{text, 0};
    return read_script_value(cursor);
}

TEST(ScriptValue, LiteralSyntax) {
    EXPECT_EQ(value_of("{ a: 1, b: [1, 2,], }"), json::parse(R"({"a": 1, "b": [1, 2]})"));
    EXPECT_EQ(value_of("{ 'x': \"y\", $k_2: `z`, n: null, t: true, f: false, }"),
              json::parse(R"({"x": "y", "$k_2": "z", "n": null, "t": true, "f": false})"));
    EXPECT_EQ(value_of("{ /* c */ a: // line\n 1 }"), json::parse(R"({"a": 1})"));
    // A repeated key keeps its last value.
    EXPECT_EQ(value_of("{ a: 1, a: 2 }"), json::parse(R"({"a": 2})"));
    EXPECT_EQ(value_of("[-1, 2.5, 1e3, 0]"), json::parse("[-1, 2.5, 1e3, 0]"));
    EXPECT_EQ(value_of("[]"), json::array());
    EXPECT_EQ(value_of("{}"), json::object());
    // A number must end cleanly: "01" and "1-2" fail as a whole instead of yielding their first
    // digit. Template strings work as values but not as keys, and not with a substitution inside.
    // A lone surrogate escape is refused because it is no character by itself.
    for (char const* bad : {"{ a: 1 b: 2 }", "[,]", ".5", "1.", "01", "+1", "1-2", "{ a: 0x10 }", "undefined", "[1 2]",
                            "{ a 1 }", "{ `a`: 1 }", "[1,", "{ a: 1", "", "'open", "'\\u12g4'", "'\\ud800'",
                            "`a ${b}`", "'trailing\\"}) {
        EXPECT_EQ(value_of(bad), std::nullopt) << bad;
    }
    auto const number = value_of("-12");
    ASSERT_TRUE(number);
    // The JSON library compares numbers by value across its number types, so the equality checks
    // above cannot tell them apart. The stored type is checked here: signed for a negative
    // integer, unsigned for a non-negative one, and float when there is a fraction or exponent.
    EXPECT_TRUE(number->is_number_integer());
    EXPECT_TRUE(value_of("12")->is_number_unsigned());
    EXPECT_TRUE(value_of("1.5e2")->is_number_float());
}

TEST(ScriptValue, StringEscapes) {
    EXPECT_EQ(value_of(R"('a\nb\tc\rd')"), json("a\nb\tc\rd"));
    // An escape without a special meaning here, such as \b or \é, loses only its backslash.
    EXPECT_EQ(value_of(R"("\"q\" \\ \b \é")"), json("\"q\" \\ b é"));
    EXPECT_EQ(value_of(R"('\u00e9\u4e2d')"), json("é中"));
    // A backslash before a line break joins the two lines and leaves neither character behind.
    EXPECT_EQ(value_of("'one\\\ntwo'"), json("onetwo"));
    // A dollar sign is plain text unless a brace follows it directly.
    EXPECT_EQ(value_of("`cost $5 {x}`"), json("cost $5 {x}"));
}

TEST(ScriptValue, CursorEndsAfterTheValue) {
    ScriptCursor cursor{"[1] rest", 0};
    ASSERT_TRUE(read_script_value(cursor));
    // The cursor stops just past the closing bracket, at the blank.
    EXPECT_EQ(cursor.at, 3u);
    ScriptCursor blanks{"  /* x */ // y\n\tz", 0};
    skip_script_blanks(blanks);
    // Both comment forms, the line break and the tab are skipped in one call, which leaves the
    // cursor on the z.
    EXPECT_EQ(blanks.at, 16u);
    ScriptCursor identifier{"na$me_1: 2", 0};
    EXPECT_EQ(read_script_identifier(identifier), "na$me_1");
}

constexpr char const* tidy_script =
    "import x from 'y';\n"
    "const meta = { name: 'Tidy', phases: [{ title: 'Scan', detail: '  ' }, 'Fix', { title: 3 },"
    " { title: 'Check', detail: 'all files' }] };\n"
    "run();\n";

TEST(WorkflowScript, ReadsNameAndDeclaredPhases) {
    auto const script = read_workflow_script(tidy_script);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->name, "Tidy");
    // Four entries are declared and two survive: the bare string and the numeric title are
    // skipped. The blank detail of Scan becomes nullopt.
    EXPECT_EQ(script->phases, (std::vector<ScriptPhase>{{"Scan", std::nullopt}, {"Check", "all files"}}));
    auto const ask = workflow_of_tool_input(json{{"script", tidy_script}});
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->name, "Tidy");
    // The tool input form keeps only the titles of the phases.
    EXPECT_EQ(ask->phases, (std::vector<std::string>{"Scan", "Check"}));
}

TEST(WorkflowScript, FindsOnlyARealDeclaration) {
    struct Case {
        char const* script;
        std::optional<std::string> name;  // nullopt: no script at all
    };
    // The search has to step over comments and strings, escaped quotes included, and match whole
    // words, or it would take the name A from text that declares nothing. An unclosed comment
    // hides the rest of the script.
    Case const cases[] = {
        {"// const meta = { name: 'A' }\nconst meta = { name: 'B' }", "B"},
        {"/* const meta = { name: 'A' } */ const meta = { name: 'B' }", "B"},
        {"let s = 'const meta = { name: \"A\" }'; const meta = { name: 'B' }", "B"},
        {"let s = \"esc \\\" const meta = {name: 'A'}\"; const meta = { name: 'B' }", "B"},
        {"const metadata = { name: 'A' }", std::nullopt},
        {"myconst meta = { name: 'A' }", std::nullopt},
        {"const\n  meta\t=\n{ name: 'A' }", "A"},
        {"const meta = 5; const meta = { name: 'A' }", std::nullopt},  // the first match decides
        {"/* never closed const meta = { name: 'A' }", std::nullopt},
        {"const meta = { name: `has ${x}` }", std::nullopt},
        {"const meta = { name: `plain` }", "plain"},
        {"const meta = { phases: [] }", std::nullopt},  // read, but has no name (checked below)
    };
    for (auto const& c : cases) {
        auto const script = read_workflow_script(c.script);
        if (c.name) {
            ASSERT_TRUE(script) << c.script;
            EXPECT_EQ(script->name, c.name) << c.script;
        } else if (script) {
            // A row without a name passes in two ways, no script or a script with no name; the
            // check after the loop tells the two apart for the last row.
            EXPECT_EQ(script->name, std::nullopt) << c.script;
        }
    }
    EXPECT_TRUE(read_workflow_script("const meta = { phases: [] }"));
    // A phase alone is not enough for a tool input: without a name there is no workflow.
    EXPECT_FALSE(workflow_of_tool_input(json{{"script", "const meta = { phases: [{ title: 'A' }] }"}}));
    EXPECT_FALSE(workflow_of_tool_input(json{{"script", 5}}));
    EXPECT_FALSE(workflow_of_tool_input(json::array()));
}

json start_message(json extra = json::object()) {
    json message = {{"type", "system"},
                    {"subtype", "task_started"},
                    {"task_type", "local_workflow"},
                    {"tool_use_id", "toolu_1"},
                    {"workflow_name", "  Tidy up \n"},
                    {"description", " all of it "}};
    // The update overwrites keys of the same name but cannot remove one, so tests that need a
    // missing key erase it afterwards.
    message.update(extra);
    return message;
}

TEST(WorkflowStart, ReadsTheStartMessage) {
    auto const workflow = read_workflow_start(
        start_message({{"prompt", "const meta = { phases: [{ title: 'Scan' }, { title: 'Fix', detail: 'x' }] }"}}),
        "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(workflow);
    EXPECT_EQ(workflow->id, "toolu_1");
    EXPECT_EQ(workflow->name, "Tidy up");
    EXPECT_EQ(workflow->description, "all of it");
    EXPECT_EQ(workflow->started_at, "2026-01-01T00:00:00.000Z");
    // The phases come from the script in the prompt, which needs no name here because the message
    // supplies it. Declared phases have false in their last field.
    EXPECT_EQ(workflow->phases,
              (std::vector<WorkflowPhase>{{"Scan", std::nullopt, false}, {"Fix", "x", false}}));
    EXPECT_TRUE(workflow->agents.empty());
    EXPECT_EQ(workflow->tokens, std::nullopt);

    // The tool use id becomes the id of the workflow, so an empty or missing one refuses the
    // message. A missing name only leaves the name empty.
    EXPECT_FALSE(read_workflow_start(start_message({{"tool_use_id", ""}}), "t"));
    json without_id = start_message();
    without_id.erase("tool_use_id");
    EXPECT_FALSE(read_workflow_start(without_id, "t"));
    EXPECT_FALSE(read_workflow_start(start_message({{"task_type", "local_bash"}}), "t"));
    json nameless = start_message();
    nameless.erase("workflow_name");
    EXPECT_EQ(read_workflow_start(nameless, "t")->name, "");
    EXPECT_TRUE(read_workflow_start(start_message({{"prompt", 7}}), "t")->phases.empty());
}

Workflow started_with(std::vector<WorkflowPhase> phases) {
    Workflow workflow;
    workflow.phases = std::move(phases);
    return workflow;
}

TEST(WorkflowProgress, TokensOnlyAboveZero) {
    Workflow workflow = started_with({});
    // Zero, fractional and negative totals are ignored and report no change.
    EXPECT_FALSE(read_workflow_progress(workflow, json{{"usage", {{"total_tokens", 0}}}}));
    EXPECT_FALSE(read_workflow_progress(workflow, json{{"usage", {{"total_tokens", 1.5}}}}));
    EXPECT_FALSE(read_workflow_progress(workflow, json{{"usage", {{"total_tokens", -4}}}}));
    EXPECT_TRUE(read_workflow_progress(workflow, json{{"usage", {{"total_tokens", 1200}}}}));
    EXPECT_EQ(workflow.tokens, 1200u);
    // The same total again is not a change, so the result is false.
    EXPECT_FALSE(read_workflow_progress(workflow, json{{"usage", {{"total_tokens", 1200}}}}));
}

TEST(WorkflowProgress, LearntPhasesAreUndeclaredOnlyBesideDeclaredOnes) {
    Workflow declared = started_with({{"Scan", std::nullopt, false}});
    json const message = {{"workflow_progress", json::array({{{"type", "workflow_phase"}, {"title", "Scan"}},
                                                             {{"type", "workflow_phase"}, {"title", "Extra"}},
                                                             {{"type", "workflow_phase"}, {"title", "Extra"}},
                                                             {{"type", "workflow_phase"}, {"title", 4}}})}};
    EXPECT_TRUE(read_workflow_progress(declared, message));
    // Scan is already known, the second Extra is a duplicate and the title 4 is no string, so one
    // phase is added. Its flag is true because the workflow had phases before this message.
    EXPECT_EQ(declared.phases,
              (std::vector<WorkflowPhase>{{"Scan", std::nullopt, false}, {"Extra", std::nullopt, true}}));

    Workflow bare = started_with({});
    EXPECT_TRUE(read_workflow_progress(bare, message));
    // With no phases at the start, everything the first message brings is unflagged, Extra
    // included although it follows Scan. The flag therefore depends on what was there before the
    // message, and Late, in the next one, gets true.
    EXPECT_EQ(bare.phases, (std::vector<WorkflowPhase>{{"Scan", std::nullopt, false}, {"Extra", std::nullopt, false}}));
    json const later = {{"workflow_progress", json::array({{{"type", "workflow_phase"}, {"title", "Late"}}})}};
    EXPECT_TRUE(read_workflow_progress(bare, later));
    EXPECT_EQ(bare.phases.back(), (WorkflowPhase{"Late", std::nullopt, true}));
}

TEST(WorkflowProgress, AgentsReplaceAsAWholeAndAddTheirPhases) {
    Workflow workflow = started_with({{"Scan", std::nullopt, false}});
    json const agents = json::parse(R"({"workflow_progress": [
        {"type": "workflow_agent", "label": "\n  \n  Check the parser  \nmore", "state": "done", "model": "opus",
         "phaseTitle": "Verify", "startedAt": 1000, "durationMs": 2500,
         "lastToolName": "Bash", "lastToolSummary": "  run   the\ttests "},
        {"type": "workflow_agent", "label": 5, "promptPreview": "Fix it", "state": "busy", "durationMs": 9,
         "lastToolName": "Edit", "lastToolSummary": "   ", "model": ""},
        {"type": "workflow_agent", "label": "  ", "promptPreview": "\n"},
        {"type": "workflow_agent", "state": "error", "label": "Broke", "lastToolName": ""}
    ]})");
    EXPECT_TRUE(read_workflow_progress(workflow, agents));
    // Four entries give three agents: the third has neither a usable label nor a prompt preview
    // and is left out, so the broken one sits at index 2.
    ASSERT_EQ(workflow.agents.size(), 3u);
    WorkflowAgent const& first = workflow.agents[0];
    // The label is the first line that is not blank, trimmed.
    EXPECT_EQ(first.label, "Check the parser");
    EXPECT_EQ(first.state, WorkflowAgentState::Done);
    EXPECT_EQ(first.model, "opus");
    EXPECT_EQ(first.phase, "Verify");
    // The start is given in milliseconds since the epoch, so 1000 is one second past it.
    EXPECT_EQ(first.started_at, "1970-01-01T00:00:01.000Z");
    EXPECT_EQ(first.ran_ms, 2500u);
    // The tool name and its summary are joined, with each run of blanks in the summary reduced to
    // one space.
    EXPECT_EQ(first.doing, "Bash run the tests");
    WorkflowAgent const& second = workflow.agents[1];
    // The label 5 is no string, so the prompt preview stands in for it.
    EXPECT_EQ(second.label, "Fix it");
    // An unknown state such as "busy" counts as running.
    EXPECT_EQ(second.state, WorkflowAgentState::Running);
    EXPECT_EQ(second.ran_ms, std::nullopt);  // no run time while running
    EXPECT_EQ(second.doing, "Edit");
    EXPECT_EQ(second.model, std::nullopt);
    EXPECT_EQ(workflow.agents[2].state, WorkflowAgentState::Failed);
    EXPECT_EQ(workflow.agents[2].doing, std::nullopt);
    // An agent's phase title adds the phase if it is new, flagged because Scan was there first.
    EXPECT_EQ(workflow.phases.back(), (WorkflowPhase{"Verify", std::nullopt, true}));

    // Phases without agents leave the agents as they were.
    auto const before = workflow.agents;
    json const phases_only = {{"workflow_progress", json::array({{{"type", "workflow_phase"}, {"title", "Scan"}}})}};
    // The title is already known and there are no agents to replace, so nothing changes.
    EXPECT_FALSE(read_workflow_progress(workflow, phases_only));
    EXPECT_EQ(workflow.agents, before);
    EXPECT_FALSE(read_workflow_progress(workflow, json{{"workflow_progress", "nope"}}));
}

}  // namespace
}  // namespace corvane
