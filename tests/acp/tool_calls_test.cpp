/*
 * Checks how the written order of a tool input's members, lost once JSON is parsed into sorted
 * objects, is recovered from the raw line. The outline tests pass text straight to
 * outline_json_value. The table tests go through note_tool_call_update, which takes the raw line
 * and the parsed params, attaches "_corvaneInputOrder" to the update and keeps a member count per
 * call id; that table lives across updates, so their order within a test matters. ToolCallTracker
 * is tested apart: it files names and inputs by id and reports new calls outside an allowed set.
 */
#include <gtest/gtest.h>

#include "acp/tool_calls.hpp"

namespace corvane::acp {
namespace {

// A failed read becomes the text "<error>", which cannot be mistaken for an outline: those are
// null, an array or an object.
Json outline(std::string_view text, std::uint8_t budget = 3) {
    auto value = outline_json_value(text, budget);
    return value ? *value : Json("<error>");
}

// An object becomes a list of [name, shape] pairs, because a JSON object here would sort its names
// again. A scalar's shape is null, and a list's is {"items":[...]} with one shape per element.
TEST(InputOutline, KeepsMemberNamesInWrittenOrderAndNoScalars) {
    EXPECT_EQ(outline(R"({"z":"text","a":12})"), Json::parse(R"([["z",null],["a",null]])"));
    EXPECT_EQ(outline(R"({"edits":[{"old":"a","new":"b"},{"old":"c"}]})"),
              Json::parse(R"([["edits",{"items":[[["old",null],["new",null]],[["old",null]]]}]])"));
    // A list with nothing but scalars has no names to keep and collapses to null, like an empty
    // list. An empty object gives [] instead, so it stays distinct from a scalar.
    EXPECT_EQ(outline("[1,2,3]"), Json(nullptr));
    EXPECT_EQ(outline(R"("lone")"), Json(nullptr));
    EXPECT_EQ(outline("{}"), Json::array());
    EXPECT_EQ(outline("[]"), Json(nullptr));
    // One object among the elements is enough to keep the list, and the others hold their place as
    // null.
    EXPECT_EQ(outline(R"([[], {}, 3])"), Json::parse(R"({"items":[null,[],null]})"));
    EXPECT_EQ(outline(R"({"k":1,"k":2})"), Json::parse(R"([["k",null],["k",null]])"));  // both, in order
}

TEST(InputOutline, StopsAtItsDepthBudget) {
    // A list three levels down is read and validated but not outlined: its pair holds null.
    EXPECT_EQ(outline(R"({"a":{"b":[{"x":1}]}})"), Json::parse(R"([["a",[["b",null]]]])"));
    // The outer object, the object under a, the list and the object inside it take one level each,
    // so x needs a budget of 4.
    EXPECT_EQ(outline(R"({"a":{"b":[{"x":1}]}})", 4), Json::parse(R"([["a",[["b",{"items":[[["x",null]]]}]]]])"));
    // Objects count the same way: the one holding c is the third level and is still outlined,
    // while the one holding d is the fourth and becomes null.
    EXPECT_EQ(outline(R"({"a":{"b":{"c":{"d":1}}}})"), Json::parse(R"([["a",[["b",[["c",null]]]]]])"));
    EXPECT_EQ(outline(R"({"a":{"b":{"c":{"d":1}}}})", 4), Json::parse(R"([["a",[["b",[["c",[["d",null]]]]]]]])"));
}

TEST(InputOutline, ReaderErrorsFailTheWholeValue) {
    // The faults sit at different depths, and the last text has a second value after a complete
    // first one. None may yield a partial outline.
    for (char const* bad : {R"({"a":"unterminated)", R"({"a":1,})", R"({"a":tru})", R"({"a":"\x"})",
                            R"({"a":01})", R"({"a":"\ud800"})", R"({"deep":{"x":[1,]}})", R"({} {})"})
        EXPECT_FALSE(outline_json_value(bad, 3)) << bad;
    // The nesting goes far beyond the budget and is never closed; this too must end in a plain
    // failure.
    EXPECT_FALSE(outline_json_value(std::string(200, '['), 3));
}

// Dumping sorts members by name, so lines built here are in alphabetical order whatever order the
// test lists them in. A test that needs another order writes its line by hand.
std::string update_line(Json const& update) {
    return Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", update}}}}
        .dump();
}

// Runs the tracker on an update as the reader does; gives the update as delivered.
Json note(ToolCallTable& table, Json const& update) {
    // Text and params come from the same line because the tracker needs both: the text for the
    // order, the params as the place to attach it. It changes params in place.
    auto line = update_line(update);
    Json params = Json::parse(line)["params"];
    note_tool_call_update(table, line, params);
    return params["update"];
}

TEST(ToolCallTable, ReadsTheInputOrderOnlyWhenTheInputIsNewOrHasGrown) {
    ToolCallTable table;
    // An empty input has no order to give and leaves no count behind, so the first input with
    // members still counts as new.
    auto first = note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"rawInput", Json::object()}});
    EXPECT_FALSE(first.contains("_corvaneInputOrder"));
    EXPECT_TRUE(table.member_counts.empty());

    auto two = note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"rawInput", {{"b", 1}, {"a", 2}}}});
    // "a" comes first although the test lists "b" first, since the line was dumped in sorted
    // order.
    EXPECT_EQ(two["_corvaneInputOrder"], Json::parse(R"([["a",null],["b",null]])"));
    EXPECT_EQ(table.member_counts.at("t1"), 2u);

    // The stored count is 2 and the input still has two members, so no order is attached. The
    // third member below raises it to 3 and the text is read again.
    auto same = note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"rawInput", {{"b", 1}, {"a", 2}}}});
    EXPECT_FALSE(same.contains("_corvaneInputOrder"));

    auto three = note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"},
                              {"rawInput", {{"b", 1}, {"a", 2}, {"c", 3}}}});
    EXPECT_TRUE(three.contains("_corvaneInputOrder"));
    EXPECT_EQ(table.member_counts.at("t1"), 3u);
}

TEST(ToolCallTable, KeepsTheOrderTheAgentWrote) {
    ToolCallTable table;
    std::string line = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
                       R"({"sessionUpdate":"tool_call","toolCallId":"t","rawInput":{"zeta":1,"alpha":{"y":1,"x":2}}}}})";
    Json params = Json::parse(line)["params"];
    // Parsing has already sorted the names in params, so zeta before alpha, and y before x one
    // level down, can come only from the line.
    note_tool_call_update(table, line, params);
    EXPECT_EQ(params["update"]["_corvaneInputOrder"],
              Json::parse(R"([["zeta",null],["alpha",[["y",null],["x",null]]]])"));
}

TEST(ToolCallTable, AFinishedCallIsReadThenForgotten) {
    ToolCallTable table;
    auto done = note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}, {"status", "completed"},
                             {"rawInput", {{"path", "x"}}}});
    // The finishing update still gets its order, although the call's entry is gone afterwards.
    EXPECT_TRUE(done.contains("_corvaneInputOrder"));
    EXPECT_FALSE(table.member_counts.contains("t"));
    note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", "u"}, {"rawInput", {{"a", 1}}}});
    // An update without any input also removes the entry, and "failed" ends a call just as
    // "completed" does.
    note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "u"}, {"status", "failed"}});
    EXPECT_TRUE(table.member_counts.empty());
}

TEST(ToolCallTable, IsEmptiedAtItsLimit) {
    ToolCallTable table;
    // Filled directly up to the limit of 256. The next unknown id clears the old entries and is
    // then recorded itself, which leaves a size of 1.
    for (int i = 0; i < 256; ++i) table.member_counts["old-" + std::to_string(i)] = 1;
    note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", "new"}, {"rawInput", {{"a", 1}}}});
    EXPECT_EQ(table.member_counts.size(), 1u);
    EXPECT_TRUE(table.member_counts.contains("new"));
}

TEST(ToolCallTable, AFullTableKeepsItsEntriesWhenAKnownCallGrows) {
    ToolCallTable table;
    for (int i = 0; i < 256; ++i)
        note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", "c-" + std::to_string(i)}, {"rawInput", {{"a", 1}}}});
    ASSERT_EQ(table.member_counts.size(), 256u);
    // The table is full, but c-7 is already in it: its count goes from 1 to 2 without a new entry,
    // so nothing is cleared.
    auto const grown = note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c-7"},
                                    {"rawInput", {{"a", 1}, {"b", 2}}}});
    EXPECT_TRUE(grown.contains("_corvaneInputOrder"));
    EXPECT_EQ(table.member_counts.size(), 256u);
    EXPECT_EQ(table.member_counts.at("c-7"), 2u);
    // The calls it kept are still known: the same input is not read again.
    auto const same = note(table, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c-200"}, {"rawInput", {{"a", 1}}}});
    EXPECT_FALSE(same.contains("_corvaneInputOrder"));
}

TEST(ToolCallTable, McpToolInputIsOutlinedOneLevelDeeper) {
    ToolCallTable table;
    Json input = Json::parse(R"({"arguments":{"query":{"filter":{"f":1}}}})");
    auto plain = note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", "a"}, {"rawInput", input}});
    // Three levels are outlined, those holding arguments, query and filter, and the object with f
    // becomes null. The same input marked is_mcp_tool_call gets a fourth level, so f appears.
    EXPECT_EQ(plain["_corvaneInputOrder"], Json::parse(R"([["arguments",[["query",[["filter",null]]]]]])"));
    auto mcp = note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", "b"}, {"rawInput", input},
                            {"_meta", {{"is_mcp_tool_call", true}}}});
    EXPECT_EQ(mcp["_corvaneInputOrder"], Json::parse(R"([["arguments",[["query",[["filter",[["f",null]]]]]]]])"));
}

TEST(ToolCallTable, UpdatesItCannotReadPassUnchanged) {
    ToolCallTable table;
    // No text id: nothing happens.
    auto no_id = note(table, {{"sessionUpdate", "tool_call"}, {"toolCallId", 7}, {"rawInput", {{"a", 1}}}});
    EXPECT_FALSE(no_id.contains("_corvaneInputOrder"));
    EXPECT_TRUE(table.member_counts.empty());
    // A line with "params" twice cannot be read again: no order, but the call is recorded.
    std::string twice = R"({"params":{"update":{"rawInput":{"a":1}}},"params":{"update":{"sessionUpdate":"tool_call",)"
                        R"("toolCallId":"t","rawInput":{"a":1}}}})";
    // The parsed value keeps the second "params", which has the call id, so the call can be
    // counted even though the text reader refuses the repeated name.
    Json params = Json::parse(twice)["params"];
    note_tool_call_update(table, twice, params);
    EXPECT_FALSE(params["update"].contains("_corvaneInputOrder"));
    EXPECT_EQ(table.member_counts.at("t"), 1u);
}

TEST(ToolCallTracker, FlagsNewCallsOfToolsOutsideTheAllowedSet) {
    ToolCallTracker tracker;
    std::vector<std::string> allowed = {"Read", "Write"};
    // The caller supplies how a tool's name is found in an update; nullopt means the update names
    // none.
    ToolNameReader claude_names = [](Json const& update) -> std::optional<std::string> {
        auto meta = update.value("_meta", Json::object());
        if (meta.contains("claudeCode") && meta["claudeCode"].contains("toolName"))
            return meta["claudeCode"]["toolName"].get<std::string>();
        return std::nullopt;
    };
    Json read = {{"sessionUpdate", "tool_call"}, {"toolCallId", "1"}, {"rawInput", {{"path", "a"}}},
                 {"_meta", {{"claudeCode", {{"toolName", "Read"}}}}}};
    // An allowed call is not flagged, but its name and input are still filed under its id.
    EXPECT_FALSE(track_tool_call_update(tracker, read, allowed, claude_names));
    EXPECT_EQ(tracker.tool_names.at("1"), "Read");
    EXPECT_EQ(tracker.inputs.at("1"), (Json{{"path", "a"}}));

    // Without a name the call cannot be matched to the allowed set, so it is flagged like a
    // forbidden one.
    Json unnamed = {{"sessionUpdate", "tool_call"}, {"toolCallId", "2"}};
    EXPECT_TRUE(track_tool_call_update(tracker, unnamed, allowed, claude_names));
    Json bash = {{"sessionUpdate", "tool_call"}, {"toolCallId", "3"}, {"_meta", {{"claudeCode", {{"toolName", "Bash"}}}}}};
    EXPECT_TRUE(track_tool_call_update(tracker, bash, allowed, claude_names));
    // Progress of a call and other updates never flag; an empty input keeps the last one.
    Json progress = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "3"}, {"rawInput", Json::object()}};
    EXPECT_FALSE(track_tool_call_update(tracker, progress, allowed, claude_names));
    // Call 3 began without an input and its progress carried an empty one, so nothing was ever
    // stored for it.
    EXPECT_FALSE(tracker.inputs.contains("3"));
    EXPECT_FALSE(track_tool_call_update(tracker, {{"sessionUpdate", "agent_message_chunk"}}, allowed, claude_names));
    // A call without a text id is filed under the empty id.
    Json no_id = {{"sessionUpdate", "tool_call"}, {"rawInput", {{"x", 1}}}, {"_meta", {{"claudeCode", {{"toolName", "Read"}}}}}};
    // Not flagged, because the tool name alone decides and Read is allowed.
    EXPECT_FALSE(track_tool_call_update(tracker, no_id, allowed, claude_names));
    EXPECT_TRUE(tracker.inputs.contains(""));
}

}  // namespace
}  // namespace corvane::acp

namespace corvane::acp {
namespace {

// The three one-field records the order reader walks in a line's text (the line with "params",
// the params with "update", the update with "rawInput"): each an object, or an array of exactly the
// one field's value; anything else leaves the update as it was. The parsed update is the same in
// every row, as the reader has it.
TEST(ToolCallTable, TheInputOrderIsReadOnlyFromRecordsOfTheTwoForms) {
    std::string const input = R"({"b":1,"a":2})";
    // These three builders nest from the inside out, so a row can replace one level with another
    // form and leave the rest as objects.
    auto const update = [](std::string const& raw) {
        return R"({"sessionUpdate":"tool_call","toolCallId":"t","rawInput":)" + raw + "}";
    };
    auto const params = [](std::string const& update_text) { return R"({"sessionId":"s","update":)" + update_text + "}"; };
    auto const line = [](std::string const& params_text) {
        return R"({"jsonrpc":"2.0","method":"session/update","params":)" + params_text + "}";
    };
    struct Case {
        char const* what;
        std::string line;
        bool ordered;
    };
    // In the array form the single element stands for the field's value: the params for the line,
    // the update for the params, the raw input for the update. An empty array, a second element, a
    // missing field or a repeated one gives no order.
    Case const cases[] = {
        {"objects", line(params(update(input))), true},
        {"the line as one element", "[" + params(update(input)) + "]", true},
        {"params as one element", line("[" + update(input) + "]"), true},
        {"update as one element", line(params("[" + input + "]")), true},
        {"the line empty", "[]", false},
        {"params empty", line("[]"), false},
        {"update empty", line(params("[]")), false},
        {"two elements", line("[" + update(input) + "," + update(input) + "]"), false},
        {"update without rawInput", line(params(R"({"sessionUpdate":"tool_call","toolCallId":"t"})")), false},
        {"update twice", line(R"({"update":)" + update(input) + R"(,"update":)" + update(input) + "}"), false},
    };
    for (auto const& c : cases) {
        // Each row needs a fresh table. With a shared one, call t would already be known with two
        // members after the first row, and later rows would get no order whatever their form.
        ToolCallTable table;
        // Parsed from the plain object form in each row, so the call id and input are present and
        // the outcome depends on the line's text alone.
        Json parsed = Json::parse(params(update(input)));
        note_tool_call_update(table, c.line, parsed);
        EXPECT_EQ(parsed["update"].contains("_corvaneInputOrder"), c.ordered) << c.what;
    }
}

}  // namespace
}  // namespace corvane::acp
