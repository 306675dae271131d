/*
 * Checks which JSON text a session event goes out as: an entry event that carries appended text
 * becomes a short `entry-text` message, and the other events tried here go out in their full form.
 * `entry_event` builds the inputs with a fixed id, role and time, so the expected strings can be
 * written out whole. `has_appended_text` is checked beside each result, because it has to agree
 * with the form that `session_event_json` picks.
 */
#include "store/session_event_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

SessionEvent entry_event(std::string text, std::optional<SessionEvent::AppendedText> appended,
                         std::optional<std::string> subagent = std::nullopt) {
    TranscriptEntry::Message message;
    message.id = "m1";
    message.role = Role::Claude;
    message.text = std::move(text);
    message.at = "2026-12-17T09:00:00.000Z";
    SessionEvent::Entry entry;
    entry.session_id = "s1";
    entry.entry = TranscriptEntry{std::move(message)};
    entry.subagent_id = std::move(subagent);
    entry.appended = std::move(appended);
    return SessionEvent{std::move(entry)};
}

TEST(SessionEventJson, AnEntryThatOnlyGrewGoesOutShort) {
    struct Case {
        SessionEvent event;
        std::string text;
    };
    // "a😀" is three UTF-16 code units: the appended text starts at 3.
    std::vector<Case> const cases{
        {entry_event("a😀 there", {{" there", 3}}),
         R"({"type":"entry-text","sessionId":"s1","entryId":"m1","from":3,"text":" there"})"},
        {entry_event("x\"y\n", {{"\"y\n", 1}}, "sub-1"),
         R"({"type":"entry-text","sessionId":"s1","entryId":"m1","subagentId":"sub-1","from":1,"text":"\"y\n"})"},
        {entry_event("", {{"", 0}}), R"({"type":"entry-text","sessionId":"s1","entryId":"m1","from":0,"text":""})"},
    };
    // In the second case `x` is one code unit, so the text starts at 1, and the subagent id goes
    // between `entryId` and `from`. The third case shows that having an appended value decides the
    // form, not its length: even empty text goes out short.
    for (auto const& c : cases) {
        EXPECT_TRUE(has_appended_text(c.event));
        EXPECT_EQ(session_event_json(c.event), c.text);
    }
}

TEST(SessionEventJson, EveryOtherEventGoesOutWhole) {
    for (auto const& event : {entry_event("whole", std::nullopt), entry_event("whole", std::nullopt, "sub-1"),
                              SessionEvent{SessionEvent::Runner{}},
                              SessionEvent{SessionEvent::Removed{.session_id = "s1"}}}) {
        EXPECT_FALSE(has_appended_text(event));
        auto full = write_session_event(event);
        // The full form may be absent, so the test stops here rather than dereference nothing
        // below.
        ASSERT_TRUE(full.has_value());
        EXPECT_EQ(session_event_json(event), *full);
        EXPECT_EQ(full_session_event_json(event), *full);
    }
    EXPECT_EQ(session_event_json(SessionEvent{SessionEvent::Runner{}}), R"({"type":"runner"})");
}

TEST(SessionEventJson, TheFullFormNeverCarriesTheAppendedText) {
    auto grown = entry_event("a😀 there", {{" there", 3}});
    auto plain = entry_event("a😀 there", std::nullopt);
    EXPECT_EQ(full_session_event_json(grown), full_session_event_json(plain));
}

}  // namespace
}  // namespace corvane
