// The side chats' registry over a supervisor with sessions: loading, refusals, what reaches the
// page, the session's marks, the run guard, the exit's release and the pending note. Every test
// ends with no state lock taken under the registry lock.

#include <gtest/gtest.h>

#include <thread>

#include "../supervisor/supervisor_test_support.hpp"
#include "side_chat/side_chat_registry.hpp"
#include "store/side_chat_files.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"

namespace corvane {
namespace {

using testing_support::make_message;
using testing_support::session_record;
using testing_support::SupervisorFixture;

// Installs the registry in the supervisor before adding s-1, the session the record helper works
// on. The destructor runs after each test body, so its check covers whatever the test did.
struct Registry : SupervisorFixture {
    std::shared_ptr<SideChats> side_chats = SideChats::create(*supervisor);
    Registry() {
        supervisor->install_side_chats(side_chats);
        add(session_record("s-1", "proj-1", "2026-12-17T08:00:00.000Z"));
    }
    ~Registry() { EXPECT_EQ(SideChats::lock_order_faults(), 0u); }
    // Runs the body on the record of s-1 and returns a copy of its result. with_record wraps that
    // result, so a body that only changes the record still returns 0. The expectation does not
    // stop the helper, so s-1 must be able to give a record.
    template <typename F>
    auto record(F&& body) {
        auto result = side_chats->with_record("s-1", std::forward<F>(body));
        EXPECT_TRUE(result.has_value());
        return *result;
    }
};

TEST(SideChatRegistry, LoadingRefusesWhatHasNoSideChatAndPublishesNothing) {
    Registry f;
    Session codex = session_record("s-codex", "proj-1", "2026-12-17T08:00:00.000Z");
    codex.agent = AgentId::Codex;
    f.add(codex);
    // No session has the id a/b. Both ways in must refuse it: load_side_chat with the error for a
    // missing session, with_record with no value.
    auto refused = f.side_chats->load_side_chat("a/b");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), missing_session("a/b"));
    EXPECT_FALSE(f.side_chats->with_record("a/b", [](SideChatRecord&) { return 0; }).has_value());
    auto no_side = f.side_chats->side_chat_agent("s-codex");
    ASSERT_FALSE(no_side.has_value());
    EXPECT_EQ(no_side.error().message, "Codex sessions have no side chat.");
    EXPECT_EQ(f.side_chats->side_chat_agent("s-1"), AgentId::ClaudeCode);

    (void)f.supervisor->store().write_side_transcript(
        "s-1", {make_message("p-1", Role::Person, "hi"), make_message("m-1", Role::Claude, "hello")});
    (void)f.host.take_events();
    // The events are taken just before, so one published by the load would show below. A
    // transcript was written but no state, yet the record has both entries and continues set.
    ASSERT_TRUE(f.side_chats->load_side_chat("s-1"));
    EXPECT_TRUE(f.host.take_events().empty());
    EXPECT_EQ(f.record([](SideChatRecord& r) { return r.state.entries.size(); }), 2u);
    EXPECT_TRUE(f.record([](SideChatRecord& r) { return r.continues; }));
}

TEST(SideChatRegistry, OnlyTheSideChatsOwnEntriesReachThePageAsTheSideChatSubagent) {
    Registry f;
    ASSERT_TRUE(f.side_chats->load_side_chat("s-1"));
    (void)f.host.take_events();
    // Both entries go into the same state. The one filed under agent-x is held back; the one
    // without a subagent is published under the id side-chat.
    f.record([&](SideChatRecord& r) {
        upsert_entry(r.state, std::nullopt, make_message("own", Role::Claude, "mine"));
        upsert_entry(r.state, std::string("agent-x"), make_message("sub", Role::Claude, "a subagent's"));
        f.side_chats->publish_side_chat_changes(r.state);
        return 0;
    });
    auto const events = f.host.take_events();
    ASSERT_EQ(events.size(), 1u);
    auto const& entry = std::get<SessionEvent::Entry>(events[0]);
    EXPECT_EQ(entry.subagent_id, "side-chat");
    EXPECT_EQ(entry.entry.id(), "own");
}

TEST(SideChatRegistry, TheSessionsMarksChangeOnlyWhenTheyMust) {
    Registry f;
    (void)f.host.take_events();
    // Traced: on (notice 1), on again (no change), off (no notice), on (notice 2). The clock moves
    // before the first and last step, where the mark is off. The handle from lock() is a temporary
    // that ends with the condition, so set_side_waits runs without it.
    for (bool const on : {true, true, false, true}) {
        if (on && !f.supervisor->lock()->sessions.at("s-1").live.session.side_waits) f.clock.advance(std::chrono::seconds(5));
        f.side_chats->set_side_waits("s-1", on);
    }
    std::size_t notices = 0;
    for (auto const& event : f.host.take_events())
        if (auto const* notice = std::get_if<SessionEvent::Notice>(&event); notice && notice->side) ++notices;
    EXPECT_EQ(notices, 2u);
    // Setting SideChat twice leaves one mark, in its first place ahead of ShowMe.
    f.side_chats->set_session_marker("s-1", BesideKind::SideChat, true);
    f.side_chats->set_session_marker("s-1", BesideKind::ShowMe, true);
    f.side_chats->set_session_marker("s-1", BesideKind::SideChat, true);
    EXPECT_EQ(f.supervisor->lock()->sessions.at("s-1").live.session.beside,
              (std::vector<BesideKind>{BesideKind::SideChat, BesideKind::ShowMe}));
    f.side_chats->set_session_marker("s-1", BesideKind::SideChat, false);
    EXPECT_EQ(f.supervisor->lock()->sessions.at("s-1").live.session.beside, std::vector<BesideKind>{BesideKind::ShowMe});
    f.side_chats->set_side_peer("s-1", "n");
    EXPECT_EQ(f.supervisor->lock()->sessions.at("s-1").live.peer_link->name, "n");
    f.side_chats->set_side_peer("s-1", std::nullopt);
    EXPECT_FALSE(f.supervisor->lock()->sessions.at("s-1").live.peer_link.has_value());
}

TEST(SideChatRegistry, ReleasingWakesTheThreadAndTheRunGuardLeavesANewerRunAlone) {
    Registry f;
    ASSERT_TRUE(f.side_chats->load_side_chat("s-1"));
    auto inbox = make_side_chat_inbox();
    RunToken const token = f.record([&](SideChatRecord& r) {
        r.sender = inbox.sender;
        r.side_chat.working = true;
        return r.run_token;
    });
    std::atomic<bool> ended{false};
    std::atomic<bool> wrote{false};
    std::thread thread([&] {
        // As the side chat's thread: it waits on its channel and ends once its token is set.
        while (!token->load()) {
            if (std::holds_alternative<side_chat_wait::Closed>(wait_side_chat_event(inbox, std::chrono::seconds(60))))
                break;
        }
        // Coming here with the token unset would mean the channel closed first, and the thread
        // could still write. The release therefore has to set the token before it closes the
        // channel.
        if (!token->load()) wrote = true;
        ended = true;
    });
    // The record has a sender but no runner, so nothing is handed back. The thread waits up to 60
    // seconds at a time; a release that did not wake it would hold up the join.
    auto const runners = f.side_chats->release_all();
    thread.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(runners.empty());

    // The old run's guard finds a newer token and changes nothing.
    f.side_chats->release_side_chat_run("s-1", token, BesideKind::SideChat);
    // Releasing put a new token in the record, so the old one no longer matches and working stays
    // true. With the record's present token the same call clears it.
    EXPECT_TRUE(f.record([](SideChatRecord& r) { return r.side_chat.working; }));
    RunToken const fresh = f.record([](SideChatRecord& r) { return r.run_token; });
    f.side_chats->release_side_chat_run("s-1", fresh, BesideKind::SideChat);
    EXPECT_FALSE(f.record([](SideChatRecord& r) { return r.side_chat.working; }));
}

// Releasing drops the side chat's asks; the one on screen is closed, since nobody is left to answer it.
TEST(SideChatRegistry, ReleasingClosesTheAskOnScreenOnlyWhenOneWas) {
    // A Registry per round starts the host's count of closed asks afresh. r-1 is pending in both
    // rounds; listing it in asks_on_screen as well turns the count from 0 to 1.
    for (bool const on_screen : {false, true}) {
        SCOPED_TRACE(on_screen ? "an ask on screen" : "asks pending, none on screen");
        Registry f;
        ASSERT_TRUE(f.side_chats->load_side_chat("s-1"));
        f.record([&](SideChatRecord& r) {
            PendingRequest::Question question;
            question.request_id = "r-1";
            r.state.session.pending = {question};
            if (on_screen) r.asks_on_screen.insert("r-1");
            return 0;
        });
        (void)f.side_chats->release_all();
        EXPECT_EQ(f.host.closed_asks(), on_screen ? 1u : 0u);
        EXPECT_TRUE(f.record([](SideChatRecord& r) { return r.state.session.pending.empty(); }));
    }
}

TEST(SideChatRegistry, TwoLoadsAtOnceKeepOneRecord) {
    Registry f;
    std::vector<std::thread> threads;
    std::atomic<int> loaded{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (f.side_chats->load_side_chat("s-1")) ++loaded;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(loaded, 4);
    // The addresses are compared, not followed: a later load that put a second record in place of
    // the first would show here.
    auto const first = f.record([](SideChatRecord& r) { return &r; });
    ASSERT_TRUE(f.side_chats->load_side_chat("s-1"));
    EXPECT_EQ(f.record([](SideChatRecord& r) { return &r; }), first);
}

TEST(SideChatRegistry, ATakenNoteComesBackOnlyWhenNoNewerOneArrived) {
    Registry f;
    SideChat side;
    side.name = "n";
    side.session = "the session";
    side.note = "look at this";
    side.continues = true;  // as a Claude Code side chat stores it
    f.supervisor->store().write_side_chat_state("s-1", side);
    auto const state_file = f.supervisor->store().root() / "side-chat" / "s-1" / "state.json";
    std::string const before = testing_support::read_file(state_file);

    auto note = f.side_chats->take_note("s-1");
    EXPECT_EQ(note, "look at this");
    EXPECT_TRUE(f.supervisor->store().read_side_chat_state("s-1")->told);
    EXPECT_EQ(f.side_chats->take_note("s-1"), std::nullopt);
    f.side_chats->put_note_back("s-1", *note);
    // The whole file is compared, so putting the note back has to undo told and leave the other
    // fields as they were written.
    EXPECT_EQ(testing_support::read_file(state_file), before);

    (void)f.side_chats->take_note("s-1");
    // The newer note arrives between the take and the return, so the returned one must give way.
    f.record([](SideChatRecord& r) {
        r.side_chat.note = "newer";
        return 0;
    });
    f.side_chats->put_note_back("s-1", "look at this");
    EXPECT_EQ(f.record([](SideChatRecord& r) { return r.side_chat.note; }), "newer");
}

}  // namespace
}  // namespace corvane
