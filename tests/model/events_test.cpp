/*
 * Compares the JSON text of session events and notice records with exact literals, so key order,
 * left-out keys and nulls all count. Events go through their own writer, and the records are
 * written directly. A failed write is turned into text, so it shows up as an ordinary mismatch.
 * Nothing is read back here; the tests describe the output alone.
 */
#include "model/events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "record_cases.hpp"

namespace corvane {
namespace {

using test::text_of;

// A write that fails gives its message in place of the JSON, so the comparison fails and prints
// the cause, and no empty result is dereferenced.
std::string event_text(SessionEvent const& event) {
    auto text = write_session_event(event);
    return text ? *text : "write failed: " + text.error().message;
}

// A fixed small entry for the event tests; its unset optional leaves no key in the text they
// expect.
TranscriptEntry notice_entry() {
    return TranscriptEntry{entry::Notice{"n-1", "Compacted", std::nullopt, "2026-12-17T10:00:00.000Z"}};
}

// Optional parts of an event follow the left-out rule: the subagent id appears when set, and side
// when true. The hint of a slash command is different and is written as null, so the two rules
// cannot be merged.
TEST(SessionEventWrite, EveryTypeWithTheTagFirst) {
    EXPECT_EQ(event_text(SessionEvent::Runner{}), R"({"type":"runner"})");
    EXPECT_EQ(event_text(SessionEvent::Removed{"s1"}), R"({"type":"removed","sessionId":"s1"})");
    EXPECT_EQ(event_text(SessionEvent::Notice{"s1", "p1", NoticeKind::Done, "2026-12-17T10:00:00.000Z", false}),
              R"({"type":"notice","sessionId":"s1","projectId":"p1","kind":"done","at":"2026-12-17T10:00:00.000Z"})");
    EXPECT_EQ(event_text(SessionEvent::Notice{"s1", "p1", NoticeKind::Ask, "t", true}),
              R"({"type":"notice","sessionId":"s1","projectId":"p1","kind":"ask","at":"t","side":true})");
    EXPECT_EQ(event_text(SessionEvent::Limits{}), R"({"type":"limits","limits":{"windows":[]}})");
    EXPECT_EQ(event_text(SessionEvent::EntryRemoved{"s1", "e-1", std::nullopt}),
              R"({"type":"entry-removed","sessionId":"s1","entryId":"e-1"})");
    EXPECT_EQ(event_text(SessionEvent::EntryRemoved{"s1", "e-1", "sub-1"}),
              R"({"type":"entry-removed","sessionId":"s1","entryId":"e-1","subagentId":"sub-1"})");
    EXPECT_EQ(event_text(SessionEvent::Commands{"s1", {SlashCommand{"review", "Review the branch", std::nullopt}}}),
              R"({"type":"commands","sessionId":"s1","commands":[{"name":"review","description":"Review the branch",)"
              R"("hint":null}]})");
}

// Unset neighbours and subagent leave no key, and set ones follow the entry in a fixed order.
TEST(SessionEventWrite, EntryInTheTextFormWithNeighboursOnlyWhenSet) {
    EXPECT_EQ(event_text(SessionEvent::Entry{"s1", notice_entry(), std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
              R"({"type":"entry","sessionId":"s1","entry":{"kind":"notice","id":"n-1","title":"Compacted",)"
              R"("at":"2026-12-17T10:00:00.000Z"}})");
    // The appended text is set here, yet the expected text has no key for it: this form carries
    // the whole entry and the appended part does not show.
    EXPECT_EQ(event_text(SessionEvent::Entry{"s1", notice_entry(), "sub-1", "e-0", "e-2", session_event::AppendedText{"more", 4}}),
              R"({"type":"entry","sessionId":"s1","entry":{"kind":"notice","id":"n-1","title":"Compacted",)"
              R"("at":"2026-12-17T10:00:00.000Z"},"subagentId":"sub-1","before":"e-0","after":"e-2"})");
}

TEST(SessionEventWrite, SessionAndSideCarryTheirWholeRecords) {
    Session session;
    session.id = "s1";
    session.project_id = "p1";
    // The expected session is produced by the same writer, so this checks how the record is
    // wrapped and not its own keys; the side chat below is spelled out in full.
    auto const session_text = text_of(session);
    EXPECT_EQ(event_text(SessionEvent::SessionChanged{session}), R"({"type":"session","session":)" + session_text + "}");

    // Only the name and session are set, so the expected text also fixes the defaults:
    // refusesCommands is true without being set, and an empty pending list leaves no key.
    SideChat side;
    side.name = "side-1";
    side.session = "s1";
    EXPECT_EQ(event_text(SessionEvent::Side{"s1", side}),
              R"({"type":"side","sessionId":"s1","side":{"name":"side-1","session":"s1","forkedAt":null,)"
              R"("conversation":null,"firstPrompt":null,"opened":false,"told":false,"note":null,"opening":null,)"
              R"("working":false,"stopReason":null,"refusesCommands":true,"continues":false}})");
}

// In a notice, side is written when true, while an unknown project or organisation stays as null.
TEST(NoticeRecords, Written) {
    EXPECT_EQ(text_of(SessionNotice{"s1", false, NoticeKind::Failed, "t", "Fix the build", "p1", std::nullopt,
                                    std::nullopt}),
              R"({"sessionId":"s1","kind":"failed","at":"t","session":"Fix the build","projectId":"p1",)"
              R"("project":null,"organisation":null})");
    EXPECT_EQ(text_of(SessionNotice{"s1", true, NoticeKind::Ask, "t", "Fix", "p1", "Corvane",
                                    Organisation{"o1", "Acme"}}),
              R"({"sessionId":"s1","side":true,"kind":"ask","at":"t","session":"Fix","projectId":"p1",)"
              R"("project":"Corvane","organisation":{"id":"o1","name":"Acme"}})");
    // The organisation is a plain id here, not the object with id and name that a session notice
    // carries.
    EXPECT_EQ(text_of(UnseenAskProject{"p1", std::nullopt}), R"({"projectId":"p1","organisation":null})");
    EXPECT_EQ(text_of(std::vector{UnseenAskProject{"p1", "o1"}}), R"([{"projectId":"p1","organisation":"o1"}])");
}

}  // namespace
}  // namespace corvane
