/*
 * Checks the supervisor's session queries and card commands from outside, against a fixture of
 * four sessions: three in project p1, one of them archived, and one in p2. Tests set up state by
 * writing through the supervisor's lock, then call its public methods and compare the answers.
 * They also read two side channels, the events handed to the host and the index writes queued for
 * the store, to see what a call announced or saved. Both are drained as they are read, so where a
 * test counts them, what was queued earlier has to be taken or discarded first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "../transcript/entry_builders.hpp"
#include "supervisor_test_support.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// The project is fixed to "p1", so a command naming "p2" with one of these card ids fails on the
// project alone.
SessionCard card(std::string id, bool holding, bool watching) {
    SessionCard c;
    c.project_id = "p1";
    c.card_id = std::move(id);
    c.holding = holding;
    c.watching = watching;
    return c;
}

// The sessions' dates and texts are chosen together: every session has an entry containing
// "parser", so a search that leaves one out did so because of its project or its archived flag,
// not its text.
class SessionViews : public ::testing::Test {
protected:
    SupervisorFixture f;
    SessionViews() {
        auto live = session_record("s1", "p1", "2026-01-02T00:00:00.000Z");
        live.cards = {card("c1", true, true), card("c2", true, false)};
        Subagent subagent;
        subagent.id = "sub-1";
        live.subagents = {subagent};
        f.add(live, {message("p-1", "Fix the Parser", Role::Person), message("m-1", "The parser is fixed")});
        f.add(session_record("s2", "p1", "2026-01-03T00:00:00.000Z"), {message("m-2", "parser again")});
        auto archived = session_record("s3", "p1", "2026-01-04T00:00:00.000Z");
        f.add(archived, {message("m-3", "parser archived")});
        f.add(session_record("s4", "p2", "2026-01-05T00:00:00.000Z"), {message("m-4", "parser elsewhere")});
        // The flag is written straight into the slot after the session was added. The temporary
        // lock lasts until the end of this statement.
        f.supervisor->lock()->sessions.at("s3").archived = true;
    }
    // Folds success into "ok" so that a failing ASSERT_EQ prints the supervisor's own message.
    std::string error_of(std::expected<void, CommandError> const& result) {
        return result ? std::string("ok") : result.error().message;
    }
};

// Every failure is "not-found" with its exact text, and nothing changes before it.
TEST_F(SessionViews, FailuresAnswerWithTheirTexts) {
    struct Case {
        char const* name;
        std::function<std::expected<void, CommandError>(Supervisor&)> call;
        std::string message;
    };
    // The queries return different value types. Discarding the value and keeping the error lets
    // them share one std::function signature with the commands.
    auto const drop = [](auto result) -> std::expected<void, CommandError> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    // Cases differ from a valid call in as little as possible: c2 is held but not watched, and c1
    // exists but under p1. An unknown subagent of a known session is reported under the subagent's
    // id, not the session's.
    std::vector<Case> const cases = {
        {"get, unknown", [&](Supervisor& s) { return drop(s.session_view("nope")); }, "No session nope on this PC"},
        {"transcript, unknown", [&](Supervisor& s) { return drop(s.session_transcript("nope")); },
         "No session nope on this PC"},
        {"subagent, unknown session", [&](Supervisor& s) { return drop(s.subagent_transcript("nope", "sub-1")); },
         "No session nope on this PC"},
        {"subagent, unknown subagent", [&](Supervisor& s) { return drop(s.subagent_transcript("s1", "sub-9")); },
         "No session sub-9 on this PC"},
        {"watch, archived", [](Supervisor& s) { return s.set_watch("s3", "p1", "c1", true); },
         "No session s3 on this PC"},
        {"watch, unknown card", [](Supervisor& s) { return s.set_watch("s1", "p1", "c9", true); },
         "c9 is not one of this session's cards."},
        {"watch, card of another project", [](Supervisor& s) { return s.set_watch("s1", "p2", "c1", true); },
         "c1 is not one of this session's cards."},
        {"seen, archived", [](Supervisor& s) { return s.watch_seen("s3", "p1", "c1", 3); }, "No session s3 on this PC"},
        {"seen, not watched", [](Supervisor& s) { return s.watch_seen("s1", "p1", "c2", 3); },
         "This session does not watch c2."},
        {"opened, unknown", [](Supervisor& s) { return s.mark_opened("nope"); }, "No session nope on this PC"},
        {"drop, unknown", [](Supervisor& s) { return s.drop_card("nope", std::nullopt, "c1"); },
         "No session nope on this PC"},
        {"drop, not held", [](Supervisor& s) { return s.drop_card("s1", std::nullopt, "c9"); },
         "This session does not hold c9."},
        {"drop, other project", [](Supervisor& s) { return s.drop_card("s1", std::string("p2"), "c1"); },
         "This session does not hold c1."},
    };
    auto const before = f.supervisor->session_view("s1");
    for (auto const& c : cases) {
        auto const result = c.call(*f.supervisor);
        // Has to stop the test, because reading error() from a result that holds a value is
        // undefined.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, ErrorCode::NotFound) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
    // Compares the whole view with the one taken before the loop, so a refused command that
    // altered a card of s1 first would show here.
    EXPECT_EQ(f.supervisor->session_view("s1"), before);
    EXPECT_TRUE(f.host.take_events().empty());
}

TEST_F(SessionViews, ListsAndFindsTheProjectsLiveSessions) {
    std::vector<std::string> listed;
    for (auto const& session : f.supervisor->list_sessions("p1")) listed.push_back(session.id);
    EXPECT_EQ(listed, (std::vector<std::string>{"s2", "s1"}));  // newest first; archived left out
    EXPECT_TRUE(f.supervisor->list_sessions("p9").empty());

    // A query of nothing but whitespace finds nothing, rather than matching every line.
    EXPECT_TRUE(f.supervisor->find_in_sessions("p1", " \t ").empty());
    auto const hits = f.supervisor->find_in_sessions("p1", "  PARSER ");
    std::vector<std::string> sessions;
    for (auto const& hit : hits) sessions.push_back(hit.session_id);
    // One hit per matching entry, so s1 appears twice, for "Fix the Parser" and "The parser is
    // fixed". The order is not that of list_sessions, which puts s2 first.
    EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s1", "s2"}));
    EXPECT_EQ(hits, f.supervisor->find_in_sessions("p1", "parser"));

    // An archived session still answers for itself.
    EXPECT_TRUE(f.supervisor->session_view("s3"));
    ASSERT_TRUE(f.supervisor->session_transcript("s3"));
    EXPECT_EQ(f.supervisor->session_transcript("s3")->size(), 1u);
    auto const sub = f.supervisor->subagent_transcript("s1", "sub-1");
    ASSERT_TRUE(sub);
    // A known subagent with no entries is an empty transcript, not an error.
    EXPECT_TRUE(sub->empty());
}

// Transcript answers and finds are made from the shared transcript outside the lock; they answer
// the live transcript after every kind of change: a long message streamed in chunks (whose text is
// shared as its pieces), an entry moved, an entry removed.
TEST_F(SessionViews, TranscriptsAndFindsAnswerTheLiveTranscriptAfterEveryChange) {
    // Returns a copy, since the deduced return type is not a reference; the lock is gone by the
    // time the caller compares it.
    auto const live_entries = [&] { return f.supervisor->lock()->sessions.at("s1").live.entries; };
    // The edit and session_changed happen under one lock, so no reader can get in between them.
    // The lock ends with the lambda, before the next query.
    auto const change = [&](std::function<void(LiveSession&)> const& apply) {
        auto state = f.supervisor->lock();
        auto& slot = state->sessions.at("s1");
        apply(slot.live);
        f.supervisor->session_changed(*state, slot);
    };
    // Every chunk carries the same message id, so the text streams into one message.
    auto const chunk = [](std::string text) {
        return nlohmann::json{{"sessionUpdate", "agent_message_chunk"},
                              {"messageId", "msg_long"},
                              {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    };
    EXPECT_EQ(*f.supervisor->session_transcript("s1"), live_entries());
    change([&](LiveSession& live) {
        // Each chunk is 4096 bytes, newline included, and the <= sends one more after the limit is
        // reached. With a limit of 8192, sent would be 0, 4096 and 8192, giving 12288 bytes, so
        // the text always ends up over the limit.
        for (std::size_t sent = 0; sent <= shared_text_bytes; sent += 4096)
            apply_session_update(live, chunk(std::string(4095, 'z') + "\n"), false);
    });
    EXPECT_EQ(*f.supervisor->session_transcript("s1"), live_entries());
    change([&](LiveSession& live) { apply_session_update(live, chunk("the needle is found"), false); });
    EXPECT_EQ(*f.supervisor->session_transcript("s1"), live_entries());
    auto const hits = f.supervisor->find_in_sessions("p1", "NEEDLE");
    ASSERT_EQ(hits.size(), 1u);
    // The previous chunk ended in a newline, so this text is a line of its own. The hit carries
    // that line alone, in its original case, not the whole long message.
    EXPECT_EQ(hits[0].line, "the needle is found");
    // The id is copied into its own string before the call, so it does not depend on the list
    // being reordered. The person's message leaves the front, which makes the removal below take
    // m-1 and leaves "Fix the Parser" to be found at the end.
    change([&](LiveSession& live) { move_entry_after(live, live.entries.front(), std::string(live.entries.back().id())); });
    EXPECT_EQ(*f.supervisor->session_transcript("s1"), live_entries());
    change([&](LiveSession& live) { (void)remove_main_entry(live, 0); });
    EXPECT_EQ(*f.supervisor->session_transcript("s1"), live_entries());
    EXPECT_EQ(f.supervisor->find_in_sessions("p1", "fix the parser").size(), 1u);
}

TEST_F(SessionViews, WatchingAndDroppingCardsChangeTheRecordOnce) {
    ASSERT_EQ(error_of(f.supervisor->watch_seen("s1", "p1", "c1", 7)), "ok");
    // Watching again with the same value keeps what was seen.
    ASSERT_EQ(error_of(f.supervisor->set_watch("s1", "p1", "c1", true)), "ok");
    EXPECT_EQ(f.supervisor->session_view("s1")->cards[0].watched_to, 7u);
    ASSERT_EQ(error_of(f.supervisor->set_watch("s1", "p1", "c1", false)), "ok");
    EXPECT_FALSE(f.supervisor->session_view("s1")->cards[0].watched_to);
    auto const events = f.host.take_events();
    // Three calls have succeeded by now, but only two changes are announced.
    EXPECT_EQ(std::ranges::count_if(events, [](SessionEvent const& e) {
                  return std::holds_alternative<SessionEvent::SessionChanged>(e);
              }),
              2);

    ASSERT_EQ(error_of(f.supervisor->drop_card("s1", std::nullopt, "c2")), "ok");
    // Copied out because the view is a temporary. The dropped card stays in the list at its index
    // with its flags off.
    auto const dropped = f.supervisor->session_view("s1")->cards[1];
    EXPECT_FALSE(dropped.holding);
    EXPECT_FALSE(dropped.watching);
    // A second drop is refused because the card, though still listed, is no longer held. The index
    // count below equals the four calls that answered "ok".
    EXPECT_EQ(error_of(f.supervisor->drop_card("s1", std::nullopt, "c2")), "This session does not hold c2.");
    // Each change queued the index.
    EXPECT_EQ(only<StoreWrite::Index>(drain(f.writes)).size(), 4u);
}

// Opening a session whose turn ended for review settles it as finished.
TEST_F(SessionViews, OpeningMovesAFinishedTurnOutOfReview) {
    {
        // The state comes from refresh_status, which turns an ended turn that still needs review
        // into Review. Draining the changes afterwards keeps this setup out of the single event
        // expected below, and the braces release the lock before mark_opened.
        auto state = f.supervisor->lock();
        auto& live = state->sessions.at("s1").live;
        live.session.stop_reason = StopReason::EndTurn;
        live.review_not_needed = false;
        refresh_status(live);
        ASSERT_EQ(live.session.state, SessionState::Review);
        (void)drain_session_changes(live);
    }
    ASSERT_EQ(error_of(f.supervisor->mark_opened("s1")), "ok");
    EXPECT_EQ(f.supervisor->session_view("s1")->state, SessionState::Finished);
    auto const events = f.host.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<SessionEvent::SessionChanged>(events[0]).session.state, SessionState::Finished);
    auto const indexes = only<StoreWrite::Index>(drain(f.writes));
    ASSERT_EQ(indexes.size(), 1u);
    // The index holds pointers to session records, hence the arrow here and the double dereference
    // below.
    auto const s1 = std::ranges::find_if(indexes[0].sessions, [](auto const& s) { return s->session.id == "s1"; });
    EXPECT_FALSE((*s1)->unseen);
}

// A notice holds while the session still waits in the same way, since the same time.
TEST_F(SessionViews, NoticeChecksHoldOnlyWhileTheSessionWaitsAsItDidWhenTheNoticeWasMade) {
    {
        auto state = f.supervisor->lock();
        state->workspaces.push_back(WorkspaceRecord{.project_id = "p1", .project_name = std::string("Shop")});
        Session& s1 = state->sessions.at("s1").live.session;
        // Two lines on purpose: the short name is expected to be the first one only.
        s1.title = "Parser fixes\nand more";
        s1.state = SessionState::Waiting;
        s1.state_since = "t1";
        // Side waits keep their own start time, so a side notice is matched against "t5" and a
        // main one against "t1".
        s1.side_waits = "t5";
    }
    auto const holds = [&](bool side, bool review, std::string const& since) {
        return f.supervisor->notice_still_holds("s1", side, review, since);
    };
    Supervisor::NoticeCheck const check{"Parser fixes", std::string("Shop")};
    EXPECT_EQ(holds(false, false, "t1"), check);
    // The time matches, but a review notice does not hold for a session that is Waiting.
    EXPECT_EQ(holds(false, true, "t1"), std::nullopt);
    EXPECT_EQ(holds(true, false, "t5"), check);
    EXPECT_EQ(holds(true, false, "t1"), std::nullopt);
    EXPECT_EQ(holds(true, true, "t5"), std::nullopt);
    auto const set = [&](SessionState state, std::string since) {
        auto locked = f.supervisor->lock();
        Session& s1 = locked->sessions.at("s1").live.session;
        s1.state = state;
        s1.state_since = std::move(since);
    };
    set(SessionState::Working, "t2");
    EXPECT_EQ(holds(false, false, "t1"), std::nullopt);
    set(SessionState::Waiting, "t3");
    // Waiting again is a new wait: the state matches the old notice, but "t1" is no longer when it
    // began.
    EXPECT_EQ(holds(false, false, "t1"), std::nullopt);
    EXPECT_EQ(holds(false, false, "t3"), check);
    set(SessionState::Review, "t4");
    EXPECT_EQ(holds(false, true, "t4"), check);
    EXPECT_EQ(f.supervisor->notice_still_holds("s3", false, false, "2026-01-04T00:00:00.000Z"), std::nullopt);
    // An unknown id answers nullopt like any outdated notice; there is no error to handle.
    EXPECT_EQ(f.supervisor->notice_still_holds("nobody", false, false, "t1"), std::nullopt);

    auto const facts = f.supervisor->notice_facts("s1");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->short_name, "Parser fixes");
    EXPECT_EQ(facts->project, "Shop");
    EXPECT_FALSE(facts->organisation);
    EXPECT_EQ(f.supervisor->notice_facts("s2")->project, "Shop");
    EXPECT_FALSE(f.supervisor->notice_facts("s3"));
    // No workspace was recorded for p2, so the facts exist but carry no project name. For the
    // archived s3 there are no facts at all.
    EXPECT_EQ(f.supervisor->notice_facts("s4")->project, std::nullopt);
}

}  // namespace
}  // namespace corvane
