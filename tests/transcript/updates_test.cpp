/*
 * Feeds hand-written agent updates to the transcript code and checks the records, views and events
 * that come out. Pure helpers are called directly, while tests that need a session build a Fixture
 * and work on its LiveSession. Updates enter as JSON through apply_session_update,
 * apply_tool_call_update or a narrower function, change the session or call record, and are read
 * back from its fields, through call_detail_view or by drain_session_changes. Order matters within
 * a test, because a later update merges into what earlier ones left behind. Tests share no session
 * state; the static line storage of numbered_lines is the one thing that outlives a call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "transcript/changes.hpp"
#include "transcript/updates.hpp"
#include "util/time_text.hpp"

namespace corvane {
namespace {

using Json = nlohmann::json;

// Dereferences the parse result without a check, so the text must be well-formed JSON. A typing
// slip in a literal shows up here and not as a failed expectation.
Json parse(std::string_view text) { return *json::parse_value(text); }

// A session in the middle of a turn. The live session keeps a pointer to the clock beside it, so a
// copied or moved Fixture would still point at the old object's clock; tests create it in place.
// The turn count matters too: with zero turns in flight a compaction update makes no entry.
struct Fixture {
    // A fixed start, 56 × 365 = 20,440 days after the clock's zero point. Time moves only when a
    // test advances it, so timestamps can be compared exactly.
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    LiveSession live;
    Fixture() {
        live.clock = &clock;
        live.session.id = "s-1";
        live.session.project_id = "project-1";
        live.turns_in_flight = 1;
        live.session.state = SessionState::Working;
    }
};

// The server name is the part of the title between "mcp__" and "__startup". It is given only if
// the update kind, the id prefix, the title's shape and the status all fit.
TEST(FailedMcpStartup, NameOnlyForAFailedStartCall) {
    auto const update = [](std::string_view kind, std::string_view id, std::string_view title, std::string_view status) {
        return Json{{"sessionUpdate", kind}, {"toolCallId", id}, {"title", title}, {"status", status}};
    };
    EXPECT_EQ(failed_mcp_startup_server(update("tool_call", "mcp_startup.x", "mcp__github__startup", "failed")),
              "github");
    // Near misses: each departs from the matching update in one decisive property, so a dropped
    // condition makes its own row fail. The last row has a number as its id, which must give no
    // name and must not throw.
    Json const misses[] = {
        update("tool_call", "mcp_startup.", "mcp__github__startup", "failed"),    // id exactly the prefix
        update("tool_call", "mcp_startup.x", "mcp____startup", "failed"),         // empty name
        update("tool_call", "mcp_startup.x", "mcp__github__startup", "completed"),
        update("tool_call_update", "mcp_startup.x", "mcp__github__startup", "failed"),
        update("tool_call", "other.x", "mcp__github__startup", "failed"),
        update("tool_call", "mcp_startup.x", "mcp__github__start", "failed"),
        Json{{"sessionUpdate", "tool_call"}, {"toolCallId", 5}, {"title", "mcp__a__startup"}, {"status", "failed"}},
    };
    for (auto const& miss : misses) EXPECT_EQ(failed_mcp_startup_server(miss), std::nullopt) << miss.dump();

    Fixture f;
    // The same update sent through the whole path becomes an Error entry in place of a tool call,
    // so the tool_calls map stays empty.
    apply_session_update(f.live, update("tool_call", "mcp_startup.x", "mcp__github__startup", "failed"), false);
    ASSERT_EQ(f.live.entries.size(), 1u);
    auto const* error = std::get_if<entry::Error>(&f.live.entries[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, "The github server did not start in this session, so the agent cannot use it.");
    EXPECT_TRUE(f.live.tool_calls.empty());
}

// Returns views, not strings: they point into the static storage, which is never cleared, so they
// stay valid after the call. The starting number keeps two lists apart: 2,001 lines from 0 and
// 2,000 lines from 100,000 have no line in common.
std::vector<std::string_view> numbered_lines(int count, int from) {
    static std::deque<std::string> storage;  // keeps every line where it is while more are added
    std::vector<std::string_view> lines;
    for (int i = 0; i < count; ++i) {
        storage.push_back("line " + std::to_string(from + i));
        lines.push_back(storage.back());
    }
    return lines;
}

TEST(LineCounts, PrefixSuffixCommonPartAndTheCellCap) {
    std::vector<std::string_view> const a{"x", "a", "b", "c", "y"};
    std::vector<std::string_view> const b{"x", "b", "d", "c", "e", "y"};
    // "x" at the start and "y" at the end are equal on both sides. That leaves a, b, c against b,
    // d, c, e, whose longest common part is b, c, so one line was removed and two were added.
    auto const counts = count_line_changes(a, b);
    EXPECT_EQ(counts.removed, 1u);  // a
    EXPECT_EQ(counts.added, 2u);    // d, e
    // 2,001 × 2,000 different middle lines exceed 4,000,000 cells: every line counts.
    auto const big = count_line_changes(numbered_lines(2001, 0), numbered_lines(2000, 100000));
    // 2,001 × 2,000 is 4,002,000 cells, just over the cap. The two lists share no line here, so
    // the full counts are also the exact ones.
    EXPECT_EQ(big.removed, 2001u);
    EXPECT_EQ(big.added, 2000u);
    // 2,000 × 2,000 is within the cap and finds the common lines.
    auto before = numbered_lines(2000, 0);
    auto after = before;
    // The lists now differ only at index 1000, with 1,000 equal lines before it and 999 after.
    // Counting every line would give 2,000 and 2,000, so a result of one and one proves that the
    // lines were compared.
    after[1000] = "changed";
    auto const within = count_line_changes(before, after);
    EXPECT_EQ(within.removed, 1u);
    EXPECT_EQ(within.added, 1u);
}

TEST(FileChanges, DiffItemsTable) {
    struct Case {
        char const* content;
        // Compared as text, so the order of the keys counts as well. "deleted" is written only
        // when it is true, while unknown counts are written as null, which is different from 0.
        char const* changes;  // the FileChange list as JSON
        // True when a diff item had to be left out, as with the one that has no path. Content
        // without any diff item is not incomplete.
        bool incomplete;
    };
    // Counts depend on "_meta". Without it "a\r\nb\n" against "a\nb\n" gives 0 and 0, as line ends
    // are ignored; with the kind "edit" the same texts give 1 and 1. Equal texts give null counts,
    // except for a delete, which gives 0 and 0. An extra key beside "edit" also gives null. Two
    // items for one path merge into one change: the second has a number as its old text, so its
    // unknown counts make the sum unknown, and its delete mark stays.
    Case const cases[] = {
        {R"([{"type":"diff","path":"file:///C:/work/a%20b.txt","newText":"x\n"}])",
         R"([{"path":"/C:/work/a b.txt","added":1,"removed":0}])", false},
        {R"([{"type":"diff","path":"file://x%ZZ","oldText":null,"newText":"a\nb\n"}])",
         R"([{"path":"x%ZZ","added":2,"removed":0}])", false},
        {R"([{"type":"diff","path":"file://%FF","newText":""}])", R"([{"path":"file://%FF","added":null,"removed":null}])",
         false},
        {R"([{"type":"diff","path":"/w/a","oldText":"a\r\nb\n","newText":"a\nb\n"}])",
         R"([{"path":"a","added":0,"removed":0}])", false},
        {R"([{"type":"diff","path":"/w/a","oldText":"a\r\nb\n","newText":"a\nb\n","_meta":{"kind":"edit"}}])",
         R"([{"path":"a","added":1,"removed":1}])", false},
        {R"([{"type":"diff","path":"/w/a","oldText":"same","newText":"same"}])",
         R"([{"path":"a","added":null,"removed":null}])", false},
        {R"([{"type":"diff","path":"/w/a","oldText":"same","newText":"same","_meta":{"kind":"delete"}}])",
         R"([{"path":"a","added":0,"removed":0,"deleted":true}])", false},
        {R"([{"type":"diff","path":"/w/a","oldText":"a","newText":"b","_meta":{"kind":"edit","x":1}}])",
         R"([{"path":"a","added":null,"removed":null}])", false},
        {R"([{"type":"diff","oldText":"a","newText":"b"},{"type":"diff","path":"/w","newText":"b"}])",
         R"([{"path":"","added":1,"removed":0}])", true},
        {R"([{"type":"diff","path":"/w/a","oldText":"a","newText":"b"},{"type":"diff","path":"/w/a","oldText":5,"newText":"c","_meta":{"kind":"delete"}}])",
         R"([{"path":"a","added":null,"removed":null,"deleted":true}])", false},
        {R"([{"type":"text","text":"no diff"}])", R"([])", false},
    };
    for (auto const& c : cases) {
        // A new record for each row, since changes and the incomplete mark collect on the call.
        ToolCallState call;
        apply_file_changes(call, parse(c.content), std::string("/w"), false);
        EXPECT_EQ(*json::to_text(call.changes), c.changes) << c.content;
        EXPECT_EQ(call.changes_incomplete, c.incomplete) << c.content;
    }
    // No counts while the agent replays its history.
    ToolCallState call;
    // Outside a replay this diff would count one line added and one removed. With the last
    // argument true the path is still listed, but both counts stay null.
    apply_file_changes(call, parse(R"([{"type":"diff","path":"/w/a","oldText":"a","newText":"b"}])"),
                       std::string("/w"), true);
    EXPECT_EQ(*json::to_text(call.changes), R"([{"path":"a","added":null,"removed":null}])");
}

// A path is shortened only if the folder matches whole path parts: "/wx/a" is not inside "/w". A
// trailing slash on the folder makes no difference, and the folder itself becomes an empty string.
// Windows paths match without regard to letter case or the direction of slashes, so "C:\Work\a"
// lies within "c:/work".
TEST(FileChanges, ShownPathsWithinTheFolder) {
    EXPECT_EQ(display_path_within("/w/x/a.txt", std::string("/w")), "x/a.txt");
    EXPECT_EQ(display_path_within("/w", std::string("/w/")), "");
    EXPECT_EQ(display_path_within("/wx/a", std::string("/w")), "/wx/a");
    EXPECT_EQ(display_path_within("D:\\other\\a", std::string("C:\\work")), "D:\\other\\a");
    EXPECT_EQ(display_path_within("C:\\Work\\a", std::string("c:/work")), "a");
    EXPECT_EQ(display_path_within("/w/a", std::nullopt), "/w/a");
}

TEST(ToolCallRecord, TerminalOutputCut) {
    ToolCallState call;
    std::string const euro = "\xE2\x82\xAC";
    std::string const text = euro + std::string(65534, 'a');  // 65,537 bytes: the cut falls inside the euro sign
    // Terminal output keeps its end, so the cut takes bytes from the front. As it lands inside the
    // three-byte sign, the sign's remaining bytes go as well; otherwise the kept text would start
    // with invalid UTF-8. That leaves the 65,534 letters.
    apply_tool_call_update(call, Json{{"sessionUpdate", "tool_call_update"},
                                      {"_meta", {{"terminal_output_delta", {{"data", text}}}}}});
    ASSERT_TRUE(call.terminal_output);
    EXPECT_TRUE(call.output_cut);
    EXPECT_EQ(*call.terminal_output, std::string(65534, 'a'));
    // A new "tool_call" for the same id empties it; an update does not.
    apply_tool_call_update(call, Json{{"sessionUpdate", "tool_call_update"}});
    EXPECT_TRUE(call.terminal_output);
    apply_tool_call_update(call, Json{{"sessionUpdate", "tool_call"}});
    EXPECT_FALSE(call.terminal_output);
    // The cut mark is cleared together with the output, or a restarted call would claim that text
    // is missing from output it has not produced yet.
    EXPECT_FALSE(call.output_cut);
}

TEST(ToolCallRecord, McpInputAndItsOrder) {
    // An order lists the keys as they were sent, each as [key] or [key, order of its nested keys].
    // It travels beside the input because nlohmann::json sorts object keys and so loses the sent
    // order.
    Json const order = parse(R"([["server"],["tool"],["arguments",[["b"],["a"]]]])");
    ToolCallState marked;
    // The "_meta" mark makes the record unwrap the envelope: server and tool form the name
    // "mcp__s__t", the arguments alone become the input, and the given kind "fetch" gives way to
    // Other. The order must be unwrapped in the same step, or it would describe keys that the
    // stored input no longer has.
    apply_tool_call_update(marked, Json{{"kind", "fetch"},
                                        {"rawInput", {{"server", "s"}, {"tool", "t"}, {"arguments", {{"a", 1}}}}},
                                        {"_meta", {{"is_mcp_tool_call", true}}},
                                        {"_corvaneInputOrder", order}});
    EXPECT_EQ(marked.tool_name, "mcp__s__t");
    EXPECT_EQ(marked.title, "mcp__s__t");
    EXPECT_EQ(marked.kind, ToolKind::Other);
    EXPECT_EQ(marked.raw_input, (Json{{"a", 1}}));
    EXPECT_EQ(marked.input_order, parse(R"([["b"],["a"]])"));
    ToolCallState unmarked;
    // The same input without the mark is an ordinary input that happens to have these keys, so no
    // name is formed and the order stays whole.
    apply_tool_call_update(unmarked, Json{{"rawInput", {{"server", "s"}, {"tool", "t"}, {"arguments", {{"a", 1}}}}},
                                          {"_corvaneInputOrder", order}});
    EXPECT_EQ(unmarked.tool_name, std::nullopt);
    EXPECT_EQ(unmarked.input_order, order);
    // A completed call whose only block is an image: empty result text, image kept.
    ToolCallState image;
    apply_tool_call_update(image, parse(R"({"status":"completed","content":[{"type":"image","data":"x"}]})"));
    // Empty, not absent: the call did finish with content, but none of it was text.
    EXPECT_EQ(image.result_text, "");
    EXPECT_TRUE(image.result_has_image);
}

// Completed and Failed are final, whichever kind of update comes later, while pending and
// in_progress may still move on. Only the status is held back: the title and kind of the late
// update are still taken over.
TEST(ToolCallRecord, AnEndedCallKeepsItsStatusWhileLaterFieldsMerge) {
    struct Case {
        char const* reached;
        char const* late_kind;
        char const* late_status;
        ToolStatus expected;
    };
    for (auto const& [reached, late_kind, late_status, expected] : std::vector<Case>{
             {"completed", "tool_call", "pending", ToolStatus::Completed},
             {"completed", "tool_call_update", "in_progress", ToolStatus::Completed},
             {"failed", "tool_call", "pending", ToolStatus::Failed},
             {"failed", "tool_call_update", "completed", ToolStatus::Failed},
             {"in_progress", "tool_call_update", "completed", ToolStatus::Completed},
             {"pending", "tool_call_update", "failed", ToolStatus::Failed},
         }) {
        ToolCallState call;
        apply_tool_call_update(call, Json{{"sessionUpdate", "tool_call"}, {"status", reached}, {"title", "first"}});
        apply_tool_call_update(call, Json{{"sessionUpdate", late_kind}, {"status", late_status}, {"title", "later"},
                                          {"kind", "read"}});
        EXPECT_EQ(call.status, expected) << reached << " then " << late_status;
        EXPECT_EQ(call.title, "later") << reached << " then " << late_status;
        EXPECT_EQ(call.kind, ToolKind::Read) << reached << " then " << late_status;
    }

    // In the transcript: a late start of a completed call leaves its Tool entry completed.
    Fixture f;
    for (char const* update : {R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","status":"pending"})",
                               R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed"})",
                               R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","status":"pending"})"})
        apply_session_update(f.live, parse(update), false);
    EXPECT_EQ(f.live.tool_calls.at("t").status, ToolStatus::Completed);
    // The entry is searched for by type, so the check does not depend on its position in the
    // transcript; the assertion after it guards the dereference.
    auto const tool = std::ranges::find_if(f.live.entries, [](auto const& e) { return std::holds_alternative<entry::Tool>(e); });
    ASSERT_NE(tool, f.live.entries.end());
    EXPECT_EQ(std::get<entry::Tool>(*tool).status, ToolStatus::Completed);
}

// A fence is removed only if it encloses the whole text and its opening line has no label or
// "console". A "bash" label stays, as does text with another fence line inside. Four backticks
// work like three, two are no fence, and an empty fence gives an empty string.
TEST(ToolCallRecord, StripCodeFence) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    Case const cases[] = {
        {"```console\nls\n```", "ls"},
        {"```\n```", ""},
        {"```bash\nls\n```", "```bash\nls\n```"},
        {"```\na\n```\nb\n```", "```\na\n```\nb\n```"},
        {"````\na\n````", "a"},
        {"no fence", "no fence"},
        {"``\na\n``", "``\na\n``"},
    };
    for (auto const& c : cases) EXPECT_EQ(strip_code_fence(c.text), c.stripped) << c.text;
}

TEST(ToolCallRecord, ShownOutputKeepsTheEndOfACommandAndTheStartOfOthers) {
    ToolCallState command;
    command.kind = ToolKind::Execute;
    // 70,003 bytes, more than the limit. The end of a command's output is kept, since "END" must
    // survive, and the result still fills the limit exactly.
    command.result_text = std::string(70000, 'x') + "END";
    auto shown = tool_call_output(command);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->cut);
    EXPECT_EQ(shown->text.size(), output_limit);
    EXPECT_TRUE(shown->text.ends_with("END"));

    ToolCallState other;
    other.kind = ToolKind::Read;
    // For a call of another kind the start is kept instead. The text comes from the output field
    // here and from the result text above, so both sources pass through the same limit.
    other.output = "START" + std::string(70000, 'y');
    shown = tool_call_output(other);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->text.starts_with("START"));
    EXPECT_EQ(shown->text.size(), output_limit);

    ToolCallState mcp;
    mcp.tool_name = "mcp__s__t";
    mcp.status = ToolStatus::Completed;
    // A completed MCP call shows its fence as it came, because it is part of the tool's answer.
    // After the status alone changes to Failed, the same text is shown without it.
    mcp.result_text = "```\nraw\n```";
    EXPECT_EQ(tool_call_output(mcp)->text, "```\nraw\n```");
    mcp.status = ToolStatus::Failed;
    EXPECT_EQ(tool_call_output(mcp)->text, "raw");
}

TEST(ToolCallRecord, ChangesOfACallAndMerging) {
    // Merging adds the counts for the same path: 2 + 3 = 5. An unknown count stays unknown, so
    // nothing plus 1 is not 1, and a deletion on either side marks the result as deleted.
    std::vector<FileChange> list{FileChange{"a", 2, std::nullopt, false}};
    merge_file_change(list, FileChange{"a", 3, 1, true});
    EXPECT_EQ(list[0], (FileChange{"a", 5, std::nullopt, true}));
    ToolCallState edit;
    edit.kind = ToolKind::Delete;
    // A delete call without any recorded diff still reports a change: its location becomes a
    // deleted file with unknown counts.
    edit.locations = {"gone.txt"};
    EXPECT_EQ(tool_call_changes(edit), (std::vector<FileChange>{FileChange{"gone.txt", std::nullopt, std::nullopt, true}}));
}

TEST(CallDetail, FieldsInRecordedOrderWithPreviewsAndImages) {
    Fixture f;
    // Indexing the map creates the call, and the reference lets the following lines fill in the
    // record that the view then reads.
    auto& call = f.live.tool_calls["c1"];
    call.raw_input = parse(R"({"b": 1, "a": {"c": "x"}, "long": "", "png": "iVBORw0KGgoAAAA", "empty": {}})");
    call.raw_input["long"] = std::string(2000, 'z');
    // Only "b" and "a" have a recorded place, so they come first in that order. The keys the order
    // does not mention follow sorted by their bytes: "empty", "long", "png".
    call.input_order = parse(R"([["b"],["a",[["c"]]]])");
    call.status = ToolStatus::Completed;
    // Long values are shortened to a preview with a count of the rest: 2,000 characters give 200
    // shown and 1,800 more. An image value is only flagged, without its data. The completed call
    // has no output, so its answer is an empty string and not absent.
    auto const detail = call_detail_view(f.live, "c1");
    ASSERT_TRUE(detail);
    EXPECT_EQ(*json::to_text(*detail),
              R"({"input":[{"key":"b","value":"1"},{"key":"a","nested":[{"key":"c","value":"x"}]},)"
              R"({"key":"empty","value":"{}"},{"key":"long","value":")" + std::string(200, 'z') +
                  R"(","more":1800},{"key":"png","image":true}],"answer":"","ended":true})");
    // Without a recorded order the keys come by their bytes; a plain value is one unnamed field.
    EXPECT_EQ(*json::to_text(*input_fields(parse(R"({"b":1,"a":2})"), nullptr)),
              R"([{"key":"a","value":"2"},{"key":"b","value":"1"}])");
    EXPECT_EQ(*json::to_text(*input_fields(Json("text"), nullptr)), R"([{"key":"","value":"text"}])");
    // A null input has no fields at all, which is different from an empty list; an unknown call id
    // likewise gives no view.
    EXPECT_FALSE(input_fields(nullptr, nullptr));
    EXPECT_FALSE(call_detail_view(f.live, "nope"));
}

TEST(CallDetail, ReplayedCallsKeepOnlyTheirFieldsAndACardViewOfOneCard) {
    Fixture f;
    // Replayed calls go to a map of their own. The raw input and the output are not kept on the
    // record, yet the detail view still gives the path and "body", so both must be worked out
    // while the update is being noted.
    note_replayed_tool_call(f.live, parse(R"({"sessionUpdate":"tool_call","toolCallId":"r1","status":"completed",
        "kind":"read","rawInput":{"path":"/a"},"content":[{"type":"content","content":{"type":"text","text":"body"}}]})"));
    auto const& replayed = f.live.replayed_tool_calls.at("r1");
    EXPECT_TRUE(replayed.raw_input.is_null());
    EXPECT_TRUE(replayed.output_settled);
    EXPECT_FALSE(replayed.output);
    auto detail = call_detail_view(f.live, "r1");
    ASSERT_TRUE(detail);
    EXPECT_EQ(*json::to_text(*detail),
              R"({"input":[{"key":"path","value":"/a"}],"answer":"body","ended":true})");
    // A pending replayed call answers no output.
    note_replayed_tool_call(f.live, parse(R"({"sessionUpdate":"tool_call","toolCallId":"r2","status":"pending"})"));
    EXPECT_EQ(call_detail_view(f.live, "r2")->answer, std::nullopt);

    auto& cards = f.live.tool_calls["u1"];
    cards.tool_name = "mcp__corvane__corvane_update_cards";
    cards.status = ToolStatus::Completed;
    cards.raw_input = parse(R"({"projectId":"p","cards":[{"id":"c1","status":"done"},{"id":"c2","title":"t"}]})");
    // For an array the order holds "items", with one key order per element, so each card keeps its
    // own: the second lists the title before the id.
    cards.input_order = parse(R"([["projectId"],["cards",{"items":[[["status"],["id"]],[["title"],["id"]]]}]])");
    cards.output = R"({"landed":[{"id":"c2","version":4}]})";
    // The part after "#" picks one card of the call. The "cards" list is replaced by a single
    // "card" field with c2's keys, and the answer shrinks to the landed element with the same id,
    // printed with an indent of two spaces.
    detail = call_detail_view(f.live, "u1#c2");
    ASSERT_TRUE(detail);
    EXPECT_EQ(*json::to_text(*detail),
              R"({"input":[{"key":"projectId","value":"p"},{"key":"card","nested":[{"key":"title","value":"t"},)"
              R"({"key":"id","value":"c2"}]}],"answer":"{\n  \"id\": \"c2\",\n  \"version\": 4\n}","ended":true})");
    // A card the input does not list: the input without its cards and the normal output.
    detail = call_detail_view(f.live, "u1#c7");
    EXPECT_EQ(*json::to_text(*detail),
              R"({"input":[{"key":"projectId","value":"p"}],"answer":"{\"landed\":[{\"id\":\"c2\",\"version\":4}]}","ended":true})");
}

TEST(Compaction, OneEntryPerCompactionWithACleanSummary) {
    Fixture f;
    auto const update = [&](std::string_view text) { apply_session_update(f.live, parse(text), false); };
    // Taken before the clock moves on. The five seconds that follow make the start differ from the
    // end, so an entry stamped at completion would fail the check below.
    std::string const started = now_timestamp(f.clock);
    update(R"({"sessionUpdate":"compaction_update","compactionId":"k1","status":"in_progress"})");
    f.clock.advance(std::chrono::seconds(5));
    // The tags are matched without regard to letter case. The analysis block is dropped with its
    // content, the summary tags are removed, and the text inside is trimmed to "the gist".
    update(R"({"sessionUpdate":"compaction_summary_chunk","compactionId":"k1","content":{"type":"text","text":"<ANALYSIS>think</analysis>\n<summary> the gist </SUMMARY>"}})");
    update(R"({"sessionUpdate":"compaction_update","compactionId":"k1","status":"completed"})");
    ASSERT_EQ(f.live.entries.size(), 1u);
    auto const* compaction = std::get_if<entry::Compaction>(&f.live.entries[0]);
    ASSERT_NE(compaction, nullptr);
    EXPECT_EQ(compaction->status, CompactionStatus::Completed);
    EXPECT_EQ(compaction->summary, "the gist");
    EXPECT_EQ(compaction->at, started) << "the first update's time";
    // A later ending of a finished compaction, a paused status or an empty id change nothing.
    update(R"({"sessionUpdate":"compaction_update","compactionId":"k1","status":"failed"})");
    update(R"({"sessionUpdate":"compaction_update","compactionId":"k2","status":"paused"})");
    update(R"({"sessionUpdate":"compaction_update","compactionId":"","status":"in_progress"})");
    EXPECT_EQ(std::get<entry::Compaction>(f.live.entries[0]).status, CompactionStatus::Completed);
    EXPECT_EQ(f.live.entries.size(), 1u);
    // A failed compaction after which the agent already spoke is recorded as cancelled.
    update(R"({"sessionUpdate":"compaction_update","compactionId":"k3","status":"in_progress"})");
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
    update(R"({"sessionUpdate":"compaction_update","compactionId":"k3","status":"failed"})");
    EXPECT_EQ(std::get<entry::Compaction>(f.live.entries[1]).status, CompactionStatus::Cancelled);
    // Text before "<analysis>" keeps the analysis part.
    EXPECT_EQ(finish_compaction_summary("note <analysis>a</analysis> rest", Json::object()),
              "note <analysis>a</analysis> rest");
    // A summary given in the final update wins over the text collected from chunks.
    EXPECT_EQ(finish_compaction_summary("collected", parse(R"({"summary":[{"type":"text","text":"given"}]})")),
              "given");
    // An idle session makes no entry.
    Fixture idle;
    // The session state is still Working here, so it is the turn count that makes the session idle
    // for this check.
    idle.live.turns_in_flight = 0;
    apply_session_update(idle.live, parse(R"({"sessionUpdate":"compaction_update","compactionId":"k","status":"in_progress"})"), false);
    EXPECT_TRUE(idle.live.entries.empty());
}

TEST(Readers, PurposesAndTargets) {
    // A purpose that merely repeats the command, apart from the spaces around it, says nothing new
    // and gives none. Otherwise its first line is used, without the carriage return.
    EXPECT_EQ(command_purpose("  ls  ", "ls"), std::nullopt);
    EXPECT_EQ(command_purpose("List\r\nmore", "ls"), "List");
    // A usable description is enough: the command beside it is a number and is ignored. The tool
    // name decides as well, as the same field on "Read" gives nothing.
    EXPECT_EQ(background_command_text("PowerShell", parse(R"({"description":"Build it","command":5})")), "Build it");
    EXPECT_EQ(background_command_text("Read", parse(R"({"description":"x"})")), std::nullopt);
    // A blank command counts as no target; without a command the address under "ws" is used.
    EXPECT_EQ(monitor_target("Monitor", parse(R"({"command":"   "})")), std::nullopt);
    EXPECT_EQ(monitor_target("Monitor", parse(R"({"ws":{"url":"ws://h"}})")), "ws://h");
    using Uuids = std::vector<std::string>;
    // The list goes before the single field, and its non-string elements are skipped. A null list
    // falls back to the single field.
    EXPECT_EQ(user_message_uuids(parse(R"({"user_message_uuids":["a",1,"b"],"user_message_uuid":"c"})")),
              (Uuids{"a", "b"}));
    EXPECT_EQ(user_message_uuids(parse(R"({"user_message_uuids":null,"user_message_uuid":"c"})")), Uuids{"c"});
    EXPECT_EQ(user_message_uuids(parse(R"({"user_message_uuids":[]})")), Uuids{});
    // Only a status that ends the task maps to an end, so "running" gives none. A completed
    // subagent becomes Idle, not ended.
    EXPECT_EQ(task_status_to_command_end("killed"), CommandEnd::Stopped);
    EXPECT_EQ(task_status_to_subagent_state("completed"), SubagentState::Idle);
    EXPECT_EQ(task_status_to_command_end("running"), std::nullopt);
    EXPECT_EQ(task_status_to_subagent_state(std::nullopt), std::nullopt);
}

TEST(Cards, FieldsSetAndRelease) {
    // The id and version identify the card and do not count as set fields. The names come back
    // sorted, not in the order of the input.
    EXPECT_EQ(card_fields_set(parse(R"({"id":"c","version":1,"title":"t","body":"b"})")),
              (std::vector<std::string>{"body", "title"}));
    EXPECT_EQ(card_fields_set(parse(R"({"id":"c","statusReason":"r"})")), std::nullopt);
    Fixture f;
    // A card the session does not hold cannot be released: the call returns false and must leave
    // the session clean, with nothing to publish.
    f.live.session.cards.push_back(SessionCard{.project_id = "p", .card_id = "c", .holding = false});
    EXPECT_FALSE(release_session_card(f.live, std::nullopt, "c"));
    EXPECT_FALSE(f.live.dirty);
    f.live.session.cards[0].holding = true;
    f.live.session.cards[0].claim_note = "n";
    // The card id matches but the project does not, so the hold stays. With the right project the
    // release succeeds and also clears the claim note, which belongs to the hold.
    EXPECT_FALSE(release_session_card(f.live, std::string("q"), "c"));
    EXPECT_TRUE(release_session_card(f.live, std::string("p"), "c"));
    EXPECT_FALSE(f.live.session.cards[0].holding);
    EXPECT_FALSE(f.live.session.cards[0].claim_note);
}

TEST(Peers, NamesResolveToTheLatestLiveSubagent) {
    Fixture f;
    auto add = [&](std::string id, std::string name, bool gone) {
        Subagent s;
        s.id = std::move(id);
        s.name = std::move(name);
        s.gone = gone;
        f.live.session.subagents.push_back(std::move(s));
    };
    // Two subagents share a name and the later one is gone, so "scout" must resolve to a1. "other"
    // has only a gone holder and still resolves to it: gone ones are passed over only if a live
    // one exists.
    add("a1", "scout", false);
    add("a2", "scout", true);
    add("a3", "other", true);
    // Links call a3 to its task id, so "task-9" finds the same subagent as its name does.
    f.live.agent_task_of_call["a3"] = "task-9";
    EXPECT_EQ(peer_for_name(f.live, "scout"), Peer{peer::Subagent{"a1"}});
    EXPECT_EQ(peer_for_name(f.live, "other [x1]"), Peer{peer::Subagent{"a3"}});
    EXPECT_EQ(peer_for_name(f.live, "task-9"), Peer{peer::Subagent{"a3"}});
    // A short bracketed suffix such as "[x1]" is ignored when matching, but one of 17 characters
    // is not taken for a suffix. The whole text then matches no one and is kept unchanged as
    // Other.
    EXPECT_EQ(peer_for_name(f.live, "scout [12345678901234567]"), Peer{peer::Other{"scout [12345678901234567]"}});
    EXPECT_EQ(peer_for_name(f.live, "main"), Peer{peer::Main{}});
    // A peer message from another session, recorded once per source id.
    Json const message = parse(R"({"type":"user","uuid":"u9","origin":{"kind":"peer","body":" hello ","msg_id":"m7"}})");
    note_peer_message(f.live, message);
    note_peer_message(f.live, message);
    ASSERT_EQ(f.live.entries.size(), 1u);
    auto const& received = std::get<entry::Received>(f.live.entries[0]);
    // The entry id is built from "msg_id" and not from the message's uuid, and this is what makes
    // the second delivery a duplicate. The body is trimmed.
    EXPECT_EQ(received.id, "received-peer-m7");
    EXPECT_EQ(received.text, "hello");
    // The origin names no session, so the sender is recorded as a session without an id.
    EXPECT_EQ(received.from, Peer{peer::Session{std::nullopt}});
}

// A message grown chunk by chunk costs its chunks: the stored text grows in place, the drained
// event carries the appended text, and the UTF-16 offset counts only what came before.
TEST(Messages, ChunksGrowTheMessageInPlaceWithTheirUtf16Offset) {
    Fixture f;
    auto chunk = [&](std::string_view text) {
        apply_session_update(f.live, Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}},
                             false);
    };
    // 1 + 1 + 2 = 4 UTF-16 units, but seven bytes in UTF-8, so an offset counted in bytes would
    // show up as 7 below. The drain that follows empties the queue, leaving only the next two
    // chunks for the second one.
    chunk("a\xC3\xA9\xF0\x9F\x98\x80");  // "a", "é", "😀": 4 UTF-16 units
    (void)drain_session_changes(f.live);
    chunk("b");
    chunk("c");
    auto const events = drain_session_changes(f.live);
    ASSERT_EQ(events.size(), 1u) << "two chunks of one batch make one event";
    auto const& entry_event = std::get<SessionEvent::Entry>(events[0]);
    ASSERT_TRUE(entry_event.appended);
    EXPECT_EQ(entry_event.appended->text, "bc");
    EXPECT_EQ(entry_event.appended->from, 4u);
    // The entry in the event carries no text, so a drain does not copy the whole message for each
    // batch. A reader that needs all of it calls with_full_text, which joins the pieces.
    EXPECT_TRUE(std::get<entry::Message>(entry_event.entry).text.empty()) << "the event shares the text's pieces";
    auto const full = with_full_text(events[0]);
    // The expected literal is split before "bc" on purpose: b and c are hex digits, and "\x80bc"
    // would be read as one escape.
    EXPECT_EQ(std::get<entry::Message>(std::get<SessionEvent::Entry>(full).entry).text,
              "a\xC3\xA9\xF0\x9F\x98\x80" "bc");
    EXPECT_EQ(f.live.session.last_message, "a\xC3\xA9\xF0\x9F\x98\x80" "bc");
    EXPECT_FALSE(f.live.dirty) << "a working session publishes no chunk";
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A message of many chunks leaves a long chain of pieces: putting it together gives the text, and
// dropping it must not recurse once per piece.
TEST(TextPieces, LongChainsJoinAndGoAwayWithoutDeepRecursion) {
    // The first piece has no predecessor. Each later one owns the piece before it, so holding the
    // last piece keeps the whole chain alive.
    std::shared_ptr<SessionEvent::TextPiece const> last =
        std::make_shared<SessionEvent::TextPiece const>(nullptr, std::string("start:"));
    // Moving the pointer in leaves each piece with a single owner, so the chain really is released
    // when the last piece goes.
    for (int i = 0; i < 200000; ++i)
        last = std::make_shared<SessionEvent::TextPiece const>(std::move(last), std::string(1, char('a' + i % 26)));
    std::string const text = session_event::text_of_pieces(*last);
    EXPECT_EQ(text.size(), 6u + 200000u);
    // The chain runs from the newest piece back to the oldest, but the joined text must read
    // forwards.
    EXPECT_TRUE(text.starts_with("start:abc"));
    // The size of a piece covers the whole chain up to it, here 200,006 bytes, and not just its
    // own single letter.
    EXPECT_EQ(last->size, text.size());
    // Drops all 200,001 pieces at once. Plain nested destructors would need a stack frame or more
    // for each piece and could overflow the stack here.
    last.reset();
}

}  // namespace
}  // namespace corvane
