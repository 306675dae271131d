/*
 * Checks how JSON call payloads become typed command arguments, and how replies and errors are
 * written back as JSON. An argument test parses its text with payload, passes the value to a
 * reader together with a command name and an argument key, and folds the result into one string
 * with outcome, so accepted and refused inputs can share a table. The reply and error tests run
 * the other way: they build a value in C++ and compare its text. Texts are compared in full, so a
 * changed key order, an added null or a reworded refusal fails a test. The tests share helpers and
 * constants but no mutable state.
 */
#include "model/commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::text_of;

// The page's call payload as the dispatcher parses it (our reader: last repeated key wins).
nlohmann::json payload(std::string_view text) {
    // A text that does not parse is recorded as a failure with EXPECT, because the ASSERT macros
    // only work in functions returning void. The null value returned then lets the remaining rows
    // of a table still run.
    auto value = json::parse_value(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : nlohmann::json();
}

// What a reader gives: the value written back as text, or the rejection text.
template <class T>
std::string outcome(std::expected<T, ArgumentError> const& read) {
    // Must come first: dereferencing an expected that holds an error is undefined.
    if (!read)
        return read.error().text();
    // Chosen at compile time. A reader whose value has has_value() yields an optional argument,
    // and an empty one becomes the bare word none. Text written as JSON puts strings in quotes, so
    // this word cannot be mistaken for one.
    if constexpr (requires { read->has_value(); }) {
        if (!read->has_value())
            return "none";
        // The first star opens the expected, the second the optional inside it.
        return text_of(**read);
    } else {
        return text_of(*read);
    }
}

// Both members are views and own nothing. The tables fill them from string literals, which live as
// long as the program; a view of a temporary std::string would dangle before the loop reads it.
struct ArgCase {
    std::string_view payload;
    std::string_view expected;
};

// Fixes the command and key, so that the start tables need only a payload and its outcome.
std::string start(std::string_view text) {
    return outcome(read_start_session_arg("sessions_start", "req", payload(text)));
}

// What is written when only the three required fields are given. cardId, model and mode appear as
// null even when the input lacks them, while other unset fields such as agent or images are left
// out.
constexpr std::string_view kMinimalStart =
    R"({"projectId":"p","projectName":"P","cardId":null,"prompt":"hi","model":null,"mode":null})";

// The refusal is itself sent as a JSON string, so here it is compared with its quotes; the
// backticks inside need no escaping.
TEST(StartSessionArg, RefusedWithThePlainJsonString) {
    auto read = read_start_session_arg("sessions_start", "req", payload(R"({"req":{}})"));
    // ASSERT stops the test here, since calling error() on an expected that holds a value is
    // undefined.
    ASSERT_FALSE(read);
    EXPECT_EQ(text_of(read.error().text()),
              R"("invalid args `req` for command `sessions_start`: missing field `projectId`")");
}

// The object form matches keys by exact case and ignores unknown ones: ProjectId does not count as
// projectId, and Anyway with the value 5 does no harm. An empty string is a valid projectId. When
// several required keys are absent, the first in field order is named, so an object with only
// projectName reports projectId and not prompt.
TEST(StartSessionArg, ObjectForm) {
    // Null has two meanings here. For optional fields such as remote, chrome or agent it equals
    // leaving the key out; for fields that merely have a default, such as anyway, images and
    // inWorkingFolder, the key may be absent but null is a type error. An agent may be a word or a
    // map with one key whose value is null. In repositories the array ["repo-1"] gives only an id,
    // because branch may be cut off, while [] fails with length 0.
    ArgCase const cases[] = {
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi"}})", kMinimalStart},
        {R"({"req":{"projectId":"p","projectName":"P"}})",
         "invalid args `req` for command `sessions_start`: missing field `prompt`"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","anyway":null}})",
         "invalid args `req` for command `sessions_start`: invalid type: null, expected a boolean"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","remote":null,"chrome":null,)"
         R"("inCheckout":null,"repositories":null,"agent":null,"organisation":null}})",
         kMinimalStart},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","x":{"y":[1,{"z":null}]},"Anyway":5}})",
         kMinimalStart},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","images":null}})",
         "invalid args `req` for command `sessions_start`: invalid type: null, expected a sequence"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","inWorkingFolder":null}})",
         "invalid args `req` for command `sessions_start`: invalid type: null, expected a boolean"},
        {R"({"req":{"projectId":5,"projectName":"P","prompt":"hi"}})",
         "invalid args `req` for command `sessions_start`: invalid type: integer `5`, expected a string"},
        {R"({"req":{"projectId":"","projectName":"P","prompt":"hi"}})",
         R"({"projectId":"","projectName":"P","cardId":null,"prompt":"hi","model":null,"mode":null})"},
        {R"({"req":{"ProjectId":"p","projectName":"P","prompt":"hi"}})",
         "invalid args `req` for command `sessions_start`: missing field `projectId`"},
        {R"({"req":{"projectName":"P"}})",
         "invalid args `req` for command `sessions_start`: missing field `projectId`"},
        // A bad value wins over a missing key.
        {R"({"req":{"projectId":"p","projectName":"P","agent":3}})",
         "invalid args `req` for command `sessions_start`: invalid type: integer `3`, expected string or map"},
        // Of two bad values the one whose key sorts first is reported, whatever the declaration order.
        {R"({"req":{"projectId":7,"projectName":"P","prompt":"hi","agent":3}})",
         "invalid args `req` for command `sessions_start`: invalid type: integer `3`, expected string or map"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","remote":"x","chrome":1}})",
         "invalid args `req` for command `sessions_start`: invalid type: integer `1`, expected a boolean"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","agent":"Codex"}})",
         "invalid args `req` for command `sessions_start`: unknown variant `Codex`, expected one of "
         "`claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","agent":{"codex":null}}})",
         R"({"projectId":"p","projectName":"P","cardId":null,"prompt":"hi","model":null,"mode":null,)"
         R"("agent":"codex"})"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","agent":{}}})",
         "invalid args `req` for command `sessions_start`: invalid value: map, expected map with a single key"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","agent":{"codex":1}}})",
         "invalid args `req` for command `sessions_start`: invalid type: integer `1`, expected unit"},
        // The page's text may repeat a key; the parsed value keeps the last.
        {R"({"req":{"projectId":"a","projectId":"b","projectName":"P","prompt":"hi"}})",
         R"({"projectId":"b","projectName":"P","cardId":null,"prompt":"hi","model":null,"mode":null})"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","images":[{"mimeType":"image/png",)"
         R"("data":"iVBO"}],"repositories":[["repo-1"],{"id":"repo-2","branch":"main"}],"inWorkingFolder":true,)"
         R"("remote":false,"whenFree":true}})",
         R"({"projectId":"p","projectName":"P","cardId":null,"prompt":"hi","images":[{)"
         R"("mimeType":"image/png","data":"iVBO"}],"model":null,"mode":null,"inWorkingFolder":true,)"
         R"("repositories":[{"id":"repo-1"},{"id":"repo-2","branch":"main"}],"remote":false,"whenFree":true})"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","images":["x"]}})",
         R"(invalid args `req` for command `sessions_start`: invalid type: string "x", expected struct MessageImage)"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","repositories":[[]]}})",
         "invalid args `req` for command `sessions_start`: invalid length 0, expected struct StartRepository "
         "with 2 elements"},
        {R"({"req":{"projectId":"p","projectName":"P","prompt":"hi","repositories":[{"branch":"b"}]}})",
         "invalid args `req` for command `sessions_start`: missing field `id`"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed payload tells which row
    // failed.
    for (auto const& c : cases)
        EXPECT_EQ(start(c.payload), c.expected) << c.payload;
}

// In the array form fields are matched by position, and a short array is refused at the first
// position that cannot be left off. The reported length is that position's index, not the array's
// size. With two elements, organisation at index 2 is filled in and cardId at index 3 stops the
// read, giving 3. With six, images at index 6 is filled in and model at index 7 stops it, giving
// 7.
TEST(StartSessionArg, ArrayForm) {
    // Ends just before the number, so each row states only the count and what was expected. The
    // row with 18 elements fits too, since its refusal opens with the same words.
    std::string const too_short = "invalid args `req` for command `sessions_start`: invalid length ";
    ArgCase const cases[] = {
        {R"({"req":[]})", "0, expected struct StartSession with 17 elements"},
        {R"({"req":["p"]})", "1, expected struct StartSession with 17 elements"},
        // `organisation` may be cut off, `cardId` may not.
        {R"({"req":["p","P"]})", "3, expected struct StartSession with 17 elements"},
        {R"({"req":["p","P","o"]})", "3, expected struct StartSession with 17 elements"},
        {R"({"req":["p","P",null,null]})", "5, expected struct StartSession with 17 elements"},
        {R"({"req":["p","P",null,null,null,"hi"]})", "7, expected struct StartSession with 17 elements"},
        {R"({"req":["p","P",null,null,null,"hi",[],null]})", "8, expected struct StartSession with 17 elements"},
        {R"({"req":["p","P",null,"c",null,"hi",[],"m",null,null,false,null,null,null,null,false,false,1]})",
         "18, expected fewer elements in array"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(start(c.payload), too_short + std::string(c.expected)) << c.payload;

    // Nine elements are the shortest accepted array: it must reach mode at index 8, and the eight
    // fields after it take their defaults. The null cardTitle and the empty images list are not
    // written.
    EXPECT_EQ(start(R"({"req":["p","P",null,"c",null,"hi",[],"m",null]})"),
              R"({"projectId":"p","projectName":"P","cardId":"c","prompt":"hi","model":"m","mode":null})");
    // Fills all 17 positions. The two empty lists differ in the output: images is dropped when
    // empty, but repositories is kept as [], which sets a given empty list apart from an absent
    // one.
    EXPECT_EQ(start(R"({"req":["p","P","o","c","t","hi",[],"m","d","kiro",true,[],true,false,true,true,true]})"),
              R"({"projectId":"p","projectName":"P","organisation":"o","cardId":"c","cardTitle":"t","prompt":"hi",)"
              R"("model":"m","mode":"d","agent":"kiro","inWorkingFolder":true,"repositories":[],"remote":true,)"
              R"("chrome":false,"inCheckout":true,"anyway":true,"whenFree":true})");
}

// Neither object nor array. For this required argument null is a type error, while an absent key,
// here request instead of req, has its own text that names the command and the key. Both still
// carry the usual prefix.
TEST(StartSessionArg, OtherValuesAndAMissingArgument) {
    ArgCase const cases[] = {
        {R"({"req":"x"})", R"(invalid type: string "x", expected struct StartSession)"},
        {R"({"req":5})", "invalid type: integer `5`, expected struct StartSession"},
        {R"({"req":true})", "invalid type: boolean `true`, expected struct StartSession"},
        {R"({"req":null})", "invalid type: null, expected struct StartSession"},
        {R"({"request":{}})", "command sessions_start missing required key req"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(start(c.payload), "invalid args `req` for command `sessions_start`: " + std::string(c.expected))
            << c.payload;
}

// This argument is optional, so an absent key and an explicit null are both accepted and give
// none, unlike the session start argument above.
TEST(LookAskArg, Cases) {
    auto look = [](std::string_view text) {
        return outcome(read_look_ask_arg("redraw_session", "look", payload(text)));
    };
    std::string const prefix = "invalid args `look` for command `redraw_session`: ";
    // In a raw string the \n is a backslash and a letter, which JSON reads as a line break; the
    // writer escapes it again, so input and output look alike. The {findings} marker passes
    // through untouched.
    EXPECT_EQ(look(R"({"look":{"widths":[1280,390],"fix":"Fix these:\n{findings}"}})"),
              R"({"widths":[1280,390],"fix":"Fix these:\n{findings}"})");
    // Position 0 is widths and position 1 is fix. An empty list of widths is accepted.
    EXPECT_EQ(look(R"({"look":[[],"f"]})"), R"({"widths":[],"fix":"f"})");
    EXPECT_EQ(look(R"({})"), "none");
    EXPECT_EQ(look(R"({"look":null})"), "none");
    // Widths must be integers in the u32 range. 1280.0 is refused although it is whole, because it
    // was written as floating point, and that is an invalid type. -1 and 4294967296, one above the
    // largest u32, are integers of the wrong size, and so an invalid value.
    ArgCase const refused[] = {
        {R"({"look":{"widths":[1280.5],"fix":"f"}})", "invalid type: floating point `1280.5`, expected u32"},
        {R"({"look":{"widths":[1280.0],"fix":"f"}})", "invalid type: floating point `1280.0`, expected u32"},
        {R"({"look":{"widths":[-1],"fix":"f"}})", "invalid value: integer `-1`, expected u32"},
        {R"({"look":{"widths":[4294967296],"fix":"f"}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"look":{"widths":[800]}})", "missing field `fix`"},
        {R"({"look":{"widths":[800],"fix":true}})", "invalid type: boolean `true`, expected a string"},
        {R"({"look":{"widths":null,"fix":"f"}})", "invalid type: null, expected a sequence"},
        {R"({"look":[[800]]})", "invalid length 1, expected struct LookAsk with 2 elements"},
        {R"({"look":"x"})", R"(invalid type: string "x", expected struct LookAsk)"},
    };
    for (auto const& c : refused)
        EXPECT_EQ(look(c.payload), prefix + std::string(c.expected)) << c.payload;
}

// Another optional argument, with two nested fields that treat null differently: organisation may
// be null, but organisations must be a list whenever its key is present.
TEST(WindowAccountArg, Cases) {
    auto account = [](std::string_view text) {
        return outcome(read_window_account_arg("sessions_window_account", "account", payload(text)));
    };
    std::string const prefix = "invalid args `account` for command `sessions_window_account`: ";
    // Organisations are read but never written.
    EXPECT_EQ(account(R"({"account":{"id":"u1","email":"a@b.c","organisation":null,"organisations":[["o1","O"]]}})"),
              R"({"id":"u1","email":"a@b.c"})");
    // The array may stop after id and email, since both organisation fields can be cut off.
    EXPECT_EQ(account(R"({"account":["u1","a@b.c"]})"), R"({"id":"u1","email":"a@b.c"})");
    EXPECT_EQ(account(R"({"account":null})"), "none");
    EXPECT_EQ(account(R"({"account":{"id":"u1","email":"e","organisations":null}})"),
              prefix + "invalid type: null, expected a sequence");
    // Nested values are checked even though they are never written back, so a malformed
    // organisation refuses the whole account.
    EXPECT_EQ(account(R"({"account":{"id":"u1","email":"e","organisation":"x"}})"),
              prefix + R"(invalid type: string "x", expected struct Organisation)");
    EXPECT_EQ(account(R"({"account":5})"), prefix + "invalid type: integer `5`, expected struct WindowAccount");
}

// Covers a required list whose elements may each be an object or an array, mixed freely.
TEST(ImagesArg, Cases) {
    auto images = [](std::string_view text) { return outcome(read_images_arg("sessions_send", "images", payload(text))); };
    std::string const prefix = "invalid args `images` for command `sessions_send`: ";
    // The array order is id, mimeType, data. The first element stops before data, the second has
    // no id, and each missing part is left out of the output.
    EXPECT_EQ(images(R"({"images":[["a","image/png"],{"mimeType":"image/jpeg","data":"x"}]})"),
              R"([{"id":"a","mimeType":"image/png"},{"mimeType":"image/jpeg","data":"x"}])");
    // An id may be absent but not null. The empty array reports length 1, not 0: id at index 0 is
    // filled in and mimeType at index 1 stops the read, the same place where ["a"] stops. In the
    // row with two bad values the boolean is reported, because data sorts before id.
    ArgCase const refused[] = {
        {R"({"images":[{"id":null,"mimeType":"image/png"}]})", "invalid type: null, expected a string"},
        {R"({"images":[{"id":"a"}]})", "missing field `mimeType`"},
        {R"({"images":[["a"]]})", "invalid length 1, expected struct MessageImage with 3 elements"},
        {R"({"images":[[]]})", "invalid length 1, expected struct MessageImage with 3 elements"},
        {R"({"images":[["a","b","c","d"]]})", "invalid length 4, expected fewer elements in array"},
        // Values are tested during the visit, in key order, before required keys.
        {R"({"images":[{"data":5}]})", "invalid type: integer `5`, expected a string"},
        {R"({"images":[{"id":5,"data":true}]})", "invalid type: boolean `true`, expected a string"},
        {R"({"images":{}})", "invalid type: map, expected a sequence"},
    };
    for (auto const& c : refused)
        EXPECT_EQ(images(c.payload), prefix + std::string(c.expected)) << c.payload;
}

// The action tag decides how the rest is read. It may be a key of an object or the first element
// of an array, but a bare string is refused, unlike the plain enumerations tested below.
TEST(QuestionAnswerArg, ObjectOrArrayWithAStringTag) {
    auto answer = [](std::string_view text) {
        return outcome(read_question_answer_arg("sessions_answer", "answer", payload(text)));
    };
    std::string const prefix = "invalid args `answer` for command `sessions_answer`: ";
    // The tag is found even when written after content. The keys inside content come out sorted,
    // because the parsed value's objects keep their keys in order.
    EXPECT_EQ(answer(R"({"answer":{"content":{"b":[1],"a":"x"},"action":"accept"}})"),
              R"({"action":"accept","content":{"a":"x","b":[1]}})");
    // Only accept uses content. For decline it is neither checked nor written, so even the number
    // 5 passes.
    EXPECT_EQ(answer(R"({"answer":{"action":"decline","content":5}})"), R"({"action":"decline"})");
    EXPECT_EQ(answer(R"({"answer":["cancel"]})"), R"({"action":"cancel"})");
    // Accept without content is refused, so the tag also decides which keys are required. Tags are
    // case-sensitive, and a tag that is not a string gets a different text from an unknown word.
    ArgCase const refused[] = {
        {R"({"answer":{"action":"accept"}})", "missing field `content`"},
        {R"({"answer":{}})", "missing field `action`"},
        {R"({"answer":{"action":1}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"answer":{"action":"Accept"}})", "unknown variant `Accept`, expected one of `accept`, `decline`, `cancel`"},
        {R"({"answer":"accept"})", R"(invalid type: string "accept", expected internally tagged enum QuestionAnswer)"},
        {R"({"answer":null})", "invalid type: null, expected internally tagged enum QuestionAnswer"},
        {R"({"sessionId":"s"})", "command sessions_answer missing required key answer"},
    };
    for (auto const& c : refused)
        EXPECT_EQ(answer(c.payload), prefix + std::string(c.expected)) << c.payload;
}

// Plain enumerations accept a word, or a map with exactly one key whose value is null; both forms
// are written back as the word. Strings have no map form.
TEST(EnumerationAndTextArgs, ValuePath) {
    EXPECT_EQ(outcome(read_sessions_in_arg("sessions_set_sessions_in", "place", payload(R"({"place":"copy"})"))),
              R"("copy")");
    EXPECT_EQ(outcome(read_sessions_in_arg("sessions_set_sessions_in", "place",
                                           payload(R"({"place":{"checkout":null}})"))),
              R"("checkout")");
    // Two keys are refused even though each names a valid variant, since the choice would be
    // ambiguous.
    EXPECT_EQ(outcome(read_sessions_in_arg("sessions_set_sessions_in", "place",
                                           payload(R"({"place":{"copy":null,"checkout":null}})"))),
              "invalid args `place` for command `sessions_set_sessions_in`: invalid value: map, expected map with "
              "a single key");
    EXPECT_EQ(outcome(read_sessions_in_arg("sessions_set_sessions_in", "place", payload(R"({"place":5})"))),
              "invalid args `place` for command `sessions_set_sessions_in`: invalid type: integer `5`, expected "
              "string or map");
    EXPECT_EQ(outcome(read_rewind_what_arg("sessions_rewind", "what", payload(R"({"what":"Files"})"))),
              "invalid args `what` for command `sessions_rewind`: unknown variant `Files`, expected one of "
              "`conversation`, `files`, `both`");
    EXPECT_EQ(outcome(read_rewind_what_arg("sessions_rewind", "what", payload(R"({"what":"both"})"))), R"("both")");
    // With just two variants the refusal joins them with "or"; with three or more it says "one of"
    // and lists them.
    EXPECT_EQ(outcome(read_change_scope_arg("sessions_changes", "scope", payload(R"({"scope":"all"})"))),
              "invalid args `scope` for command `sessions_changes`: unknown variant `all`, expected `uncommitted` or "
              "`branch`");
    // The variant name is valid here, but its value is an empty map where only null is accepted.
    EXPECT_EQ(outcome(read_change_scope_arg("sessions_changes", "scope", payload(R"({"scope":{"branch":{}}})"))),
              "invalid args `scope` for command `sessions_changes`: invalid type: map, expected unit");
    EXPECT_EQ(outcome(read_string_arg("sessions_get", "sessionId", payload(R"({"sessionId":"s1"})"))), R"("s1")");
    EXPECT_EQ(outcome(read_string_arg("sessions_get", "sessionId", payload(R"({"sessionId":5})"))),
              "invalid args `sessionId` for command `sessions_get`: invalid type: integer `5`, expected a string");
    // A missing required string gives the same kind of text as a missing struct argument, with the
    // command named twice: once by the prefix and once by the inner message.
    EXPECT_EQ(outcome(read_string_arg("sessions_get", "sessionId", payload(R"({})"))),
              "invalid args `sessionId` for command `sessions_get`: command sessions_get missing required key "
              "sessionId");
}

// Used by both the error and the reply tests, which write it with different key orders. ready,
// chosen and mcp are not set here, so the expected false, null and false also pin their defaults.
AgentStatus not_ready_codex() {
    AgentStatus status;
    status.id = AgentId::Codex;
    status.name = "Codex";
    status.version = "0.30.0";
    // The variant supplies two keys in the output: its kind becomes reason "too-old", and the
    // version it holds becomes floor.
    status.reason = NotReady{NotReady::TooOld{"0.40.0"}};
    return status;
}

// sessionId and notReady are written only when attached. Errors are built as a JSON value and then
// dumped, so keys come out sorted at each level, whereas the replies below are written in field
// order.
TEST(CommandErrorJson, EveryShape) {
    EXPECT_EQ(json::dump(command_error_to_json(CommandError::internal("The pool was closed."))),
              R"({"code":"internal","message":"The pool was closed."})");
    EXPECT_EQ(json::dump(command_error_to_json(CommandError::not_found("No session s1 on this PC").with_session("s1"))),
              R"({"code":"not-found","message":"No session s1 on this PC","sessionId":"s1"})");
    EXPECT_EQ(json::dump(command_error_to_json(
                  CommandError::make(ErrorCode::RunnerUnavailable, "Codex is too old.").with_not_ready(not_ready_codex()))),
              R"({"code":"runner-unavailable","message":"Codex is too old.","notReady":{"chosen":null,)"
              R"("floor":"0.40.0","id":"codex","mcp":false,"name":"Codex","ready":false,"reason":"too-old",)"
              R"("version":"0.30.0"}})");
    // The session is attached first, yet notReady precedes sessionId in the text: the sorted keys
    // decide, not the order of the calls.
    EXPECT_EQ(json::dump(command_error_to_json(CommandError::make(ErrorCode::RunnerUnavailable, "Codex is too old.")
                                                   .with_session("s2")
                                                   .with_not_ready(not_ready_codex()))),
              R"({"code":"runner-unavailable","message":"Codex is too old.","notReady":{"chosen":null,)"
              R"("floor":"0.40.0","id":"codex","mcp":false,"name":"Codex","ready":false,"reason":"too-old",)"
              R"("version":"0.30.0"},"sessionId":"s2"})");
}

TEST(CommandErrorJson, EveryCodeIsItsKebabCaseWord) {
    // The order must match the enumerators of ErrorCode, because the loop below pairs them by
    // index.
    char const* const words[] = {"not-found",      "not-pending",     "not-implemented",    "internal",
                                 "invalid",        "runner-unavailable", "no-workspace",    "folder-busy",
                                 "github-unavailable", "files-uncertain", "rewinding",      "remote-command",
                                 "place-unset",    "card-busy",       "git",                "declined",
                                 "hooks-off"};
    // Stops compilation when the number of words and the number of codes differ, so a new code
    // cannot be added without its word here. A changed order passes this check and is caught by
    // the loop.
    static_assert(std::size(words) == enum_count<ErrorCode>);
    // The cast relies on the enumerators counting up from zero without gaps.
    for (std::size_t i = 0; i < std::size(words); ++i)
        EXPECT_EQ(command_error_to_json(CommandError::make(static_cast<ErrorCode>(i), "m"))["code"], words[i]);
}

// Replies differ in how they treat empty values: some fields are dropped, others are written as
// null or as an empty list. The page sees that difference, so each expected text fixes it.
TEST(Replies, Written) {
    EXPECT_EQ(text_of(CommandOutput{"out", false}), R"({"text":"out"})");
    // cut is written only when true; the line above shows it missing for false.
    EXPECT_EQ(text_of(CommandOutput{"out", true}), R"({"text":"out","cut":true})");
    EXPECT_EQ(text_of(RestartWhen::Waits), R"("waits")");
    EXPECT_EQ(text_of(ClearLandedReply{2, {}}), R"({"cleared":2,"unreached":[]})");

    RunnerReply runner;
    runner.agents.push_back(not_ready_codex());
    runner.github = GitHubToolState::SignedOut;
    runner.git = GitToolState::Ready;
    runner.installable = {AgentId::Kiro};
    // defaultAgent and limits are never set above, yet both are written, as null and as an object
    // with an empty windows list.
    EXPECT_EQ(text_of(runner),
              R"({"agents":[{"id":"codex","name":"Codex","ready":false,"version":"0.30.0","reason":"too-old",)"
              R"("floor":"0.40.0","chosen":null,"mcp":false}],"defaultAgent":null,"github":"signed-out",)"
              R"("git":"ready","limits":{"windows":[]},"installable":["kiro"]})");

    BranchesReply branches;
    // The second branch has no commit time, and its key stays in the output with null.
    branches.branches = {BranchItem{"main", "2026-12-01T10:00:00+00:00"}, BranchItem{"old", std::nullopt}};
    branches.reached = true;
    // Filled by position, so this list must follow the declaration order of the members. The three
    // empty optionals become null for github, defaultBranch and startBranch.
    branches.repository = RepositoryView{"repo-1", "app", RepositorySource::Local, std::nullopt, "~/src/app",
                                         RemoteKind::None, std::nullopt, "main", false, std::nullopt};
    EXPECT_EQ(text_of(branches),
              R"({"branches":[{"name":"main","committedAt":"2026-12-01T10:00:00+00:00"},{"name":"old",)"
              R"("committedAt":null}],"reached":true,"repository":{"id":"repo-1","name":"app","source":"local",)"
              R"("github":null,"displayPath":"~/src/app","remote":"none","defaultBranch":null,"lastBranch":"main",)"
              R"("lastGone":false,"startBranch":null}})");

    ChangesReply changes;
    changes.scope = ChangeScope::Branch;
    // Here empty optionals are left out instead of written as null: the first repository shows
    // neither base nor error, but keeps its empty files list. The second sets both and holds a
    // renamed file, whose earlier path appears under from.
    changes.repositories = {RepositoryChanges{"app", std::nullopt, {}, std::nullopt},
                            RepositoryChanges{"lib", "origin/main",
                                              {ChangedFile{"a.txt", ChangeStatus::Renamed, "b.txt", false, 1, 2, 3}},
                                              "fatal: bad revision"}};
    EXPECT_EQ(text_of(changes),
              R"({"scope":"branch","repositories":[{"repository":"app","files":[]},{"repository":"lib",)"
              R"("base":"origin/main","files":[{"path":"a.txt","status":"renamed","from":"b.txt","binary":false,)"
              R"("added":1,"removed":2,"modified":3}],"error":"fatal: bad revision"}]})");
}

}  // namespace
}  // namespace corvane
