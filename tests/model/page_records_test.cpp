/*
 * Checks the records that the page sends or receives, together with the state kept for drawings
 * and side chats. Records that are only written are compared with literal JSON. Records that are
 * also read go through tables in which an input is read from text and written again, so a row
 * shows the defaults that were filled in and the keys that were dropped. The function that reads
 * rate limit windows is the exception: it takes parsed values and is compared on its result.
 */
#include "model/page_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "record_cases.hpp"
#include "model/project_views.hpp"
#include "model/show_me_state.hpp"
#include "model/side_chat_state.hpp"

namespace corvane {
namespace {

using test::read_text;
using test::text_of;

// The second column holds either the JSON after reading and writing again or the error message, so
// one table can mix accepted and refused inputs. Both are views, which is fine for the literals
// used here.
struct ReadCase {
    std::string_view input;
    std::string_view expected;
};

// Reads and writes again, so the outcome is the full written form and not the input:
// {"renderer":"page"} comes back with an empty afterTurn added. A field that is read but never
// written would go unnoticed by these rows.
template <class T>
std::string text_outcome(std::string_view input) {
    auto read = read_text<T>(input);
    return read ? text_of(*read) : read.error();
}

// ---- rate limits ----

TEST(RateLimitsWrite, WindowsAndRefusal) {
    // Without a refusal the rejected key is left out, while the window list is written even when
    // empty.
    EXPECT_EQ(text_of(RateLimits{}), R"({"windows":[]})");
    RateLimits limits;
    limits.windows.push_back(LimitWindow{"five_hour", LimitReading{0.25, 1766000000, "2026-12-17T10:00:00.000Z", "s1"}});
    // A refusal that names neither a window nor a reset time is still written, with just the time
    // of reading and the session.
    limits.rejected = LimitRejection{std::nullopt, std::nullopt, "2026-12-17T10:01:00.000Z", "s2"};
    EXPECT_EQ(text_of(limits),
              R"({"windows":[{"key":"five_hour","newest":{"utilization":0.25,"resetsAt":1766000000,)"
              R"("readAt":"2026-12-17T10:00:00.000Z","sessionId":"s1"}}],"rejected":{)"
              R"("readAt":"2026-12-17T10:01:00.000Z","sessionId":"s2"}})");
    // The reset time of -1 is written as it stands: the writer does no range check, unlike
    // read_limit_window below.
    limits.rejected = LimitRejection{"seven_day", -1, "t", "s2"};
    // JSON has no infinity, so the number is written as null and the write as a whole still
    // succeeds.
    limits.windows[0].newest.utilization = std::numeric_limits<double>::infinity();
    EXPECT_EQ(text_of(limits),
              R"({"windows":[{"key":"five_hour","newest":{"utilization":null,"resetsAt":1766000000,)"
              R"("readAt":"2026-12-17T10:00:00.000Z","sessionId":"s1"}}],"rejected":{"window":"seven_day",)"
              R"("resetsAt":-1,"readAt":"t","sessionId":"s2"}})");
}

// The utilization must be a finite number that is not negative. Anything above 1 is cut down to 1,
// so 1.7 gives 1.0; -0.1 is refused and not raised to 0, while -0.0 passes because it is not below
// zero. An integer is taken as a number, but a string such as "0.5" is not converted.
TEST(ReadLimitWindow, KeepsOnlyFiniteUtilizationAndPositiveResets) {
    // An empty expected value means that the window yields no reading at all: one bad field
    // discards the other good one.
    struct Case {
        nlohmann::json window;
        std::optional<LimitWindowReading> expected;
    };
    // Infinity and NaN cannot be spelled in JSON, so the windows are built as values and not
    // parsed from text.
    double const inf = std::numeric_limits<double>::infinity();
    // The reset time must be stored as an integer, be above 0 and fit a signed 64-bit value. So
    // 1.0 is refused although it is whole, and 2^63 is refused because it is one more than the
    // largest value, which has an accepted row of its own. An array in place of an object gives no
    // reading either.
    Case const cases[] = {
        {{{"utilization", 0.4}, {"resetsAt", 1766000000}}, LimitWindowReading{"w", 0.4, 1766000000}},
        {{{"utilization", 1.7}, {"resetsAt", 5}}, LimitWindowReading{"w", 1.0, 5}},
        {{{"utilization", 1}, {"resetsAt", 5}}, LimitWindowReading{"w", 1.0, 5}},
        {{{"utilization", -0.0}, {"resetsAt", 5}}, LimitWindowReading{"w", -0.0, 5}},
        {{{"utilization", 0}, {"resetsAt", std::numeric_limits<std::int64_t>::max()}},
         LimitWindowReading{"w", 0.0, std::numeric_limits<std::int64_t>::max()}},
        {{{"utilization", -0.1}, {"resetsAt", 5}}, std::nullopt},
        {{{"utilization", inf}, {"resetsAt", 5}}, std::nullopt},
        {{{"utilization", std::nan("")}, {"resetsAt", 5}}, std::nullopt},
        {{{"utilization", "0.5"}, {"resetsAt", 5}}, std::nullopt},
        {{{"resetsAt", 5}}, std::nullopt},
        {{{"utilization", 0.5}, {"resetsAt", 0}}, std::nullopt},
        {{{"utilization", 0.5}, {"resetsAt", -5}}, std::nullopt},
        {{{"utilization", 0.5}, {"resetsAt", 1.5}}, std::nullopt},
        {{{"utilization", 0.5}, {"resetsAt", 1.0}}, std::nullopt},
        {{{"utilization", 0.5}, {"resetsAt", std::uint64_t{1} << 63}}, std::nullopt},
        {{{"utilization", 0.5}}, std::nullopt},
        {nlohmann::json::array({0.5, 5}), std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_limit_window("w", c.window), c.expected) << json::dump(c.window);
}

// ---- page lists ----

TEST(PageListsWrite, FindHitsListenersShowMeAndUsage) {
    EXPECT_EQ(text_of(FindHit{"s1", Role::Claude, "t", "the matching line"}),
              R"({"sessionId":"s1","role":"claude","at":"t","line":"the matching line"})");
    // An absent command id and the false secure and container flags leave no key, but ours is
    // written either way, as false in the next case.
    EXPECT_EQ(text_of(Listener{3000, "npm run dev", std::nullopt, true, ListenerKind::Web, false, false}),
              R"({"port":3000,"command":"npm run dev","ours":true,"kind":"web"})");
    EXPECT_EQ(text_of(Listener{5432, "postgres", "c-1", false, ListenerKind::Service, true, true}),
              R"({"port":5432,"command":"postgres","commandId":"c-1","ours":false,"kind":"service","secure":true,)"
              R"("container":true})");
    EXPECT_EQ(text_of(ShowMeResult{"# Notes", "turn-3"}), R"({"drawing":"# Notes","afterTurn":"turn-3"})");
    // Null and 0 must stay apart: the first says that the number is not known, the second that it
    // was reported as nothing. These keys have underscores, unlike the other records in this test.
    EXPECT_EQ(text_of(RedrawUsage{120, std::nullopt, 0, std::nullopt}),
              R"({"output_tokens":120,"cache_read_input_tokens":null,"cache_creation_input_tokens":0,)"
              R"("total_cost_usd":null})");
    EXPECT_EQ(text_of(RedrawUsage{std::nullopt, std::nullopt, std::nullopt, 0.5}),
              R"({"output_tokens":null,"cache_read_input_tokens":null,"cache_creation_input_tokens":null,)"
              R"("total_cost_usd":0.5})");
}

// ---- look reports ----

TEST(ReportRead, Cases) {
    // The written form of a report with nothing in it. Both {} and [] read as this, so no field of
    // a report is required.
    constexpr std::string_view empty =
        R"({"dark":false,"width":0,"scroll":0,"wide":[],"narrow":[],"faint":[],"blocked":[],"failed":[],"errors":[]})";
    // Unknown keys such as extra are skipped, and a null lookFailed counts as absent, but null is
    // refused for a flag or a list. Missing parts of a list element are filled in too, so {} in
    // wide gets a right of 0, and a ratio given as 3 is written as 3.0. A repeated key is an error
    // even when both values agree.
    ReadCase const cases[] = {
        {"{}", empty},
        {"[]", empty},
        {R"({"dark":true,"width":390,"scroll":412,"wide":[{"el":"div.hero","right":412}],)"
         R"("narrow":[{"el":"p","width":80,"lines":9,"chars":7,"text":"A long text"}],)"
         R"("faint":[{"el":"span.note","ratio":2.4,"fg":"#999999","bg":"#ffffff","text":"fine print"}],)"
         R"("blocked":["inline script"],"failed":["https://x/a.png"],"errors":["TypeError: x"],"extra":{"a":[1]}})",
         R"({"dark":true,"width":390,"scroll":412,"wide":[{"el":"div.hero","right":412}],"narrow":[{"el":"p",)"
         R"("width":80,"lines":9,"chars":7,"text":"A long text"}],"faint":[{"el":"span.note","ratio":2.4,)"
         R"("fg":"#999999","bg":"#ffffff","text":"fine print"}],"blocked":["inline script"],)"
         R"("failed":["https://x/a.png"],"errors":["TypeError: x"]})"},
        // A measurement that threw carries only its message and the heard lists.
        {R"({"lookFailed":"boom","blocked":[],"failed":[],"errors":["e"]})",
         R"({"dark":false,"width":0,"scroll":0,"wide":[],"narrow":[],"faint":[],"blocked":[],"failed":[],)"
         R"("errors":["e"],"lookFailed":"boom"})"},
        {R"({"lookFailed":null})", empty},
        {R"({"wide":[{}],"faint":[{"ratio":3}]})",
         R"({"dark":false,"width":0,"scroll":0,"wide":[{"el":"","right":0}],"narrow":[],"faint":[{"el":"",)"
         R"("ratio":3.0,"fg":"","bg":"","text":""}],"blocked":[],"failed":[],"errors":[]})"},
        {R"({"width":"390"})", R"(invalid type: string "390", expected u32)"},
        {R"({"width":390.5})", "invalid type: floating point `390.5`, expected u32"},
        {R"({"wide":["x"]})", R"(invalid type: string "x", expected struct Wide)"},
        {R"({"narrow":[5]})", "invalid type: integer `5`, expected struct Narrow"},
        {R"({"faint":[true]})", "invalid type: boolean `true`, expected struct Faint"},
        {R"({"dark":null})", "invalid type: null, expected a boolean"},
        {R"({"errors":null})", "invalid type: null, expected a sequence"},
        {R"({"dark":true,"dark":true})", "duplicate field `dark`"},
        {R"("__LOOK__")", R"(invalid type: string "__LOOK__", expected struct Report)"},
        {R"({"dark":true} x)", "trailing characters"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_outcome<Report>(c.input), c.expected) << c.input;
}

// ---- Show me state ----

TEST(ShowMeStateJson, WrittenAndRead) {
    // With no renderer chosen the key is written as null, and the map of turns is an empty object,
    // not null.
    EXPECT_EQ(text_of(show_me::State{}), R"({"renderer":null,"afterTurn":{}})");
    show_me::State state;
    state.renderer = Renderer::Page;
    // The map is keyed by the enumeration, and its keys are written as the renderer strings. They
    // are therefore checked on reading: "pages" as a key is refused just as it would be as a
    // value.
    state.after_turn[Renderer::Views] = "turn-1";
    state.after_turn[Renderer::Page] = "turn-2";
    auto back = read_text<show_me::State>(text_of(state));
    ASSERT_TRUE(back) << back.error();
    // Compared as values, since two states could give the same text and still differ in something
    // that is not written.
    EXPECT_EQ(*back, state);

    // The array form goes by position, renderer first and then the map, and may stop early. The
    // renderer may also be given as {"views":null}. A third element is reported as trailing
    // characters, because the text reader expects the array to end after two.
    ReadCase const cases[] = {
        {R"({"renderer":"page"})", R"({"renderer":"page","afterTurn":{}})"},
        {R"({})", R"({"renderer":null,"afterTurn":{}})"},
        {R"([])", R"({"renderer":null,"afterTurn":{}})"},
        {R"(["views",{"views":"t1"}])", R"({"renderer":"views","afterTurn":{"views":"t1"}})"},
        {R"({"afterTurn":{"page":"t2"},"other":[1],"renderer":{"views":null}})",
         R"({"renderer":"views","afterTurn":{"page":"t2"}})"},
        {R"({"renderer":"page","renderer":"page"})", "duplicate field `renderer`"},
        {R"({"afterTurn":{},"afterTurn":{}})", "duplicate field `afterTurn`"},
        {R"({"afterTurn":{"pages":"x"}})", "unknown variant `pages`, expected `views` or `page`"},
        {R"({"renderer":"Page"})", "unknown variant `Page`, expected `views` or `page`"},
        {R"({"afterTurn":{"views":1}})", "invalid type: integer `1`, expected a string"},
        {R"(["views",{},1])", "trailing characters"},
        {R"(5)", "invalid type: integer `5`, expected struct State"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_outcome<show_me::State>(c.input), c.expected) << c.input;
}

// ---- side chat ----

SideChat full_side_chat() {
    // Fills in the stored fields, mostly with values that differ from the defaults, so that losing
    // one shows. The live parts, working, continues and pending, are left alone on purpose: the
    // result is also what a read must give back.
    SideChat side;
    side.name = "quiet-otter";
    side.session = "s1";
    side.forked_at = "e-4";
    side.conversation = "conv-1";
    side.first_prompt = "Why?";
    side.opened = true;
    side.told = true;
    side.note = "a note";
    side.opening = "opening";
    side.stop_reason = StopReason::Refusal;
    return side;
}

TEST(SideChatJson, WrittenWithItsLiveParts) {
    SideChat side = full_side_chat();
    // With no live part set, working and continues are still written as false, but an empty
    // pending list has no key.
    EXPECT_EQ(text_of(side),
              R"({"name":"quiet-otter","session":"s1","forkedAt":"e-4","conversation":"conv-1","firstPrompt":"Why?",)"
              R"("opened":true,"told":true,"note":"a note","opening":"opening","working":false,)"
              R"("stopReason":"refusal","refusesCommands":true,"continues":false})");

    // The live parts are written for the page and never come back.
    side.working = true;
    // The live parts are set after the first comparison, so the text now holds things that a read
    // must ignore.
    side.continues = true;
    side.pending.push_back(PendingRequest{PendingRequest::Question{"r-1", "t", std::nullopt, "Which one?", {}, {}}});
    auto const text = text_of(side);
    EXPECT_NE(text.find(R"("working":true)"), std::string::npos);
    // The fragment runs from one key into the next, so it also checks that pending comes straight
    // after continues.
    EXPECT_NE(text.find(R"("continues":true,"pending":[{"kind":"question")"), std::string::npos) << text;
    auto back = read_text<SideChat>(text);
    ASSERT_TRUE(back) << back.error();
    // Compared with a fresh copy, because side itself now has its live parts set. The text said
    // that working was true, yet the read leaves it at its default.
    EXPECT_EQ(*back, full_side_chat());
}

// Name, session, opened and told are required; the other stored fields may be absent and become
// null. Having no default for told means that {"name":"n","session":"s","opened":false} is refused
// instead of being read as not told.
TEST(SideChatJson, ReadCases) {
    // The common result of several rows. One of them gives refusesCommands as false and still ends
    // up here with true, so that key is written for the page but has no effect when read.
    constexpr std::string_view minimal =
        R"({"name":"n","session":"s","forkedAt":null,"conversation":null,"firstPrompt":null,"opened":false,)"
        R"("told":true,"note":null,"opening":null,"working":false,"stopReason":null,"refusesCommands":true,)"
        R"("continues":false})";
    // The array form holds the stored fields by position and is stricter than the object form. It
    // may end after eight elements, so the opening and the stop reason can be missing, but with
    // seven the note is missing and the read fails, although an object may leave the note out.
    // White space after the record is accepted; a second value is not.
    ReadCase const cases[] = {
        {R"({"name":"n","session":"s","opened":false,"told":true})", minimal},
        {"{\"name\":\"n\",\"session\":\"s\",\"opened\":false,\"told\":true}\n   ", minimal},
        {R"({"name":"n","session":"s","opened":false,"told":true,"stopReason":null,"refusesCommands":false})",
         minimal},
        {R"({"name":"n","session":"s","opened":false})", "missing field `told`"},
        {R"({"session":"s","told":true})", "missing field `name`"},
        {R"({"name":"n","session":"s","opened":null,"told":true})", "invalid type: null, expected a boolean"},
        {R"({"name":"n","session":"s","opened":false,"told":true,"stopReason":"refusal"})",
         R"({"name":"n","session":"s","forkedAt":null,"conversation":null,"firstPrompt":null,"opened":false,)"
         R"("told":true,"note":null,"opening":null,"working":false,"stopReason":"refusal","refusesCommands":true,)"
         R"("continues":false})"},
        {R"({"name":"n","session":"s","opened":false,"told":true,"stopReason":"end-turn"})",
         "unknown variant `end-turn`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, "
         "`cancelled`, `failed`"},
        {R"({"name":"n","name":"n","session":"s","opened":false,"told":true})", "duplicate field `name`"},
        {R"({"name":"n","session":"s","opened":false,"told":true} {})", "trailing characters"},
        {"", "EOF while parsing a value"},
        {R"(["n","s",null,null,null,false,true,null,null])", minimal},
        {R"(["n","s",null,null,null,false,true,null])", minimal},
        {R"(["n","s",null,null,null,false,true])", "invalid length 7, expected struct SideChat with 10 elements"},
        {R"("n")", R"(invalid type: string "n", expected struct SideChat)"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(text_outcome<SideChat>(c.input), c.expected) << c.input;
}

// ---- project views ----

TEST(ProjectViewsWrite, NullsAndLeftOutKeys) {
    // A workspace with nothing chosen has an empty repository list and a null sessionsIn; neither
    // key is dropped.
    WorkspaceView workspace{"p1", "corvane", "~/src/corvane", {}, std::nullopt};
    EXPECT_EQ(text_of(workspace),
              R"({"projectId":"p1","name":"corvane","displayPath":"~/src/corvane","repositories":[],"sessionsIn":null})");
    workspace.sessions_in = SessionsIn::Checkout;
    // The values are given by position, so their order must follow the struct. The text "github"
    // comes from two separate fields, the source and the remote, and the owner and name form an
    // object under a key that is also called github.
    workspace.repositories.push_back(RepositoryView{"repo-1", "app", RepositorySource::Github,
                                                    GitHubName{"acme", "app"}, "~/src/app", RemoteKind::Github,
                                                    "main", "feature", true, "main"});
    EXPECT_EQ(text_of(workspace),
              R"({"projectId":"p1","name":"corvane","displayPath":"~/src/corvane","repositories":[{"id":"repo-1",)"
              R"("name":"app","source":"github","github":{"owner":"acme","name":"app"},"displayPath":"~/src/app",)"
              R"("remote":"github","defaultBranch":"main","lastBranch":"feature","lastGone":true,)"
              R"("startBranch":"main"}],"sessionsIn":"checkout"})");

    // The two unset optionals leave no key, while binary is written even when false.
    EXPECT_EQ(text_of(ChangedFile{"src/a.cpp", ChangeStatus::Modified, std::nullopt, false, 10, 2, std::nullopt}),
              R"({"path":"src/a.cpp","status":"modified","binary":false,"added":10,"removed":2})");

    // A change without a branch: branch, base and pr are written as null, and the counts, texts
    // and flags keep their defaults, so the page finds the same keys in either case.
    SessionChange detached;
    detached.tree_hash = "abc123";
    EXPECT_EQ(text_of(detached),
              R"({"branch":null,"base":null,"ahead":0,"treeHash":"abc123","pr":null,"diffstat":"","diff":"",)"
              R"("diffTruncated":false,"untracked":[]})");
    // The same keys with all of them filled in; the pull request becomes an object with its number
    // and draft flag, and the leading blank of the diffstat is kept.
    SessionChange change{"feature", "origin/main", 3, "def", SessionChangePr{42, true}, " 1 file changed",
                         "diff --git", true, {"new.txt"}};
    EXPECT_EQ(text_of(change),
              R"({"branch":"feature","base":"origin/main","ahead":3,"treeHash":"def","pr":{"number":42,"draft":true},)"
              R"("diffstat":" 1 file changed","diff":"diff --git","diffTruncated":true,"untracked":["new.txt"]})");
}

}  // namespace
}  // namespace corvane
