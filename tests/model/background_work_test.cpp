/*
 * Pins the JSON forms of the records for background work, and the answers of three functions that
 * interpret looser input. Constant tables pair a JSON text with the message its reading must give;
 * a row without a message must read. The tests hand those tables to expect_cases together with a
 * source: session records are read straight from text, while BesideWork and MarkedTask are read
 * from a buffered copy, and the two word some refusals differently. Where acceptance alone would
 * not show what was read, a test reads the shape again and checks its fields.
 */
#include "model/background_work.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::expect_cases;
using test::expect_text_round_trip;
using test::ReadCase;
using test::Source;

// Text goes in and the same text must come out, so key order and the choice between null and a
// left-out key both count. The literals are therefore in the exact form the writer produces. A
// shape that is merely accepted, such as a Subagent without its null keys, belongs in the read
// tables below.
TEST(BackgroundWork, RecordsRoundTrip) {
    // Fourteen keys are written even with nothing optional set, seven of them as null. The
    // fifteenth field, parent, is the exception: it is left out when unset.
    expect_text_round_trip<Subagent>(R"({"id":"sa-1","subagentType":null,"task":"t","name":null,"model":null,"state":"running","startedAt":"t","wokenAt":null,"endedAt":null,"toolCalls":0,"background":false,"tokens":null,"gone":false,"taskId":null})");
    // Both counters sit at their upper limits: toolCalls at 4294967295 (2^32 - 1) and tokens at
    // 18446744073709551615 (2^64 - 1). A detour through double would break the second, since a
    // double holds only 53 bits of precision.
    expect_text_round_trip<Subagent>(R"({"id":"sa-2","subagentType":"Explore","task":"t","name":"n","model":"m","state":"stopped","startedAt":"t","wokenAt":"w","endedAt":"e","toolCalls":4294967295,"background":true,"tokens":18446744073709551615,"gone":true,"taskId":"tk","parent":"sa-1"})");
    expect_text_round_trip<BackgroundCommand>(R"({"id":"b-1","command":"c","purpose":"p","startedAt":"t"})");
    expect_text_round_trip<BackgroundCommand>(R"({"id":"b-2","command":"c","purpose":"p","startedAt":"t","subagent":"s","monitor":{"socket":true,"until":"u"}})");
    // An empty monitor object differs from no monitor at all, so the key must survive with {} as
    // its value.
    expect_text_round_trip<BackgroundCommand>(R"({"id":"b-3","command":"c","purpose":"p","startedAt":"t","monitor":{}})");
    expect_text_round_trip<HeldCheckIn>(R"({"id":"h-1","due":"d","recurring":true})");
    expect_text_round_trip<HeldCheckIn>(R"({"id":"h-2","due":"d"})");
    // The first phase and the first agent carry all their keys, the second ones only those that
    // are required. One text thus covers optional keys both written and left out inside nested
    // records.
    expect_text_round_trip<Workflow>(R"({"id":"w-1","name":"n","description":"d","startedAt":"t","phases":[{"title":"a","detail":"d","undeclared":true},{"title":"b"}],"agents":[{"label":"l","phase":"a","state":"done","model":"m","startedAt":"t","ranMs":5,"doing":"x"},{"label":"l2","state":"running"}],"tokens":7})");
    expect_text_round_trip<Workflow>(R"({"id":"w-2","name":"n","description":"","startedAt":"t","phases":[],"agents":[]})");
    expect_text_round_trip<Outcome>(R"({"kind":"needs_input","line":"Needs input: x","next":["a","b"]})");
    expect_text_round_trip<Outcome>(R"({"kind":"result","line":"Result: ok","next":[]})");
    expect_text_round_trip<WorkflowAsk>(R"({"name":"w","phases":[]})");
    // The kind tag picks the variant, and the variant's own keys sit beside it in the same object.
    // A teammate may have none of them.
    expect_text_round_trip<BesideWork>(R"({"kind":"teammate"})");
    expect_text_round_trip<BesideWork>(R"({"kind":"teammate","name":"n","subagentType":"st"})");
    expect_text_round_trip<BesideWork>(R"({"kind":"command","command":"c","purpose":"p"})");
}

// Records differ in how they write an unset value: Subagent mostly writes null, while the smaller
// records drop the key, down to a bare {} when nothing is set. Changing one style for another
// changes the stored text even though the record still reads.
TEST(BackgroundWork, OptionalsAreWrittenByTheirRules) {
    // Only three members are set, so the expected text also pins the defaults of the others: state
    // running, zero tool calls, background and gone false.
    Subagent subagent;
    subagent.id = "s";
    subagent.task = "t";
    subagent.started_at = "t";
    auto const text = test::text_of(subagent);
    EXPECT_EQ(text, R"({"id":"s","subagentType":null,"task":"t","name":null,"model":null,"state":"running","startedAt":"t","wokenAt":null,"endedAt":null,"toolCalls":0,"background":false,"tokens":null,"gone":false,"taskId":null})");
    // A failed count of 0 is dropped just like the unset detail, while done is written. In this
    // record a missing failed key therefore stands for zero.
    EXPECT_EQ(test::text_of(WorkflowPhaseEnd{.title = "a", .detail = std::nullopt, .done = 3, .failed = 0}),
              R"({"title":"a","done":3})");
    EXPECT_EQ(test::text_of(MarkedTask{.kind = "k", .purpose = "", .name = std::nullopt, .line = std::nullopt}),
              R"({"kind":"k"})");
    EXPECT_EQ(test::text_of(CheckIn{}), "{}");
    EXPECT_EQ(test::text_of(Monitor{}), "{}");
}

// An array is read by position, and the length in a refusal is the index of the first field that
// could not be filled, not the element count: ["s",null,"t"] has three elements, but name (index
// 3) may be left off, so model (index 4) gives length 4. The flag background may be left out but
// not be null, while tokens takes null. toolCalls must fit 32 bits, so 4294967295 reads and
// 4294967296 does not. A repeated key is reported ahead of missing ones: the parent row also lacks
// task.
constexpr ReadCase subagent_cases[] = {
    {R"({"id":"s","task":"t","state":"running","startedAt":"t","toolCalls":0})", ""},
    {R"({"id":"s","startedAt":"t","toolCalls":0})", "missing field `task`"},
    {R"({"id":"s","task":"t","state":"Running","startedAt":"t","toolCalls":0})",
     "unknown variant `Running`, expected one of `running`, `idle`, `done`, `failed`, `stopped`"},
    {R"({"id":"s","task":"t","state":{"idle":null},"startedAt":"t","toolCalls":0})", ""},
    {R"({"id":"s","task":"t","state":2,"startedAt":"t","toolCalls":0})", "expected value"},
    {R"({"id":"s","task":"t","state":null,"startedAt":"t","toolCalls":0})", "expected value"},
    {R"({"id":"s","task":"t","state":"idle","startedAt":"t","toolCalls":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"id":"s","task":"t","state":"idle","startedAt":"t","toolCalls":-1})", "invalid value: integer `-1`, expected u32"},
    {R"({"id":"s","task":"t","state":"idle","startedAt":"t","toolCalls":2.5})",
     "invalid type: floating point `2.5`, expected u32"},
    {R"({"id":"s","task":"t","state":"idle","startedAt":"t","toolCalls":4294967295})", ""},
    {R"({"id":"s","task":"t","state":"idle","startedAt":"t","toolCalls":1,"background":null})",
     "invalid type: null, expected a boolean"},
    {R"({"id":"s","task":"t","state":"idle","startedAt":"t","toolCalls":1,"tokens":null})", ""},
    {R"(["s",null,"t",null,null,"idle","t",null,null,0])", ""},
    {R"(["s",null,"t",null,null,"idle","t",null,null])", "invalid length 9, expected struct Subagent with 15 elements"},
    {R"(["s",null,"t"])", "invalid length 4, expected struct Subagent with 15 elements"},
    {R"(["s",null,"t",null,null,"idle","t",null,null,0,false,null,false,null,null,1])", "trailing characters"},
    {R"({"id":"s","parent":null,"parent":"p"})", "duplicate field `parent`"},
    {R"("s")", "invalid type: string \"s\", expected struct Subagent"},
};

// Null for monitor reads as no monitor, while [] reads as a monitor with nothing set. Inside it,
// until accepts null but the flag socket does not. An unknown key such as pid is skipped with its
// whole nested value. Naming subagent twice is refused even though the first value is null.
constexpr ReadCase background_command_cases[] = {
    {R"(["b","c","p","t"])", ""},
    {R"(["b","c"])", "invalid length 2, expected struct BackgroundCommand with 6 elements"},
    {R"({"id":"b","startedAt":"t"})", "missing field `command`"},
    {R"({"id":"b","command":"c","purpose":"p","startedAt":"t","monitor":null})", ""},
    {R"({"id":"b","command":"c","purpose":"p","startedAt":"t","monitor":[]})", ""},
    {R"({"id":"b","command":"c","purpose":"p","startedAt":"t","monitor":{"socket":null}})",
     "invalid type: null, expected a boolean"},
    {R"({"id":"b","command":"c","purpose":"p","startedAt":"t","monitor":{"until":null}})", ""},
    {R"({"id":"b","command":"c","purpose":"p","startedAt":"t","monitor":"x"})",
     "invalid type: string \"x\", expected struct Monitor"},
    {R"({"id":"b","subagent":null,"subagent":"s"})", "duplicate field `subagent`"},
    {R"({"id":"b","command":"c","purpose":"p","startedAt":"t","pid":{"x":[1]}})", ""},
};

constexpr ReadCase workflow_cases[] = {
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[]})", ""},
    {R"(["w","n","d","t",[],[]])", ""},
    {R"(["w","n","d","t",[]])", "invalid length 5, expected struct Workflow with 7 elements"},
    {R"({"id":"w","name":"n","startedAt":"t","phases":[]})", "missing field `description`"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":null,"agents":[]})",
     "invalid type: null, expected a sequence"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[],"tokens":-1})",
     "invalid value: integer `-1`, expected u64"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[["a"]],"agents":[]})", ""},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[[]],"agents":[]})",
     "invalid length 0, expected struct WorkflowPhase with 3 elements"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[{"title":"a","detail":null}],"agents":[]})", ""},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[{"title":null}],"agents":[]})",
     "invalid type: null, expected a string"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[{"title":"a","undeclared":null}],"agents":[]})",
     "invalid type: null, expected a boolean"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[{"state":"done"}]})",
     "missing field `label`"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[{"label":"l"}]})",
     "missing field `state`"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[["l"]]})",
     "invalid length 2, expected struct WorkflowAgent with 7 elements"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[["l",null]]})",
     "invalid length 2, expected struct WorkflowAgent with 7 elements"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[[]]})",
     "invalid length 0, expected struct WorkflowAgent with 7 elements"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[["l",null,"running"]]})", ""},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[{"label":"l","state":"stopped"}]})",
     "unknown variant `stopped`, expected one of `running`, `done`, `failed`"},
    {R"({"id":"w","name":"n","description":"d","startedAt":"t","phases":[],"agents":[],"status":"x"})", ""},
};

// When several fields are missing, the first in declared order is named: {"recurring":true} lacks
// both id and due, and the message gives id. An array may stop after due, since recurring has a
// default.
constexpr ReadCase held_check_in_cases[] = {
    {R"({"id":"h","due":"d"})", ""},
    {R"({"recurring":true})", "missing field `id`"},
    {R"(["h","d"])", ""},
    {R"(["h"])", "invalid length 1, expected struct HeldCheckIn with 3 elements"},
    {R"({"id":"h","due":"d","recurring":null})", "invalid type: null, expected a boolean"},
};

// The kind needs its underscore here, although is_outcome_line accepts the spelling with a space
// in a line of prose. The next list may be left out, but null is refused.
constexpr ReadCase outcome_cases[] = {
    {R"({"kind":"needs_input","line":"l"})", ""},
    {R"({"kind":"needs input","line":"l"})",
     "unknown variant `needs input`, expected one of `result`, `needs_input`, `failed`"},
    {R"({"kind":"result","line":"l","next":null})", "invalid type: null, expected a sequence"},
    {R"(["result","l"])", ""},
    {R"(["result"])", "invalid length 1, expected struct Outcome with 3 elements"},
    {R"({"line":"l"})", "missing field `kind`"},
};

constexpr ReadCase message_image_text_cases[] = {
    {R"({"mimeType":"image/png"})", ""},
    {R"({"id":null,"mimeType":"image/png"})", "invalid type: null, expected a string"},
    {R"([])", "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"(["a"])", "invalid length 1, expected struct MessageImage with 3 elements"},
    {R"(["a","image/png"])", ""},
    {R"({"id":"a","data":"x"})", "missing field `mimeType`"},
};

// Reading straight from text leaves the rest of an overlong array unread, so the sixteen-element
// Subagent row fails with "trailing characters" and not with a length.
TEST(BackgroundWork, SessionRecordsReadFromText) {
    expect_cases<Subagent>(Source::Text, subagent_cases);
    expect_cases<BackgroundCommand>(Source::Text, background_command_cases);
    expect_cases<Workflow>(Source::Text, workflow_cases);
    expect_cases<HeldCheckIn>(Source::Text, held_check_in_cases);
    expect_cases<Outcome>(Source::Text, outcome_cases);

    // Ten elements are the shortest accepted array. The 7 at index 9 must land in tool_calls, and
    // the five fields after it take their defaults.
    auto ten = test::read_from<Subagent>(Source::Text, R"(["s",null,"t",null,null,"idle","t",null,null,7])");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->tool_calls, 7u);
    EXPECT_FALSE(ten->background);
    EXPECT_EQ(ten->tokens, std::nullopt);
    // Equality with Monitor{} proves that the empty array became a monitor with default fields; a
    // missing monitor would pass the table row just as well.
    auto monitor = test::read_from<BackgroundCommand>(Source::Text, R"({"id":"b","command":"c","purpose":"p","startedAt":"t","monitor":[]})");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->monitor, Monitor{});
}

// The tag comes off first and the remaining elements are counted on their own: ["command","c"]
// leaves one element, so purpose is missing at length 1. The tag may also be the variant's index,
// in the order teammate, workflow, command, checkin: 3 with a due reads as a check-in, and 4 is
// out of range.
constexpr ReadCase beside_work_cases[] = {
    {R"({"kind":"checkin"})", "missing field `due`"},
    {R"({"kind":"checkin","due":1})", "invalid type: integer `1`, expected a string"},
    {R"({"kind":"command","purpose":"p"})", "missing field `command`"},
    {R"({"kind":"command"})", "missing field `command`"},
    {R"({"kind":"command","command":"c"})", "missing field `purpose`"},
    {R"(["command","c"])", "invalid length 1, expected struct variant BesideWork::Command with 2 elements"},
    {R"(["workflow"])", "invalid length 0, expected struct variant BesideWork::Workflow with 1 element"},
    {R"(["workflow","w","x"])", "invalid length 2, expected 1 element in sequence"},
    {R"(["teammate"])", ""},
    {R"(["teammate","n","t"])", ""},
    {R"(["teammate","n","t",1])", "invalid length 3, expected 2 elements in sequence"},
    {R"({"kind":"teammate","subagent_type":"x"})", ""},
    {R"({"kind":3,"due":"d"})", ""},
    {R"({"kind":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
    {R"({"kind":"task"})", "unknown variant `task`, expected one of `teammate`, `workflow`, `command`, `checkin`"},
    {R"("checkin")", "invalid type: string \"checkin\", expected internally tagged enum BesideWork"},
};

// A purpose may be left out but may not be null, unlike an optional field. The kind has no
// default, so it is required in both the object and the array form.
constexpr ReadCase marked_and_ended_cases[] = {
    // MarkedTask
    {R"({"kind":"k","purpose":null})", "invalid type: null, expected a string"},
    {R"({"name":"n"})", "missing field `kind`"},
    {R"([])", "invalid length 0, expected struct MarkedTask with 4 elements"},
};

// In a buffered copy the elements are already known, so surplus ones are reported by count:
// ["teammate","n","t",1] gives length 3 where 2 are expected.
TEST(BackgroundWork, WorkBesideATurnReadFromABufferedCopy) {
    expect_cases<BesideWork>(Source::Buffered, beside_work_cases);
    // The record's key is subagentType, so subagent_type is skipped as unknown. Comparing with a
    // default Teammate shows that its value was not stored, which the table row cannot.
    auto teammate = test::read_from<BesideWork>(Source::Buffered, R"({"kind":"teammate","subagent_type":"x"})");
    ASSERT_TRUE(teammate);
    EXPECT_EQ(std::get<BesideWork::Teammate>(*teammate), BesideWork::Teammate{});
    expect_cases<MarkedTask>(Source::Buffered, marked_and_ended_cases);
    // One element fills kind; the other three fields fall back to their defaults.
    auto task = test::read_from<MarkedTask>(Source::Buffered, R"(["k"])");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->purpose, "");
}

TEST(BackgroundWork, OutcomeLines) {
    // Case does not matter, and leading list, quote, emphasis or arrow marks are passed over. The
    // word must then end: a colon, full stop, asterisk or long dash after it will do. Plain
    // "needs" is enough without "input".
    for (auto line : {"Result: done", "FAILED", "- **Needs input**: which one?", "needs_input", "Needs input", "needs",
                      "result", "> failed.", "→ Result", "result—done"})
        EXPECT_TRUE(is_outcome_line(line)) << line;
    // A letter or digit directly after the word makes it another word, and that includes non-ASCII
    // letters: "resultя" fails where "result—done" passes. Leading digits and ordinary words are
    // not passed over, so "1. result" and "the result" fail as well.
    for (auto line : {"resulting", "failedness", "needsinput", "needs2", "...", "", "1. result", "Résultat",
                      "éresult", "resultя", "the result"})
        EXPECT_FALSE(is_outcome_line(line)) << line;
}

// These values come as loose JSON, so an ill-typed optional field is dropped and the agent kept.
// Only a missing name for the agent, or a value that is not an object, gives no agent at all.
TEST(BackgroundWork, AgentsOfAProgressMessage) {
    using nlohmann::json;
    // A label of nothing but white space falls back to the prompt preview, from which the first
    // line with content is taken and trimmed: "   second line  " becomes "second line".
    auto from_preview = workflow_agent_from_json_value(
        json{{"label", "  \n\t\n"}, {"promptPreview", " \n   second line  \nthird"}});
    ASSERT_TRUE(from_preview);
    EXPECT_EQ(from_preview->label, "second line");
    // The label is not a string and the preview holds only U+3000, an ideographic space, which
    // counts as blank. With no usable label left, there is no agent.
    EXPECT_FALSE(workflow_agent_from_json_value(json{{"label", 5}, {"promptPreview", "\u3000"}}));
    EXPECT_FALSE(workflow_agent_from_json_value(json("label")));

    // A finished agent keeps its duration. Its doing text joins the tool name to the summary,
    // whose runs of white space shrink to one space: "  ls   -la  " gives "Bash ls -la". The start
    // is in milliseconds since 1970, so the last three digits, 123, become the fraction of the
    // second.
    auto done = workflow_agent_from_json_value(json{{"label", "x"}, {"state", "done"}, {"durationMs", 1500},
                                                    {"startedAt", 1700000000123ull}, {"lastToolName", "Bash"},
                                                    {"lastToolSummary", "  ls   -la  "}, {"phaseTitle", ""}, {"model", "m"}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, WorkflowAgentState::Done);
    EXPECT_EQ(done->ran_ms, 1500u);
    EXPECT_EQ(done->doing, "Bash ls -la");
    EXPECT_EQ(done->started_at, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(done->phase, std::nullopt);
    EXPECT_EQ(done->model, "m");

    // The same durationMs is ignored while the agent is still running. A blank summary leaves the
    // tool name alone, with no trailing space. The start is the last millisecond of year 9999, the
    // largest that still gets a timestamp.
    auto running = workflow_agent_from_json_value(json{{"label", "x"}, {"state", "running"}, {"durationMs", 1500},
                                                       {"lastToolName", "Bash"}, {"lastToolSummary", "   "},
                                                       {"startedAt", 253402300799999ull}});
    ASSERT_TRUE(running);
    EXPECT_EQ(running->ran_ms, std::nullopt);
    EXPECT_EQ(running->doing, "Bash");
    EXPECT_EQ(running->started_at, "9999-12-31T23:59:59.999Z");

    // Past year 9999 the instant has no timestamp text: the agent has no start time.
    for (auto millis : {253402300800000ull, 18446744073709551615ull}) {
        // The first value is one millisecond past that limit and the second is the largest 64-bit
        // integer, which must not wrap round into a valid date. The incoming state "error" maps to
        // Failed.
        auto late = workflow_agent_from_json_value(json{{"label", "x"}, {"startedAt", millis}, {"state", "error"}});
        ASSERT_TRUE(late);
        EXPECT_EQ(late->started_at, std::nullopt);
        EXPECT_EQ(late->state, WorkflowAgentState::Failed);
    }
    // The state is done, so the duration is missing only because 2.5 is not a whole number. A
    // negative start is likewise dropped without losing the agent.
    auto negative = workflow_agent_from_json_value(json{{"label", "x"}, {"startedAt", -1}, {"durationMs", 2.5}, {"state", "done"}});
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->started_at, std::nullopt);
    EXPECT_EQ(negative->ran_ms, std::nullopt);
}

// Title decides whether there is a phase at all; detail can only be kept or dropped.
TEST(BackgroundWork, DeclaredPhases) {
    using nlohmann::json;
    // Detail made of white space alone, U+3000 included, counts as absent. A phase read this way
    // is a declared one, so undeclared stays false.
    auto blank_detail = phase_from_json_value(json{{"title", "a"}, {"detail", " \u3000\n"}});
    ASSERT_TRUE(blank_detail);
    EXPECT_EQ(blank_detail->detail, std::nullopt);
    EXPECT_FALSE(blank_detail->undeclared);
    // Detail with content is kept exactly, outer spaces included. The blank test must not trim the
    // stored value.
    auto kept = phase_from_json_value(json{{"title", ""}, {"detail", " d "}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->detail, " d ");
    // A title that is absent or not a string gives no phase, and neither does a value that is not
    // an object.
    EXPECT_FALSE(phase_from_json_value(json{{"detail", "d"}}));
    EXPECT_FALSE(phase_from_json_value(json{{"title", 1}}));
    EXPECT_FALSE(phase_from_json_value(json("x")));
}

}  // namespace
}  // namespace corvane
