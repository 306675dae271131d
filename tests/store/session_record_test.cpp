/*
 * Checks three helpers around session records: deriving a fresh record from an existing one, the
 * short text for why something is not ready, and matching an account against a slash key. They are
 * called on values built in each test, and no store is opened.
 */
#include "store/session_record.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace corvane {
namespace {

TEST(SessionRecord, DerivedRecordKeepsTheSettingAndClearsTheCourse) {
    auto source = testing_support::make_session("s-1");
    source.title = "Fix it";
    source.model = Choice{"opus", "Opus", std::nullopt};
    source.asked_model = "opus";
    source.mode = Choice{"default", "Default", std::nullopt};
    source.agent = AgentId::Codex;
    // The fields that the derived record must reset get values here that differ from those
    // expected afterwards, so a reset that did not happen would show.
    source.state = SessionState::Working;
    source.pending.resize(1);
    source.cards.resize(2);
    source.stop_reason = StopReason{};
    source.last_message = "Done.";
    source.free = true;
    source.rewinds = 3;
    // The copy proves below that deriving leaves its source unchanged.
    auto const before = source;

    auto const derived = derive_session_record(source, "2026-12-17T10:00:00.000Z");
    EXPECT_EQ(source, before);
    EXPECT_EQ(derived.state, SessionState::Finished);
    EXPECT_EQ(derived.state_since, "2026-12-17T10:00:00.000Z");
    EXPECT_TRUE(derived.pending.empty());
    EXPECT_TRUE(derived.cards.empty());
    EXPECT_FALSE(derived.stop_reason);
    EXPECT_FALSE(derived.last_message);
    EXPECT_FALSE(derived.free);
    EXPECT_EQ(derived.rewinds, 0u);
    EXPECT_EQ(derived.id, source.id);
    EXPECT_EQ(derived.title, source.title);
    EXPECT_EQ(derived.model, source.model);
    EXPECT_EQ(derived.asked_model, source.asked_model);
    EXPECT_EQ(derived.mode, source.mode);
    EXPECT_EQ(derived.folder, source.folder);
    EXPECT_EQ(derived.agent, AgentId::Codex);
    EXPECT_EQ(derived.first_prompt, source.first_prompt);
    EXPECT_EQ(derived.started_at, source.started_at);
}

TEST(SessionRecord, NotReadyReason) {
    EXPECT_EQ(not_ready_reason(NotReady{NotReady::NoRunner{}}), "no-runner");
    EXPECT_EQ(not_ready_reason(NotReady{NotReady::Checking{}}), "checking");
}

TEST(SessionRecord, SlashKeys) {
    WindowAccount with_org{.id = "a", .email = "a@x", .organisation = Organisation{"o", "Org"}, .organisations = {}};
    // With an organisation, the key is either the bare id or exactly id, slash and organisation
    // id. Both `a/`, with nothing after the slash, and `a/o/x`, with too much, fail.
    for (std::string_view key : {"a", "a/o"}) EXPECT_TRUE(matches_slash_key(with_org, key)) << key;
    for (std::string_view key : {"a/p", "b/o", "a/", "a/o/x", "", "b"}) EXPECT_FALSE(matches_slash_key(with_org, key)) << key;
    WindowAccount without{.id = "a", .email = "a@x", .organisation = std::nullopt, .organisations = {}};
    // Without an organisation, whatever follows `a/` is accepted, even nothing. `ab/x` still
    // fails, because the part before the slash must be the whole id and not merely start with it.
    for (std::string_view key : {"a", "a/", "a/anything/at/all"}) EXPECT_TRUE(matches_slash_key(without, key)) << key;
    EXPECT_FALSE(matches_slash_key(without, "ab/x"));
}

}  // namespace
}  // namespace corvane
