/*
 * Checks the strings that stand for enumeration values in JSON, in both directions. One template
 * walks through the values of an enumeration and, where it can be read, sends each string through
 * the text, buffered and parsed readers. The later tests pin down what that walk cannot see: fixed
 * positions and counts, the refusal of near misses and numbers, and the points where the three
 * readers differ. Results are flattened to a string first, so a value and an error are compared in
 * the same way.
 */
#include "model/enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "record_cases.hpp"
#include "model/commands.hpp"

namespace corvane {
namespace {

using test::read_buffered;
using test::read_parsed;
using test::read_text;
using test::text_of;

// Gives the string of the value or else the error message, so one comparison covers both and a
// failed test prints the reason.
template <class E>
std::string outcome(std::expected<E, std::string> const& read) {
    return read ? std::string(wire_string(*read)) : read.error();
}

// Every value is written as its string and read back as itself on the three paths, in both of
// the accepted shapes; the strings of one enumeration are distinct.
template <class E>
void expect_round_trip() {
    // Holds views and not copies, so the strings that wire_string gives must outlive the loop pass
    // that inserted them.
    std::set<std::string_view> seen;
    // The cast from an index requires the values to run from 0 without gaps up to enum_count.
    for (std::size_t i = 0; i < enum_count<E>; ++i) {
        auto const value = static_cast<E>(i);
        auto const name = wire_string(value);
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(json::enum_string(value), name);
        EXPECT_EQ(enum_from_string<E>(name), value);
        auto const text = text_of(value);
        EXPECT_EQ(text, "\"" + std::string(name) + "\"");
        // An enumeration that is not marked for reading is checked for writing alone. The branch
        // is discarded at compile time, so such a type needs no reader for this template to build.
        if constexpr (EnumStrings<E>::read == EnumReading::Read) {
            // The text already has its quotes, so "working" becomes {"working":null}, the second
            // accepted shape.
            auto const object = "{" + text + ":null}";
            for (auto const& input : {text, object}) {
                EXPECT_EQ(outcome(read_text<E>(input)), name) << input;
                EXPECT_EQ(outcome(read_buffered<E>(input)), name) << input;
                EXPECT_EQ(outcome(read_parsed<E>(input)), name) << input;
            }
        }
    }
}

// The list is kept by hand: a new enumeration is not covered until it gets a line here.
TEST(Enumerations, EveryValueRoundTrips) {
    expect_round_trip<Role>();
    expect_round_trip<Via>();
    expect_round_trip<ToolKind>();
    expect_round_trip<ToolStatus>();
    expect_round_trip<CompactionStatus>();
    expect_round_trip<CommandEnd>();
    expect_round_trip<SwitchLine>();
    expect_round_trip<SubagentState>();
    expect_round_trip<CorvaneAct>();
    expect_round_trip<SessionState>();
    expect_round_trip<SetupStage>();
    expect_round_trip<InterruptScope>();
    expect_round_trip<BesideKind>();
    expect_round_trip<StopReason>();
    expect_round_trip<PullRequestState>();
    expect_round_trip<TaskStatus>();
    expect_round_trip<WorkflowAgentState>();
    expect_round_trip<OutcomeKind>();
    expect_round_trip<AgentId>();
    expect_round_trip<SessionsIn>();
    expect_round_trip<RepositorySource>();
    expect_round_trip<RemoteKind>();
    expect_round_trip<McpServerState>();
    expect_round_trip<RewindWhat>();
    expect_round_trip<ChangeScope>();
    expect_round_trip<ChangeStatus>();
    expect_round_trip<Renderer>();
    expect_round_trip<NoticeKind>();
    expect_round_trip<GitHubToolState>();
    expect_round_trip<GitToolState>();
    expect_round_trip<ListenerKind>();
    expect_round_trip<RestartWhen>();
    expect_round_trip<ErrorCode>();
}

TEST(Enumerations, TablesKeepTheirDeclarationOrder) {
    // The agent's position selects its adapter; the others are spot checks of the string tables.
    EXPECT_EQ(static_cast<int>(AgentId::ClaudeCode), 0);
    EXPECT_EQ(wire_string(AgentId::Kiro), "kiro");
    EXPECT_EQ(wire_string(ToolKind::SwitchMode), "switch_mode");
    EXPECT_EQ(wire_string(StopReason::MaxTurnRequests), "max_turn_requests");
    EXPECT_EQ(wire_string(McpServerState::NeedsAuth), "needs-auth");
    EXPECT_EQ(wire_string(GitHubToolState::SignedOut), "signed-out");
    EXPECT_EQ(wire_string(Via::TheSession), "the-session");
    // The round trip goes only as far as enum_count, so a count that is too small would leave
    // values unchecked without any failure. These two counts match the lists spelled out in the
    // unknown variant test below.
    EXPECT_EQ(enum_count<ToolKind>, 10u);
    EXPECT_EQ(enum_count<StopReason>, 6u);
}

// The tail of the message for an unknown agent, with the strings in the order of their table; a
// new or moved agent changes it.
constexpr std::string_view kAgentIds = "expected one of `claude-code`, `codex`, `opencode`, `copilot`, `kiro`";

// The spellings differ from a real one by case, by separator or by a leading blank, and none is
// trimmed or folded into a match. All three readers must give the same message with the input
// quoted as it came.
TEST(Enumerations, AgentIdIsMatchedByteForByte) {
    for (std::string_view spelling : {"Claude-Code", "claude_code", "claudecode", "CLAUDE-CODE", " claude-code"}) {
        std::string const input = "\"" + std::string(spelling) + "\"";
        std::string const expected = "unknown variant `" + std::string(spelling) + "`, " + std::string(kAgentIds);
        EXPECT_EQ(outcome(read_text<AgentId>(input)), expected);
        EXPECT_EQ(outcome(read_buffered<AgentId>(input)), expected);
        EXPECT_EQ(outcome(read_parsed<AgentId>(input)), expected);
    }
}

// 0 and 4 are the first and last positions of the five agents, so they are refused for being
// numbers and not for being out of range. A buffered peer tag, by contrast, may be a number. The
// text reader has a shorter message of its own.
TEST(Enumerations, ANumberIsNeverAValue) {
    EXPECT_EQ(outcome(read_text<AgentId>("4")), "expected value");
    EXPECT_EQ(outcome(read_buffered<AgentId>("4")), "invalid type: integer `4`, expected string or map");
    EXPECT_EQ(outcome(read_parsed<AgentId>("4")), "invalid type: integer `4`, expected string or map");
    EXPECT_EQ(outcome(read_buffered<AgentId>("0")), "invalid type: integer `0`, expected string or map");
}

// The readers disagree on an empty object as the inner value: the buffered one takes
// {"running":{}} as running, while the parsed one refuses {"page":{}}. An outer object with no key
// fails with the same message as one with two.
TEST(Enumerations, ObjectShapes) {
    EXPECT_EQ(outcome(read_text<SessionState>(R"({"working":null})")), "working");
    EXPECT_EQ(outcome(read_text<SessionState>(R"({"working":true})")), "invalid type: boolean `true`, expected unit");
    EXPECT_EQ(outcome(read_text<SessionState>(R"({"working":null,"review":null})")),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(outcome(read_buffered<SubagentState>(R"({"running":{}})")), "running");
    EXPECT_EQ(outcome(read_buffered<SubagentState>(R"({"done":3})")), "invalid type: integer `3`, expected unit");
    EXPECT_EQ(outcome(read_parsed<Renderer>(R"({"page":{}})")), "invalid type: map, expected unit");
    EXPECT_EQ(outcome(read_parsed<Renderer>(R"({})")), "invalid value: map, expected map with a single key");
    EXPECT_EQ(outcome(read_parsed<Renderer>("true")), "invalid type: boolean `true`, expected string or map");
}

// With two strings the message joins them with "or", with more it says "one of" and lists them.
// The inputs are near misses, a hyphen for an underscore and a capital letter.
TEST(Enumerations, UnknownVariantListsTheStringsInOrder) {
    EXPECT_EQ(outcome(read_parsed<Renderer>(R"("pages")")), "unknown variant `pages`, expected `views` or `page`");
    EXPECT_EQ(outcome(read_text<StopReason>(R"("end-turn")")),
              "unknown variant `end-turn`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, "
              "`refusal`, `cancelled`, `failed`");
    EXPECT_EQ(outcome(read_buffered<ToolKind>(R"("Switch_mode")")),
              "unknown variant `Switch_mode`, expected one of `read`, `edit`, `delete`, `move`, `search`, "
              "`execute`, `think`, `fetch`, `switch_mode`, `other`");
}

}  // namespace
}  // namespace corvane
