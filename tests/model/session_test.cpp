/*
 * Pins the JSON form of Session and SessionOrigin in both directions, down to the exact text and
 * the exact failure message. One minimal session exists in three matching forms: the struct from
 * empty_session, its written text in kEmptyText, and the shortest readable object from
 * with_required. The tests alter one form and compare the result with another, so a changed
 * default has to be carried through all three together. Reads here go through the JSON text
 * source, and the tables of refusals compare bare messages without a position.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/session.hpp"
#include "record_cases.hpp"

namespace corvane {
namespace {

using test::ReadFails;
using test::read_text;
using test::text_of;

// Sets just the fields whose values the two texts below spell out. The state and the agent stay at
// their defaults, so comparing with this session also checks that those defaults are `waiting` and
// `claude-code`.
Session empty_session() {
    Session s;
    s.id = "s";
    s.project_id = "p";
    s.first_prompt = "f";
    s.origin = SessionOrigin{SessionOrigin::Task{}};
    s.state_since = "t";
    s.folder.display_path = "~";
    s.started_at = "t";
    return s;
}

// Compared byte for byte, so the keys stand in the order the writer gives them. Some unset fields
// show as null here (title, setup, interrupt) while others, such as remote and landed, are absent
// altogether; which way a field goes is part of the format.
constexpr char const* kEmptyText =
    R"({"id":"s","projectId":"p","title":null,"firstPrompt":"f","origin":{"kind":"task"},"state":"waiting",)"
    R"("stateSince":"t","setup":null,"model":null,"mode":null,"pending":[],"lastMessage":null,"stopReason":null,)"
    R"("outcome":null,"cards":[],"pullRequests":[],"artifacts":[],"folder":{"name":null,"branch":null,)"
    R"("repositories":[],"displayPath":"~"},"startedAt":"t","subagents":[],"backgroundCommands":[],"free":false,)"
    R"("standingDown":false,"answering":false,"interrupt":null,"agent":"claude-code","starts":[],"written":[]})";

// The eleven keys a stored session cannot do without, in declaration order.
constexpr char const* kRequired =
    R"("id":"s","projectId":"p","firstPrompt":"f","origin":{"kind":"task"},"state":"waiting","stateSince":"t",)"
    R"("pending":[],"cards":[],"pullRequests":[],"folder":{"repositories":[],"displayPath":"~"},"startedAt":"t")";

// `extra` goes in just before the closing brace, so it is either empty or starts with a comma. It
// may repeat a required key on purpose: `,"id":"again"` makes the duplicate that Refusals expects.
std::string with_required(std::string const& extra) { return std::string("{") + kRequired + extra + "}"; }

TEST(SessionWrite, EmptySessionWritesTheTwentyEightKeys) {
    EXPECT_EQ(text_of(empty_session()), kEmptyText);
}

// The fields are set in a different order from the expected text, which shows that the writer's
// own order decides. `landed` is set to false and still comes out: what leaves a key out is an
// unset optional, not a false value.
TEST(SessionWrite, KeysLeftOutUnlessSet) {
    Session s = empty_session();
    s.restarting = true;
    s.restart_armed = true;
    s.rewinds = 3;
    s.landed = false;
    s.beside = {BesideKind::SideChat, BesideKind::ShowMe};
    s.side_waits = "w";
    s.rewindable = {"p-1"};
    s.chrome = Chrome{.on = true};
    s.remote = RemoteControl{RemoteControl::Off{}};
    auto text = text_of(s);
    // The searched piece ends with the closing brace, so it also proves that `sideWaits` is the
    // last key and that nothing follows it.
    EXPECT_NE(text.find(R"("remote":{"state":"off"},"chrome":{"on":true},"restarting":true,"restartArmed":true,"rewindable":["p-1"],"rewinds":3,"landed":false,"beside":["side-chat","show-me"],"sideWaits":"w"})"),
              std::string::npos)
        << text;
}

// An origin without a card title drops the key, unlike a session's title, which is written as
// null. The reference is a five-key extract with its own order: `firstPrompt` comes last there,
// but before `origin` in the session's own text.
TEST(SessionWrite, OriginsAndReference) {
    EXPECT_EQ(text_of(SessionOrigin{SessionOrigin::Card{"c", std::nullopt}}), R"({"kind":"card","cardId":"c"})");
    EXPECT_EQ(text_of(SessionOrigin{SessionOrigin::Card{"c", "T"}}), R"({"kind":"card","cardId":"c","cardTitle":"T"})");
    Session s = empty_session();
    s.title = "T";
    std::string reference;
    write_session_reference(reference, s);
    EXPECT_EQ(reference, R"({"id":"s","projectId":"p","title":"T","origin":{"kind":"task"},"firstPrompt":"f"})");
}

// `beside` and `sideWaits` go out but are not taken back in, so a session that had them returns
// without them and then writes as kEmptyText. Equality of a whole session therefore does not
// survive a round trip while either is set.
TEST(SessionRead, WrittenOnlyKeysAreSkipped) {
    Session s = empty_session();
    s.beside = {BesideKind::ShowMe};
    s.side_waits = "w";
    auto text = text_of(s);
    auto back = read_text<Session>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->beside.empty());
    EXPECT_FALSE(back->side_waits);
    // The read treats the two keys like unknown ones: their values are skipped whatever the type
    // (1 and 2 here), and giving them twice is no duplicate, whereas a second `id` is refused.
    EXPECT_EQ(text_of(*back), kEmptyText);
    // Even given twice each.
    EXPECT_EQ(read_text<Session>(with_required(R"(,"beside":1,"sideWaits":2,"beside":[],"sideWaits":null)")), empty_session());
}

// For an optional field, null and a missing key read the same. This does not extend to fields with
// a plain default: `agent`, `artifacts` and `free` may be left out, yet Refusals shows null
// failing for them.
TEST(SessionRead, JustTheRequiredKeys) {
    auto read = read_text<Session>(with_required(""));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, empty_session());
    EXPECT_EQ(read->agent, AgentId::ClaudeCode);
    EXPECT_EQ(read_text<Session>(with_required(R"(,"title":null,"lastMessage":null,"stopReason":null)")), empty_session());
    EXPECT_EQ(read_text<Session>(with_required(
                  R"(,"setup":null,"waitingFor":null,"model":null,"askedModel":null,"mode":null,"outcome":null,)"
                  R"("backgroundable":null,"interrupt":null,"remote":null,"chrome":null,"landed":null,"context":null)")),
              empty_session());
}

TEST(SessionRead, StateAsSingleKeyObject) {
    std::string text = with_required("");
    // 17 is the length of `"state":"waiting"`, 8 characters up to the colon and 9 for the quoted
    // word. The closing quote after `state` keeps the search from stopping at `stateSince`. A
    // variant may be given as an object with one key, whose value must be null.
    text.replace(text.find(R"("state":"waiting")"), 17, R"("state":{"review":null})");
    auto read = read_text<Session>(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->state, SessionState::Review);
}

// A session may also be an array of values by position, so the declaration order of the fields is
// part of the format: moving or inserting a field changes what stored arrays mean.
TEST(SessionRead, ArrayForm) {
    // The first 21 values in declaration order.
    std::string const first21 =
        R"(["s","p",null,"f",{"kind":"task"},"waiting","t",null,null,null,null,null,[],null,null,null,[],[],[],)"
        R"({"repositories":[],"displayPath":"~"},"t")";
    // The last 21 of the 42 positions are left off here and take their defaults, which is why the
    // result still equals the empty session.
    EXPECT_EQ(read_text<Session>(first21 + "]"), empty_session());
    std::string all42 = first21;
    // Fills positions 21 to 41, counted from 0, with a value each field accepts. Position 29 is
    // the agent, given as `kiro` rather than the default so that the check below proves the values
    // landed in the right places; position 38 is a number, and the rest are false, null or an
    // empty list.
    for (int i = 21; i < 42; ++i) all42 += i == 29 ? R"(,"kiro")" : i == 38 ? ",0" : i == 25 || i == 26 || i == 27 || i == 34 || i == 35 ? ",false" : i == 28 || i == 32 || i == 33 || i == 39 || i == 40 || i == 24 ? ",null" : ",[]";
    auto read = read_text<Session>(all42 + "]");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->agent, AgentId::Kiro);
    // A 43rd value is refused as trailing characters, even though it is a null.
    EXPECT_EQ(test::read_error<Session>(all42 + ",null]"), "trailing characters");
}

// A missing field is reported once the object has ended, so a bad value met earlier wins:
// `{"cards":null}` fails on the type although `id` is missing too. When several fields are
// missing, the first in declaration order is named, here `firstPrompt` before `startedAt`.
TEST(SessionRead, Refusals) {
    std::string without_first_prompt_and_started =
        R"({"id":"s","projectId":"p","origin":{"kind":"task"},"state":"waiting","stateSince":"t",)"
        R"("pending":[],"cards":[],"pullRequests":[],"folder":{"repositories":[],"displayPath":"~"}})";
    // The first n of the 21 values that may not be left off, each valid.
    auto array_of = [](int n) {
        // Holds 20 values, all but the last required one, so `n` may be at most 20.
        static char const* const values[] = {R"("s")", R"("p")", "null", R"("f")", R"({"kind":"task"})", R"("waiting")",
                                             R"("t")", "null", "null", "null", "null", "null", "[]", "null", "null",
                                             "null", "[]", "[]", "[]", R"({"repositories":[],"displayPath":"~"})"};
        std::string text = "[";
        for (int i = 0; i < n; ++i) text += (i == 0 ? "" : ",") + std::string(values[i]);
        return text + "]";
    };
    // The length in an array's message is the first position that may not be left off, not the
    // number of values given. With 7 values, positions 7 to 11 can be absent and position 12
    // (`pending`) cannot, so the message says 12; 15 values give 16 in the same way. For an origin
    // the tag is not counted, so `["card"]` has length 0.
    std::vector<ReadFails> const rows = {
        {test::reader<Session>(), "{}", "missing field `id`"},
        {test::reader<Session>(), R"({"id":"s"})", "missing field `projectId`"},
        {test::reader<Session>(), without_first_prompt_and_started, "missing field `firstPrompt`"},
        {test::reader<Session>(), with_required(R"(,"agent":null)"), "expected value"},
        {test::reader<Session>(), with_required(R"(,"agent":"Codex")"),
         "unknown variant `Codex`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {test::reader<Session>(), with_required(R"(,"artifacts":null)"), "invalid type: null, expected a sequence"},
        {test::reader<Session>(), R"({"cards":null})", "invalid type: null, expected a sequence"},
        {test::reader<Session>(), R"({"state":"Working"})", "unknown variant `Working`, expected one of `waiting`, `review`, `working`, `finished`"},
        {test::reader<Session>(), R"({"state":null})", "expected value"},
        {test::reader<Session>(), R"({"state":{"working":true}})", "invalid type: boolean `true`, expected unit"},
        {test::reader<Session>(), with_required(R"(,"rewinds":-1)"), "invalid value: integer `-1`, expected u64"},
        {test::reader<Session>(), with_required(R"(,"rewinds":2.0)"), "invalid type: floating point `2.0`, expected u64"},
        {test::reader<Session>(), with_required(R"(,"free":null)"), "invalid type: null, expected a boolean"},
        {test::reader<Session>(), with_required(R"(,"id":"again")"), "duplicate field `id`"},
        {test::reader<Session>(), with_required(R"(,"remote":{"state":"on"})"), "missing field `url`"},
        {test::reader<Session>(), with_required(R"(,"context":{"used":1})"), "missing field `size`"},
        {test::reader<Session>(), "null", "invalid type: null, expected struct Session"},
        {test::reader<Session>(), "[]", "invalid length 0, expected struct Session with 42 elements"},
        {test::reader<Session>(), array_of(7), "invalid length 12, expected struct Session with 42 elements"},
        {test::reader<Session>(), array_of(13), "invalid length 13, expected struct Session with 42 elements"},
        {test::reader<Session>(), array_of(15), "invalid length 16, expected struct Session with 42 elements"},
        {test::reader<Session>(), array_of(18), "invalid length 19, expected struct Session with 42 elements"},
        {test::reader<Session>(), array_of(20), "invalid length 20, expected struct Session with 42 elements"},
        {test::reader<SessionOrigin>(), R"({"kind":"card"})", "missing field `cardId`"},
        {test::reader<SessionOrigin>(), R"({"kind":"cards"})", "unknown variant `cards`, expected `card` or `task`"},
        {test::reader<SessionOrigin>(), R"({"kind":null})", "invalid type: null, expected variant identifier"},
        {test::reader<SessionOrigin>(), R"(["card"])", "invalid length 0, expected struct variant SessionOrigin::Card with 2 elements"},
        {test::reader<SessionOrigin>(), R"(["task","c"])", "invalid length 1, expected 0 elements in sequence"},
        {test::reader<SessionOrigin>(), R"(["card","c","T",1])", "invalid length 3, expected 2 elements in sequence"},
        {test::reader<SessionOrigin>(), R"({"kind":"card","cardId":5})", "invalid type: integer `5`, expected a string"},
        {test::reader<SessionOrigin>(), R"("task")", R"(invalid type: string "task", expected internally tagged enum SessionOrigin)"},
    };
    test::expect_refusals(rows);
}

// The tag may come after the other keys, and a key that the chosen variant does not have is
// skipped in an object, while the array form refuses a surplus value. The extra parentheses keep
// the commas inside the braces from splitting the macro's arguments.
TEST(SessionRead, Origins) {
    using O = SessionOrigin;
    EXPECT_EQ(read_text<O>(R"({"kind":"task","cardId":"c"})"), O{O::Task{}});
    EXPECT_EQ(read_text<O>(R"({"cardId":"c","kind":"card"})"), (O{O::Card{"c", std::nullopt}}));
    EXPECT_EQ(read_text<O>(R"(["card","c","T"])"), (O{O::Card{"c", "T"}}));
    EXPECT_EQ(read_text<O>(R"({"kind":"card","cardId":"c","cardTitle":null})"), (O{O::Card{"c", std::nullopt}}));
}

}  // namespace
}  // namespace corvane
