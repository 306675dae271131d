/*
 * Checks how permission and question requests, and the answers to them, are read and written as
 * JSON. The tables pair an input with the refusal expected of it, and each is run through one
 * source: stored requests as text, agent options and question answers as parsed values, and the
 * combined answer from a buffer. The source matters, since the wording of length errors and the
 * treatment of numeric tags depend on it. Text output keeps the field order of the records, while
 * free-form JSON inside them comes out with sorted keys.
 */
#include "model/asks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::expect_cases;
using test::expect_text_round_trip;
using test::ReadCase;
using test::Source;

TEST(Asks, RoundTrips) {
    // The text must come back byte for byte, so the keys inside `rawInput` are already in sorted
    // order here. This row fills the optional parts `purpose`, `workflow` and `reason`; the next
    // one leaves them out, and they must not reappear as null.
    expect_text_round_trip<PendingRequest>(
        R"({"kind":"permission","requestId":"r-1","at":"t","toolCall":{"toolCallId":"tc","title":"Run","toolKind":"execute","toolName":"Bash","rawInput":{"command":"ls","nested":{"a":null,"b":[true,false]},"z":[1,-2,2.5,"s"]},"purpose":"list","workflow":{"name":"w","phases":["a","b"]}},"options":[{"optionId":"o1","name":"Allow","kind":"allow_once"}],"subagentId":null,"reason":"why"})");
    expect_text_round_trip<PendingRequest>(
        R"({"kind":"permission","requestId":"r-2","at":"t","toolCall":{"toolCallId":"tc","title":"","toolKind":null,"toolName":null,"rawInput":null},"options":[],"subagentId":"sa"})");
    // A question's `toolCallId` and `subagentId` are written as null when unset, so both have to
    // stand in the text for it to match.
    expect_text_round_trip<PendingRequest>(
        R"({"kind":"question","requestId":"r-3","at":"t","toolCallId":null,"message":"q","requestedSchema":{"properties":{},"type":"object"},"subagentId":null})");
    for (auto text : {R"({"outcome":"selected","optionId":"o1"})", R"({"outcome":"cancelled"})"})
        expect_text_round_trip<PermissionOutcome>(text);
    for (auto text : {R"({"action":"accept","content":{"a":[1,2],"b":{}}})", R"({"action":"decline"})", R"({"action":"cancel"})"})
        expect_text_round_trip<QuestionAnswer>(text);
    // The combined answer adds no tag of its own: each text is simply that of the answer inside
    // it.
    for (auto text : {R"({"action":"accept","content":{}})", R"({"outcome":"selected","optionId":"o1"})"})
        expect_text_round_trip<AnswerResponse>(text);
}

TEST(Asks, ValueFormsKeepKeysInByteOrder) {
    PermissionOutcome selected{PermissionOutcome::Selected{.option_id = "o1"}};
    EXPECT_EQ(test::text_of(selected), R"({"outcome":"selected","optionId":"o1"})");
    // As a value, the tag loses its leading place: `optionId` sorts before `outcome`. Code that
    // compares the two forms as strings has to allow for this.
    EXPECT_EQ(json::dump(json::to_value(selected)), R"({"optionId":"o1","outcome":"selected"})");
    auto content = json::parse_value(R"({"b":1,"a":{"d":2,"c":3}})");
    ASSERT_TRUE(content);
    QuestionAnswer accept{QuestionAnswer::Accept{.content = *content}};
    // Two orders meet in one text: `action` stays ahead of `content` as the record has it, while
    // the free-form content is sorted at each depth, so b, a becomes a, b and d, c becomes c, d.
    EXPECT_EQ(test::text_of(accept), R"({"action":"accept","content":{"a":{"c":3,"d":2},"b":1}})");
    EXPECT_EQ(test::text_of(AnswerResponse{accept}), test::text_of(accept));
}

TEST(Asks, RequestsWriteAbsentPartsByTheirRules) {
    // A null schema is a value in its own right and is written as such. The reading side insists
    // on the key, so leaving it out would make a stored question unreadable.
    PendingRequest question{PendingRequest::Question{.request_id = "r", .at = "t", .tool_call_id = std::nullopt,
                                                     .message = "", .requested_schema = nullptr, .subagent_id = std::nullopt}};
    EXPECT_EQ(test::text_of(question),
              R"({"kind":"question","requestId":"r","at":"t","toolCallId":null,"message":"","requestedSchema":null,"subagentId":null})");
    EXPECT_EQ(question.request_id(), "r");
    // Only the id is set. The kind, name and raw input of the tool are written as null, whereas
    // `purpose` and `workflow` vanish; the two sorts of absence must not be mixed up.
    PermissionToolCall call;
    call.tool_call_id = "c";
    EXPECT_EQ(test::text_of(call), R"({"toolCallId":"c","title":"","toolKind":null,"toolName":null,"rawInput":null})");
}

// Array lengths are counted without the tag: `["permission","r","t",{...}]` has four elements and
// reports 3. Keys are taken in the order they come, so a wrong type or a duplicate is reported
// before a field that is missing altogether: the doubled `toolKind` wins over the absent
// `toolCallId`. Unknown keys are passed over, which is why `requestID` ends as a missing
// `requestId`. A tool kind may also be a map with one key, as in `{"read":null}`. A tool call's
// array needs its first five elements, up to `rawInput`.
constexpr ReadCase pending_request_text_cases[] = {
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[]})", ""},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[],"subagentId":null,"subagentId":"s"})",
     "duplicate field `subagentId`"},
    {R"({"kind":"permission","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null}})", "missing field `requestId`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":null})",
     "invalid type: null, expected a sequence"},
    {R"({"kind":"permission","requestID":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[]})",
     "missing field `requestId`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":null,"options":[]})",
     "invalid type: null, expected struct PermissionToolCall"},
    {R"({"kind":"permission","requestId":"r","at":0,"toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[]})",
     "invalid type: integer `0`, expected a string"},
    {R"({"kind":"question","requestId":"r","at":"t","message":"m","requestedSchema":null})", ""},
    {R"({"kind":"question","requestId":"r","at":"t","message":"m"})", "missing field `requestedSchema`"},
    {R"(["permission","r","t",{"toolCallId":"c","title":"x","rawInput":null},[]])", ""},
    {R"(["permission","r","t",{"toolCallId":"c","title":"x","rawInput":null}])",
     "invalid length 3, expected struct variant PendingRequest::Permission with 6 elements"},
    {R"(["permission","r","t",{"toolCallId":"c","title":"x","rawInput":null},[],null,null,1])",
     "invalid length 7, expected 6 elements in sequence"},
    {R"(["question","r","t",null,"m",null])", ""},
    {R"(["question","r","t"])", "invalid length 2, expected struct variant PendingRequest::Question with 6 elements"},
    {R"([])", "missing field `kind`"},
    {R"(5)", "invalid type: integer `5`, expected internally tagged enum PendingRequest"},
    {R"({"kind":1,"requestId":"r"})", "invalid type: integer `1`, expected variant identifier"},
    // The tool call.
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x"},"options":[]})",
     "missing field `rawInput`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"rawInput":1},"options":[]})", "missing field `toolCallId`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"toolKind":{"read":null}},"options":[]})", ""},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"toolKind":{}},"options":[]})",
     "invalid value: map, expected map with a single key"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"toolKind":1},"options":[]})",
     "invalid type: integer `1`, expected string or map"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"toolKind":"write"},"options":[]})",
     "unknown variant `write`, expected one of `read`, `edit`, `delete`, `move`, `search`, `execute`, `think`, `fetch`, `switch_mode`, `other`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolKind":null,"toolKind":"read"},"options":[]})",
     "duplicate field `toolKind`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":["c","x",null,null,null],"options":[]})", ""},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":["c","x",null,null],"options":[]})",
     "invalid length 4, expected struct PermissionToolCall with 7 elements"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":["c","x",null,null,null,null,null,1],"options":[]})",
     "invalid length 8, expected 7 elements in sequence"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"workflow":{"name":"w"}},"options":[]})",
     "missing field `phases`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"workflow":{"name":"w","phases":null}},"options":[]})",
     "invalid type: null, expected a sequence"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null,"workflow":null},"options":[]})", ""},
    // The options.
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[{"optionId":"o","name":"n","kind":"k","description":"d"}]})", ""},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[{"optionId":"o","name":"n","kind":5}]})",
     "invalid type: integer `5`, expected a string"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[{"optionId":"o"}]})",
     "missing field `name`"},
    {R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},"options":[["o","n"]]})",
     "invalid length 2, expected struct PermissionOption with 3 elements"},
};
// The option's `kind` is free text, so any string passes, but a number or null does not.
// `{"kind":5}` fails on the type before the missing `optionId` is noticed, and `[1]` fails on its
// first element before its length. An extra fourth element is worded as "fewer elements in array"
// here, unlike the text source.
constexpr ReadCase permission_option_value_cases[] = {
    {R"({"optionId":"o","name":"n","kind":"k","description":{"x":1}})", ""},
    {R"({"optionId":"o","name":"","kind":""})", ""},
    {R"({"optionId":"o","name":"n"})", "missing field `kind`"},
    {R"({})", "missing field `optionId`"},
    {R"({"kind":5})", "invalid type: integer `5`, expected a string"},
    {R"({"optionId":"o","name":null,"kind":"k"})", "invalid type: null, expected a string"},
    {R"(["o","n","k"])", ""},
    {R"(["o","n"])", "invalid length 2, expected struct PermissionOption with 3 elements"},
    {R"(["o","n","k","x"])", "invalid length 4, expected fewer elements in array"},
    {R"([1])", "invalid type: integer `1`, expected a string"},
    {R"("o")", "invalid type: string \"o\", expected struct PermissionOption"},
};


// Accepting needs a content that is a map, even an empty one; null, a list and a missing key each
// have their own refusal. Declining ignores extra keys. A number as the action is refused on this
// source, although the buffered one takes it.
constexpr ReadCase question_answer_value_cases[] = {
    {R"({"action":"accept","content":{}})", ""},
    {R"({"action":"accept"})", "missing field `content`"},
    {R"({"action":"accept","content":null})", "invalid type: null, expected a map"},
    {R"({"action":"accept","content":[]})", "invalid type: sequence, expected a map"},
    {R"({"action":"decline","extra":1})", ""},
    {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
    {R"({"action":"nope"})", "unknown variant `nope`, expected one of `accept`, `decline`, `cancel`"},
    {R"({"content":{}})", "missing field `action`"},
    {R"("accept")", "invalid type: string \"accept\", expected internally tagged enum QuestionAnswer"},
};

TEST(Asks, StoredRequestsReadFromText) {
    expect_cases<PendingRequest>(Source::Text, pending_request_text_cases);
    // A key doubled inside the free-form schema is no error, unlike a doubled field of the
    // request: the last value wins, so a ends as 2. The array gives the tag, then the question's
    // fields in order, with null for the tool call id.
    auto question = test::read_from<PendingRequest>(Source::Text, R"(["question","r","t",null,"m",{"a":1,"a":2}])");
    ASSERT_TRUE(question);
    EXPECT_TRUE(json::strict_equal(std::get<PendingRequest::Question>(*question).requested_schema, nlohmann::json{{"a", 2}}));
}

// A stored request whose option list holds one malformed option does not read: the option's error
// fails the request, at the end of the request.
TEST(Asks, AStoredRequestWithOneMalformedOptionFails) {
    // The two pieces join into one line of 104 and 79 characters, 183 in all. The reported column
    // is thus the closing brace of the whole request, not that of the bad option, which ends at
    // column 181.
    auto read = json::from_text<PendingRequest>(
        R"({"kind":"permission","requestId":"r","at":"t","toolCall":{"toolCallId":"c","title":"x","rawInput":null},)"
        R"("options":[{"optionId":"a","name":"n","kind":"k"},{"optionId":"b","name":"n"}]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), "missing field `kind` at line 1 column 183");
}

TEST(Asks, PermissionOptionsOfAnAgentsRequest) {
    expect_cases<PermissionOption>(Source::Parsed, permission_option_value_cases);
    // The check inside is an EXPECT because a function that returns a value cannot use ASSERT. If
    // the parse fails, the lambda goes on with a null value rather than reading an empty result.
    auto options_of = [](std::string_view params) {
        auto value = json::parse_value(params);
        EXPECT_TRUE(value.has_value());
        return permission_options_of_request(value ? *value : nlohmann::json());
    };
    // One option is an object and the other an array; both forms may stand in the same list, and
    // their order is kept.
    auto two = options_of(R"({"options":[{"optionId":"a","name":"Allow","kind":"allow_once"},["b","Deny","reject_once"]]})");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1], (PermissionOption{.option_id = "b", .name = "Deny", .kind = "reject_once"}));
    // On the protocol path the request goes on, with no options at all.
    EXPECT_TRUE(options_of(R"({"options":[{"optionId":"a","name":"n","kind":"k"},{"optionId":"b","name":"n"}]})").empty());
    // One bad entry empties the whole list, the good option before it included. A caller therefore
    // sees either all the options or none.
    EXPECT_TRUE(options_of(R"({"options":[{"optionId":"a","name":"n","kind":"k"},5]})").empty());
    // A null list, a lone object, a missing key and params that are not an object all give the
    // same empty list, with no error to tell them apart.
    EXPECT_TRUE(options_of(R"({"options":null})").empty());
    EXPECT_TRUE(options_of(R"({"options":{"optionId":"a"}})").empty());
    EXPECT_TRUE(options_of(R"({})").empty());
    EXPECT_TRUE(options_of(R"([])").empty());
}

TEST(Asks, TheAnswerArgumentReadsAsAQuestionAnswer) {
    expect_cases<QuestionAnswer>(Source::Parsed, question_answer_value_cases);
    // As in the schema of a question, a doubled key within the content is settled by the last
    // value and does not fail the answer.
    auto accept = test::read_from<QuestionAnswer>(Source::Parsed, R"({"action":"accept","content":{"a":1,"a":2}})");
    ASSERT_TRUE(accept);
    EXPECT_TRUE(json::strict_equal(std::get<QuestionAnswer::Accept>(*accept).content, nlohmann::json{{"a", 2}}));
}

// Both kinds of answer are tried, and when neither fits, their own errors are replaced by one
// general message. An accept without content is therefore not told which field it lacks. The array
// forms work for both kinds, but `["decline",1]` has an element too many and fits neither.
constexpr ReadCase answer_response_cases[] = {
    {R"({"outcome":"selected","optionId":"a"})", ""},
    {R"({"outcome":"cancelled"})", ""},
    {R"({"action":"cancel"})", ""},
    {R"({"action":"accept"})", "data did not match any variant of untagged enum AnswerResponse"},
    {R"({"action":"accept","content":"x"})", "data did not match any variant of untagged enum AnswerResponse"},
    {R"({"outcome":"selected"})", "data did not match any variant of untagged enum AnswerResponse"},
    {R"(null)", "data did not match any variant of untagged enum AnswerResponse"},
    {R"(["selected","o"])", ""},
    {R"(["accept",{"a":1}])", ""},
    {R"(["decline",1])", "data did not match any variant of untagged enum AnswerResponse"},
    {R"({"action":1,"outcome":1})", ""},
};

TEST(Asks, AnAnswerTriesAQuestionAnswerFirst) {
    expect_cases<AnswerResponse>(Source::Buffered, answer_response_cases);
    // This object would fit both kinds. The question answer is tried first and passes over the
    // unknown `outcome`, so it wins; trying them the other way round would turn a decline into a
    // cancelled permission.
    auto both = test::read_from<AnswerResponse>(Source::Buffered, R"({"action":"decline","outcome":"cancelled"})");
    ASSERT_TRUE(both);
    EXPECT_TRUE(std::holds_alternative<QuestionAnswer>(*both));
    // Without an `action` the first attempt fails, and only then is the same input read as a
    // permission outcome. That needs the input to be kept, which the buffered source does.
    auto selected = test::read_from<AnswerResponse>(Source::Buffered, R"({"outcome":"selected","optionId":"o1"})");
    ASSERT_TRUE(selected);
    EXPECT_EQ(std::get<PermissionOutcome>(*selected), PermissionOutcome{PermissionOutcome::Selected{.option_id = "o1"}});
    // Numbers as tags, on the buffered path: action 1 is decline.
    auto numbered = test::read_from<AnswerResponse>(Source::Buffered, R"({"action":1,"outcome":1})");
    // A numeric tag is a position in the list of actions counted from 0: accept, decline, cancel.
    // Since 1 already reads as a decline, the numeric `outcome` beside it is not looked at.
    ASSERT_TRUE(numbered);
    EXPECT_EQ(std::get<QuestionAnswer>(*numbered), QuestionAnswer{QuestionAnswer::Decline{}});
}

}  // namespace
}  // namespace corvane
