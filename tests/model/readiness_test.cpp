/*
 * Pins the exact JSON that agent statuses, not-ready reasons, runner choices and the agents record
 * are written as, and what comes back when such JSON is read. Write tests build a record and
 * compare its text form, or its value form, with a literal. Read tests are mostly tables whose
 * rows go through an outcome helper, which turns a record or an error message into one string, so
 * a single comparison covers both. Some tables run every row through both the text and the
 * buffered source and hold them to the same answer. Round trips write a record, read that text
 * back and compare the two records with ==.
 */
#include "model/readiness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::read_buffered;
using test::read_text;
using test::text_of;
using test::value_text;

// One read case: the input, and either the record written back as text or the error message.
struct ReadCase {
    // Both members are views, so a row must point at text that outlives the table. The rows here
    // use string literals and the constexpr constants below, which last for the whole program.
    std::string_view input;
    std::string_view expected;
};

// Writing a successful read back as text makes the row show what the reader filled in, dropped or
// reordered: an absent "version" appears as null, and an unknown key is gone. Input that is not
// JSON at all would come back as a message starting with "(not JSON)".
template <class T>
std::string buffered_outcome(std::string_view input) {
    auto read = read_buffered<T>(input);
    return read ? text_of(*read) : read.error();
}

// The counterpart that reads straight from the text. Its message has no position either, so one
// expected string can serve both helpers.
template <class T>
std::string text_outcome(std::string_view input) {
    auto read = read_text<T>(input);
    return read ? text_of(*read) : read.error();
}

// Shared by the two write tests below, so that they show the same record in two key orders. What
// is not set here matters as well: "ready" and "mcp" come out as false and "chosen" as null by
// default.
AgentStatus too_old_codex() {
    AgentStatus status;
    status.id = AgentId::Codex;
    status.name = "Codex";
    status.version = "0.30.0";
    // The reason is a nested value in the record but flat in the JSON: its tag becomes "reason",
    // and its one field becomes "floor" beside the status's own keys.
    status.reason = NotReady{NotReady::TooOld{"0.40.0"}};
    return status;
}

// An unset "chosen" is still written, as null, while unset choices, remote control and account
// leave no key at all. A reader of this JSON can therefore count on the first group of keys but
// not on the second.
TEST(AgentStatusWrite, TooOldStatusHasOnlyItsSetKeys) {
    EXPECT_EQ(text_of(too_old_codex()),
              R"({"id":"codex","name":"Codex","ready":false,"version":"0.30.0","reason":"too-old","floor":"0.40.0",)"
              R"("chosen":null,"mcp":false})");
}

// The value form sorts its keys, so "chosen" comes first and "version" last, while the text form
// keeps the record's own order, starting with "id". The keys and values are otherwise the same.
TEST(AgentStatusWrite, ValueFormKeepsKeysInByteOrder) {
    EXPECT_EQ(value_text(too_old_codex()),
              R"({"chosen":null,"floor":"0.40.0","id":"codex","mcp":false,"name":"Codex","ready":false,)"
              R"("reason":"too-old","version":"0.30.0"})");
}

TEST(AgentStatusWrite, ReadyAgentWritesNullChoicesAndNoReason) {
    AgentStatus status;
    status.id = AgentId::ClaudeCode;
    status.name = "Claude Code";
    status.ready = true;
    status.version = "2.0.1";
    // Choices have three states: unset writes no key, set but empty writes null, as here, and
    // filled writes an object. The empty state does not survive a round trip, because a null read
    // back counts as unset.
    status.choices.emplace();  // ready, choices not read yet
    status.mcp = true;
    EXPECT_EQ(text_of(status), R"({"id":"claude-code","name":"Claude Code","ready":true,"version":"2.0.1",)"
                               R"("choices":null,"chosen":null,"mcp":true})");
}

TEST(AgentStatusWrite, EveryKeySet) {
    AgentStatus status;
    status.id = AgentId::Kiro;
    status.name = "Kiro";
    status.ready = false;
    // The two empty optionals of this reason are written as null rather than left out, unlike the
    // unset optional parts of the status itself.
    status.reason = NotReady{NotReady::CorvaneWrongAccount{"corvane", std::nullopt, std::nullopt}};
    status.choices = RunnerChoices{{Choice{"m1", "Model 1", std::nullopt}},
                                   {ModeChoice{"ask", "Ask", "asks first", true}},
                                   "m1",
                                   "ask"};
    status.chosen = ChosenChoices{"m1", "ask"};
    // False is a set value here and must appear in the output; leaving the field unset would drop
    // the "remoteControl" key.
    status.remote_control = false;
    status.chrome = true;
    status.choices_failed = true;
    status.choices_error = "--dangerously-skip-permissions cannot be used with root";
    status.corvane_account = "a@b.c in Org";
    EXPECT_EQ(text_of(status),
              R"({"id":"kiro","name":"Kiro","ready":false,"version":null,"reason":"corvane-wrong-account",)"
              R"("server":"corvane","person":null,"organisation":null,"choices":{"models":[{"id":"m1",)"
              R"("name":"Model 1","description":null}],"modes":[{"id":"ask","name":"Ask","description":)"
              R"("asks first","confirm":true}],"defaultModel":"m1","defaultMode":"ask"},"chosen":{"model":)"
              R"("m1","mode":"ask"},"remoteControl":false,"chrome":true,"mcp":false,"choicesFailed":true,)"
              R"("choicesError":"--dangerously-skip-permissions cannot be used with root",)"
              R"("corvaneAccount":"a@b.c in Org"})");
    // With the choices filled, every part of this record can be told apart in the text, so the
    // copy must equal the original. The assertion comes first because the result may only be
    // dereferenced when it holds a record.
    auto back = read_buffered<AgentStatus>(text_of(status));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, status);
}

// One value for each reason, in the order of the reasons' indexes, from checking at 0 to
// corvane-account-unknown at 15. The round trip below counts along this list, so a new reason has
// to go in at the place that matches its index, not just anywhere.
std::vector<NotReady> every_reason() {
    return {
        NotReady::Checking{},
        NotReady::NoRunner{},
        NotReady::Missing{},
        NotReady::NoVersion{"~/bin/codex"},
        NotReady::TooOld{"1.2.3"},
        NotReady::SignedOut{},
        NotReady::CorvaneMissing{"https://x/mcp", "corvane"},
        NotReady::CorvaneSignedOut{"corvane"},
        NotReady::CorvaneElsewhere{"https://x/mcp", "corvane-dev"},
        NotReady::CorvaneOff{"corvane"},
        NotReady::CorvaneUnapproved{"corvane", "C:/work/p"},
        NotReady::CorvaneUnreachable{"https://x/mcp"},
        NotReady::CorvaneWrongAccount{"corvane", "p@x", "Org"},
        NotReady::CorvaneOneLogin{},
        NotReady::CorvaneKeepsNoLogin{"corvane"},
        NotReady::CorvaneAccountUnknown{"corvane"},
    };
}

// Each reason is read twice: folded into a status, where its keys sit among the status's keys, and
// as an object of its own. Both ways must give back the same value.
TEST(AgentStatusRoundTrip, EveryReasonComesBackFolded) {
    std::size_t number = 0;
    for (auto const& reason : every_reason()) {
        AgentStatus status;
        status.id = AgentId::Copilot;
        status.name = "GitHub Copilot";
        status.reason = reason;
        auto text = text_of(status);
        auto back = read_buffered<AgentStatus>(text);
        // A failed ASSERT leaves the whole test, so the reasons after the first unreadable one are
        // not tried. The text is printed to show which one it was.
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, status) << text;
        // Equality alone would not notice two reasons swapping places. The index is also accepted
        // as the tag when reading, as in "reason":3 for no-version, so a changed order would
        // change what such input means.
        EXPECT_EQ(back->reason->index(), number++);
        // The reason alone, as the project check answers it.
        auto alone = read_buffered<NotReady>(text_of(reason));
        ASSERT_TRUE(alone) << alone.error();
        EXPECT_EQ(*alone, reason);
    }
}

// The tag leads in the text form, followed by the fields in their own order, here "url" before
// "server". In the value form the keys are sorted, which puts "server" before "url".
TEST(NotReadyWrite, OwnObjectWithTagFirst) {
    EXPECT_EQ(text_of(NotReady{NotReady::CorvaneMissing{"https://x/mcp", "corvane"}}),
              R"({"reason":"corvane-missing","url":"https://x/mcp","server":"corvane"})");
    EXPECT_EQ(value_text(NotReady{NotReady::CorvaneMissing{"https://x/mcp", "corvane"}}),
              R"({"reason":"corvane-missing","server":"corvane","url":"https://x/mcp"})");
    EXPECT_EQ(text_of(NotReady{NotReady::Checking{}}), R"({"reason":"checking"})");
    EXPECT_EQ(NotReady{NotReady::CorvaneOneLogin{}}.code(), "corvane-one-login");
}

// The members of a status without the enclosing braces, so that a tail of further members can be
// joined on. Each tail therefore starts with a comma.
constexpr std::string_view kStatusBase = R"("id":"codex","name":"Codex","ready":false)";
constexpr std::string_view kNoReason =
    R"({"id":"codex","name":"Codex","ready":false,"version":null,"chosen":null,"mcp":false})";

// A reason that cannot be read does not fail the status around it: the status is kept and simply
// has no reason. The same faults are errors when a reason is read alone, as NotReadyRead shows: a
// corvane-missing without its url gives "missing field `url`" there but is dropped here.
TEST(AgentStatusRead, ReasonsThatDoNotReadAreDropped) {
    // A std::string rather than the view, because the input is built below by joining with +.
    std::string const base(kStatusBase);
    for (std::string const tail : {
             R"(,"reason":"corvane-missing","server":"corvane")",  // a required key of the reason missing
             R"(,"reason":"bogus")",                               // a reason that is not one of the sixteen
             R"(,"reason":"checking","reason":"missing")",         // "reason" twice
             R"(,"server":"corvane")",                             // gathered entries without a reason
             R"(,"reason":"too-old","floor":3)",                   // a reason key of the wrong kind
             R"(,"reason":"corvane-off","Server":"corvane")",      // keys differing in case do not match
             R"(,"reason":"corvane-wrong-account","server":"s","person":null,"person":"p")",
             R"(,"reason":16)",                                    // past the sixteen reasons
             R"(,"reason":null)",
         }) {
        std::string const input = "{" + base + tail + "}";
        // Every tail must give the same text, so nothing of a dropped reason may linger, not even
        // a "server" or "floor" that was itself readable.
        EXPECT_EQ(buffered_outcome<AgentStatus>(input), kNoReason) << input;
        EXPECT_EQ(text_outcome<AgentStatus>(input), kNoReason) << input;
    }
}

// Only the reason is read leniently. A wrong type, a missing required key or a repeated key among
// the status's own fields fails the whole read, also inside "choices" and "chosen". Null is
// accepted for "choices" and "remoteControl", but not for "chrome", "mcp" or "choicesFailed".
TEST(AgentStatusRead, Cases) {
    // An agent id may be a name or an object with a single null member, so {"kiro":null} reads as
    // kiro. A numeric reason counts from 0: 3 passes checking, no-runner and missing and lands on
    // no-version. Keys the chosen reason does not use are ignored even when repeated or of the
    // wrong kind, as with the two "url" entries beside corvane-off.
    ReadCase const cases[] = {
        {R"({"id":"codex","name":"Codex","ready":true})",
         R"({"id":"codex","name":"Codex","ready":true,"version":null,"chosen":null,"mcp":false})"},
        // A readable reason is kept; gathered entries that belong to neither change nothing.
        {R"({"id":"kiro","name":"Kiro","ready":false,"junk":[1,{"a":2}],"reason":"corvane-off","server":"c",)"
         R"("url":"u","url":"v"})",
         R"({"id":"kiro","name":"Kiro","ready":false,"version":null,"reason":"corvane-off","server":"c",)"
         R"("chosen":null,"mcp":false})"},
        {R"({"id":"codex","name":"Codex","ready":false,"reason":3,"path":"~/bin/codex"})",
         R"({"id":"codex","name":"Codex","ready":false,"version":null,"reason":"no-version","path":"~/bin/codex",)"
         R"("chosen":null,"mcp":false})"},
        {R"({"id":"codex","name":"Codex","ready":false,"reason":"corvane-wrong-account","server":"s"})",
         R"({"id":"codex","name":"Codex","ready":false,"version":null,"reason":"corvane-wrong-account",)"
         R"("server":"s","person":null,"organisation":null,"chosen":null,"mcp":false})"},
        {R"({"id":"codex","name":"Codex","ready":false,"reason":"checking","server":5,"path":null})",
         R"({"id":"codex","name":"Codex","ready":false,"version":null,"reason":"checking","chosen":null,"mcp":false})"},
        // "choices": null reads as no choices and is then left out.
        {R"({"id":"codex","name":"Codex","ready":true,"choices":null,"remoteControl":null})",
         R"({"id":"codex","name":"Codex","ready":true,"version":null,"chosen":null,"mcp":false})"},
        {R"({"id":{"kiro":null},"name":"Kiro","ready":true})",
         R"({"id":"kiro","name":"Kiro","ready":true,"version":null,"chosen":null,"mcp":false})"},
        {R"({"id":{"kiro":1},"name":"Kiro","ready":true})", "invalid type: integer `1`, expected unit"},
        {R"(["codex","Codex",true])", "invalid type: sequence, expected struct AgentStatus"},
        {R"("codex")", R"(invalid type: string "codex", expected struct AgentStatus)"},
        {R"({"id":"codex","name":"Codex","ready":true,"chrome":null})", "invalid type: null, expected a boolean"},
        {R"({"id":"codex","name":"Codex","ready":true,"mcp":null})", "invalid type: null, expected a boolean"},
        {R"({"id":"codex","name":"Codex","ready":true,"choicesFailed":null})",
         "invalid type: null, expected a boolean"},
        {R"({"id":"codex","name":"Codex","ready":true,"version":null,"version":"1.0.0"})",
         "duplicate field `version`"},
        {R"({"id":"codex"})", "missing field `name`"},
        {R"({"name":"Codex","ready":true})", "missing field `id`"},
        {R"({"id":"codex","id":"kiro","name":"x","ready":true})", "duplicate field `id`"},
        {R"({"id":"Codex","name":"x","ready":true})",
         "unknown variant `Codex`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {R"({"id":"codex","name":"Codex","ready":true,"choices":{"models":null}})",
         "invalid type: null, expected a sequence"},
        {R"({"id":"codex","name":"Codex","ready":true,"choices":{"models":[],"modes":[{"id":"a","name":"A"}],)"
         R"("defaultModel":"m","defaultMode":"a"}})",
         "missing field `confirm`"},
        {R"({"id":"codex","name":"Codex","ready":true,"chosen":{}})", "missing field `model`"},
    };
    // Each row runs through both sources, so a message worded differently by one of them fails
    // here.
    for (auto const& c : cases) {
        EXPECT_EQ(buffered_outcome<AgentStatus>(c.input), c.expected) << c.input;
        EXPECT_EQ(text_outcome<AgentStatus>(c.input), c.expected) << c.input;
    }
}

// Read alone, a reason is strict and reports its first fault. When several fields are missing, the
// first in field order is named, so an empty corvane-missing complains about "url" and not
// "server". The tag may stand anywhere in the object.
TEST(NotReadyRead, Cases) {
    // A reason may also be an array with the tag first. The lengths in the messages leave the tag
    // out: ["no-version"] has length 0, and ["corvane-missing","u"] has length 1 where 2 are
    // needed. As a number the tag runs from 0 to 15, so 16 is the first one refused.
    ReadCase const cases[] = {
        {R"({"reason":"corvane-missing","server":"s"})", "missing field `url`"},
        {R"({"reason":"corvane-missing"})", "missing field `url`"},
        {R"({"reason":"corvane-unapproved","folder":"f"})", "missing field `server`"},
        {R"({"reason":"too-old","floor":3})", "invalid type: integer `3`, expected a string"},
        {R"({"reason":"too-old","floor":""})", R"({"reason":"too-old","floor":""})"},
        {R"({"reason":"corvane-wrong-account","server":"s","person":null,"person":"p"})",
         "duplicate field `person`"},
        {R"({"reason":"corvane-off","server":"a","server":"a"})", "duplicate field `server`"},
        {R"({"reason":"corvane-off","Server":"a"})", "missing field `server`"},
        {R"({"server":"x","reason":"corvane-off"})", R"({"reason":"corvane-off","server":"x"})"},
        {R"({"reason":16})", "invalid value: integer `16`, expected variant index 0 <= i < 16"},
        {R"({"reason":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"server":"x"})", "missing field `reason`"},
        {R"({"reason":"nope"})",
         "unknown variant `nope`, expected one of `checking`, `no-runner`, `missing`, `no-version`, `too-old`, "
         "`signed-out`, `corvane-missing`, `corvane-signed-out`, `corvane-elsewhere`, `corvane-off`, "
         "`corvane-unapproved`, `corvane-unreachable`, `corvane-wrong-account`, `corvane-one-login`, "
         "`corvane-keeps-no-login`, `corvane-account-unknown`"},
        {R"(["no-version","p"])", R"({"reason":"no-version","path":"p"})"},
        {R"(["no-version"])", "invalid length 0, expected struct variant NotReady::NoVersion with 1 element"},
        {R"(["no-version","p","q"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["corvane-wrong-account","s",null,null])",
         R"({"reason":"corvane-wrong-account","server":"s","person":null,"organisation":null})"},
        {R"(["corvane-missing","u"])",
         "invalid length 1, expected struct variant NotReady::CorvaneMissing with 2 elements"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(buffered_outcome<NotReady>(c.input), c.expected) << c.input;
}

// These records read from an object or from an array of their fields in order. An object may omit
// an optional field, but an array must hold a place for it: {"id":"a","name":"b"} is a complete
// choice, while ["a","b"] is one element short of three.
TEST(ChoiceRead, TextAndBufferedCases) {
    ReadCase const choice_cases[] = {
        {R"({"id":"a","name":"b"})", R"({"id":"a","name":"b","description":null})"},
        {R"({"id":"a","name":"b","description":null})", R"({"id":"a","name":"b","description":null})"},
        {R"({"name":"b","description":"d"})", "missing field `id`"},
        {R"({})", "missing field `id`"},
        {R"(["a","b"])", "invalid length 2, expected struct Choice with 3 elements"},
        {R"(["a","b",null])", R"({"id":"a","name":"b","description":null})"},
    };
    for (auto const& c : choice_cases) {
        EXPECT_EQ(text_outcome<Choice>(c.input), c.expected) << c.input;
        EXPECT_EQ(buffered_outcome<Choice>(c.input), c.expected) << c.input;
    }
    // Both fields are required here, so neither form has a shorter variant. An empty object names
    // "model", the first field.
    ReadCase const chosen_cases[] = {
        {R"({"model":"m"})", "missing field `mode`"},
        {R"({})", "missing field `model`"},
        {R"(["m","o"])", R"({"model":"m","mode":"o"})"},
        {R"(["m"])", "invalid length 1, expected struct ChosenChoices with 2 elements"},
    };
    for (auto const& c : chosen_cases) {
        EXPECT_EQ(text_outcome<ChosenChoices>(c.input), c.expected) << c.input;
        EXPECT_EQ(buffered_outcome<ChosenChoices>(c.input), c.expected) << c.input;
    }
    // The array form works at each level, so a whole set of choices can be written without any
    // keys. A mode's "description" may be absent and then comes out as null, but its "confirm" has
    // no default.
    ReadCase const runner_cases[] = {
        {R"({"models":[],"modes":[],"defaultModel":"x"})", "missing field `defaultMode`"},
        {R"([[["m","M",null]],[["a","A","d",false]],"m","a"])",
         R"({"models":[{"id":"m","name":"M","description":null}],"modes":[{"id":"a","name":"A",)"
         R"("description":"d","confirm":false}],"defaultModel":"m","defaultMode":"a"})"},
        {R"([[],[],"m"])", "invalid length 3, expected struct RunnerChoices with 4 elements"},
        {R"({"models":[],"modes":[{"id":"a","name":"A","confirm":true}],"defaultModel":"m","defaultMode":"a"})",
         R"({"models":[],"modes":[{"id":"a","name":"A","description":null,"confirm":true}],)"
         R"("defaultModel":"m","defaultMode":"a"})"},
    };
    for (auto const& c : runner_cases)
        EXPECT_EQ(buffered_outcome<RunnerChoices>(c.input), c.expected) << c.input;
}

// Unlike the optional parts of a status, an unknown error or tool count keeps its key with a null
// value, so all five keys are present in both outputs.
TEST(McpServerStatusWrite, NullsForWhatIsNotKnown) {
    EXPECT_EQ(text_of(McpServerStatus{"github", McpServerState::NeedsAuth, std::nullopt, std::nullopt, false}),
              R"({"name":"github","status":"needs-auth","error":null,"tools":null,"corvane":false})");
    EXPECT_EQ(text_of(McpServerStatus{"corvane", McpServerState::Failed, "refused", 7, true}),
              R"({"name":"corvane","status":"failed","error":"refused","tools":7,"corvane":true})");
}

// What a record with nothing set is written as: four of its seven keys. Remote control, the own
// account and the entries are left out while unset or empty. Rows whose input adds nothing to the
// record expect this text.
constexpr std::string_view kEmptyAgents = R"({"list":null,"default":null,"chosen":{},"codexReadOnlyMoved":false})";

// Every field is optional here, so {} and [] both read as the empty record. Unknown keys are
// skipped whatever they hold, including "List", which differs from "list" only in case. A present
// key must still have the right type, and a null is refused for "chosen", "corvaneEntries" and
// "codexReadOnlyMoved".
TEST(AgentsRecordRead, Cases) {
    // A null list and an empty list stay distinct, repeated agents in a list are kept, and the
    // default need not be in the list. A repeated field is an error, but an agent repeated inside
    // "chosen" takes the last entry, here model c and mode d. The array with eight elements fails
    // with "trailing characters" because the record takes only seven.
    ReadCase const cases[] = {
        {R"({})", kEmptyAgents},
        {R"([])", kEmptyAgents},
        {" \n{ } ", kEmptyAgents},
        {R"([["codex","kiro"]])",
         R"({"list":["codex","kiro"],"default":null,"chosen":{},"codexReadOnlyMoved":false})"},
        {R"([null,null,{},false,null,null,{},1])", "trailing characters"},
        {R"({"list":null})", kEmptyAgents},
        {R"({"list":[]})", R"({"list":[],"default":null,"chosen":{},"codexReadOnlyMoved":false})"},
        {R"({"list":["codex","codex"]})",
         R"({"list":["codex","codex"],"default":null,"chosen":{},"codexReadOnlyMoved":false})"},
        {R"({"list":["Codex"]})",
         "unknown variant `Codex`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {R"({"list":[1]})", "expected value"},
        {R"({"list":[null]})", "expected value"},
        {R"({"list":[{"opencode":null}]})",
         R"({"list":["opencode"],"default":null,"chosen":{},"codexReadOnlyMoved":false})"},
        {R"({"list":"codex"})", R"(invalid type: string "codex", expected a sequence)"},
        {R"({"chosen":{"Codex":{"model":"m","mode":"o"}}})",
         "unknown variant `Codex`, expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`"},
        {R"({"default":null})", kEmptyAgents},
        {R"({"list":["codex"],"default":"kiro"})",
         R"({"list":["codex"],"default":"kiro","chosen":{},"codexReadOnlyMoved":false})"},
        {R"({"chosen":null})", "invalid type: null, expected a map"},
        {R"({"chosen":{"codex":{"model":"m"}}})", "missing field `mode`"},
        {R"({"chosen":{"codex":{"model":"a","mode":"b"},"codex":{"model":"c","mode":"d"}}})",
         R"({"list":null,"default":null,"chosen":{"codex":{"model":"c","mode":"d"}},"codexReadOnlyMoved":false})"},
        {R"({"chosen":{},"chosen":{}})", "duplicate field `chosen`"},
        {R"({"codexReadOnlyMoved":null})", "invalid type: null, expected a boolean"},
        {R"({"remoteControl":null})", kEmptyAgents},
        {R"({"remoteControl":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"remoteControl":null,"remoteControl":true})", "duplicate field `remoteControl`"},
        {R"({"corvaneEntries":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"corvaneEntries":null})", "invalid type: null, expected a map"},
        {R"({"defaults":1,"List":[2],"x":{"y":[{}]}})", kEmptyAgents},
        {R"(5)", "invalid type: integer `5`, expected struct AgentsRecord"},
    };
    // Only the text source runs, so messages such as "trailing characters" and "expected value"
    // are pinned for that source alone.
    for (auto const& c : cases)
        EXPECT_EQ(text_outcome<AgentsRecord>(c.input), c.expected) << c.input;
}

TEST(AgentsRecordRoundTrip, AllSevenKeysAndTheWritersOwnShape) {
    AgentsRecord record;
    // Deliberately not in the order of the agents' names or ids, so the comparison below also
    // shows that the list's order is kept.
    record.list = std::vector{AgentId::Kiro, AgentId::ClaudeCode};
    record.default_agent = AgentId::Kiro;
    record.chosen[AgentId::Codex] = ChosenChoices{"gpt-5", "workspace-write"};
    record.chosen[AgentId::Kiro] = ChosenChoices{"auto", "default"};
    record.codex_read_only_moved = true;
    // Set to false rather than left unset, so the round trip has to keep the two apart.
    record.remote_control = false;
    record.own_corvane_account = "acc-1";
    record.corvane_entries = {{"corvane", "https://x/mcp"}, {"corvane-dev", "http://localhost:8787/mcp"}};
    auto text = text_of(record);
    auto back = read_text<AgentsRecord>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record) << text;

    // The empty record is checked in both directions: it writes exactly the constant above, and
    // that text reads back as an equal record, although three keys are missing from it.
    AgentsRecord const empty;
    EXPECT_EQ(text_of(empty), kEmptyAgents);
    auto empty_back = read_text<AgentsRecord>(text_of(empty));
    ASSERT_TRUE(empty_back);
    EXPECT_EQ(*empty_back, empty);
}

// Calls the JSON reader directly, since the read helpers pass on only the bare message and lose
// the position.
TEST(AgentsRecordRead, ErrorsFromFilesCarryTheirPosition) {
    // An ordinary literal, so that \n is a real line break. On the second line, two spaces, the
    // quoted key of 8 characters, the colon and a space fill columns 1 to 12, and null fills 13 to
    // 16. The reported column 16 is therefore the last character of the refused value, not its
    // first.
    auto read = json::from_text<AgentsRecord>("{\n  \"chosen\": null\n}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "invalid type: null, expected a map at line 2 column 16");
}

}  // namespace
}  // namespace corvane
