/*
 * Checks the operations that change an in-memory LiveSession, together with the events they queue
 * and the status they derive. A test usually puts entries or flags straight into a Fixture, calls
 * an operation and reads back the order of entries, the events or the state. Table tests build a
 * fresh Fixture for every case, because the operations leave events, marks and cursor positions
 * behind. Entry changes gather in `events` and notices in `late_events`, and drain_session_changes
 * turns them into one ordered list. The first rebuild test starts from a stored record and entries
 * instead, and looks at how half-finished work is repaired.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "entry_builders.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"
#include "transcript/live_session.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/status.hpp"

namespace corvane {
namespace {

using testing_support::message;

using namespace std::chrono_literals;

// Title and time are fixed, so two tools made here differ only in their id.
entry::Tool tool(std::string id) {
    entry::Tool t;
    t.id = std::move(id);
    t.title = "Read";
    t.at = "2026-01-01T00:00:00.000Z";
    return t;
}

// A template, so that the main list, a keyed transcript and the result of entries_from can all be
// compared by id, whatever their list types are.
template <class List>
std::vector<std::string> ids_of(List const& entries) {
    std::vector<std::string> ids;
    for (auto const& e : entries) ids.push_back(e.id());
    return ids;
}

// `live` points at the clock in the same object, so a Fixture must not be copied or moved: the
// pointer would still name the old clock. The clock is declared first and so outlives the session.
struct Fixture {
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    LiveSession live;
    Fixture() {
        live.clock = &clock;
        live.session.id = "s1";
        live.session.project_id = "p1";
        // Starting from Finished makes a change to Review, Waiting or Working a real transition
        // for refresh_status.
        live.session.state = SessionState::Finished;
    }
    // Sets the list without queuing an event, so the events counted later come only from the
    // operation under test.
    void seed(std::vector<TranscriptEntry> entries) { live.entries = std::move(entries); }
    // Needs at least one queued event, and the last one must be an entry event; std::get throws
    // for another kind.
    SessionEvent::Entry const& last_entry_event() const { return std::get<SessionEvent::Entry>(live.events.back()); }
};

// The one write path of every builder: where a new or changed entry lands, and what its event says.
TEST(UpsertEntry, PlacesEntriesAndDescribesTheChange) {
    // The fields up to `upserted` are the starting point and the call; the ones after it are what
    // must come out.
    struct Case {
        char const* name;
        std::vector<TranscriptEntry> before;
        std::optional<std::size_t> cursor;
        bool replaying;
        TranscriptEntry upserted;
        std::vector<std::string> after;
        // The id that the event says the entry stands in front of. It is empty for a replacement,
        // for an entry at the end and for a prompt put first.
        std::optional<std::string> event_before;
        // The added text and the place where it starts, counted in UTF-16 units. In the first case
        // "a" and "é" take one unit each and the emoji two, which gives 4; UTF-8 bytes would give
        // 7 and code points 3.
        std::optional<SessionEvent::AppendedText> delta;
        // Only a replayed insertion moves the cursor. With cursor 2, "n" lands at index 2 and the
        // cursor becomes 3, so the next replayed entry would follow "n" instead of going in front
        // of it.
        std::optional<std::size_t> cursor_after;
    };
    // A delta is expected only if the new text begins with the old one and no other field differs.
    // "hello" to "hell" fails the first condition, so the whole entry has to replace the old one.
    std::vector<Case> const cases = {
        {"a grown message replaces itself with only the new text",
         {message("a", "x"), message("b", "aé😀")}, std::nullopt, false, message("b", "aé😀 more"),
         {"a", "b"}, std::nullopt, SessionEvent::AppendedText{" more", 4}, std::nullopt},
        {"a shrunk message is a full replacement",
         {message("a", "hello")}, std::nullopt, false, message("a", "hell"), {"a"}, std::nullopt, std::nullopt,
         std::nullopt},
        {"another field changed: no delta",
         {message("a", "hi")}, std::nullopt, false,
         [] {
             // "hi" to "hi there" alone would give a delta. The changed `queued` flag rules it
             // out, since appended text could not carry that change.
             auto m = message("a", "hi there");
             m.queued = true;
             return m;
         }(),
         {"a"}, std::nullopt, std::nullopt, std::nullopt},
        {"a new prompt goes first, without before",
         {message("a", "x"), tool("t")}, std::nullopt, false, entry::Prompt{"p", "do it", "t0"}, {"p", "a", "t"},
         std::nullopt, std::nullopt, std::nullopt},
        {"during a replay a new entry goes to the cursor",
         {message("a", ""), message("b", ""), message("c", ""), message("d", ""), message("e", "")}, 2, true,
         message("n", "replayed"), {"a", "b", "n", "c", "d", "e"}, "c", std::nullopt, 3},
        {"a replay at the end of the list has nothing to stand before",
         {message("a", "")}, 1, true, message("n", ""), {"a", "n"}, std::nullopt, std::nullopt, 2},
        {"with the cursor set but no replayed update, entries are appended",
         {message("a", "")}, 0, false, message("n", ""), {"a", "n"}, std::nullopt, std::nullopt, 0},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.seed(c.before);
        f.live.insert_cursor = c.cursor;
        f.live.replaying = c.replaying;
        // No key means the main transcript, which is why the event must come without a subagent id
        // below.
        upsert_entry(f.live, std::nullopt, c.upserted);
        EXPECT_EQ(ids_of(f.live.entries), c.after) << c.name;
        // Stops the test before last_entry_event reads from a list that might be empty.
        ASSERT_EQ(f.live.events.size(), 1u) << c.name;
        auto const& event = f.last_entry_event();
        EXPECT_EQ(event.session_id, "s1") << c.name;
        EXPECT_EQ(event.entry, c.upserted) << c.name;
        EXPECT_EQ(event.before, c.event_before) << c.name;
        EXPECT_EQ(event.appended, c.delta) << c.name;
        EXPECT_FALSE(event.subagent_id) << c.name;
        EXPECT_EQ(f.live.insert_cursor, c.cursor_after) << c.name;
    }
}

// New entries are told apart without a scan; the count of ids must follow every change of the
// list, also one made behind the operations' back.
TEST(UpsertEntry, KeepsOneEntryPerIdWhateverChangedTheList) {
    Fixture f;
    f.seed({message("a", ""), message("b", "")});
    upsert_entry(f.live, std::nullopt, message("c", ""));
    f.live.entries.push_back(message("d", ""));  // a longer list is counted again
    // "d" was added by hand, so this must find it and replace it; a stale count would append a
    // second "d".
    upsert_entry(f.live, std::nullopt, message("d", "x"));
    f.live.entries[0] = message("z", "");  // rewritten in place: told explicitly
    // Putting "z" in place of "a" leaves the length at four, so a check of the length cannot
    // notice it. Without this call the next upsert could take "z" for a new entry.
    reindex_main_entries(f.live);
    upsert_entry(f.live, std::nullopt, message("z", "y"));
    (void)remove_main_entry(f.live, 1);
    // Index 1 held "b", so its id must have left the count with it. The entry is therefore new
    // again and goes to the end, which gives z, c, d, b.
    upsert_entry(f.live, std::nullopt, message("b", "back"));
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"z", "c", "d", "b"}));
}

TEST(UpsertEntry, AKeyedTranscriptIsMadeOnFirstUse) {
    Fixture f;
    upsert_entry(f.live, std::string("sub-1"), message("a", "x"));
    ASSERT_TRUE(f.live.keyed_transcripts.contains("sub-1"));
    EXPECT_EQ(ids_of(f.live.keyed_transcripts["sub-1"]), std::vector<std::string>{"a"});
    // An entry with a key must not reach the main list as well; the event's subagent id tells
    // which transcript it belongs to.
    EXPECT_TRUE(f.live.entries.empty());
    EXPECT_EQ(f.last_entry_event().subagent_id, "sub-1");
}

// A long keyed transcript takes entries at its end and a prompt at its front without moving the
// entries it holds (a plain list moved all of them once past its room), and an entry replaced in
// it, or in a list given whole, is found by its id.
TEST(UpsertEntry, ALongKeyedTranscriptKeepsItsEntriesInPlace) {
    Fixture f;
    std::string const key = "sub-1";
    for (int i = 0; i < 1100; ++i) upsert_entry(f.live, key, message("k-" + std::to_string(i), "x"));
    // Addresses are taken halfway, at 1100 entries, so that the next 1100 appends and the prompt
    // at the front would expose any move of the stored entries.
    auto const* first = &f.live.keyed_transcripts[key][0];
    auto const* middle = &f.live.keyed_transcripts[key][600];
    for (int i = 1100; i < 2200; ++i) upsert_entry(f.live, key, message("k-" + std::to_string(i), "x"));
    upsert_entry(f.live, key, entry::Prompt{"prompt-sub-1", "look", "2026-01-01T00:00:00.000Z"});
    upsert_entry(f.live, key, message("k-600", "changed"));
    auto const& list = f.live.keyed_transcripts[key];
    // 2200 messages and one prompt. The prompt takes index 0 and shifts the others by one, so the
    // entry seen at 0 is now at 1, the one at 600 is at 601, and "k-2199" is at 2200.
    ASSERT_EQ(list.size(), 2201u);
    EXPECT_EQ(&list[1], first);
    // "k-600" was also replaced in between, so an equal address shows that a replacement reuses
    // the stored place.
    EXPECT_EQ(&list[601], middle);
    EXPECT_EQ(list[0].id(), "prompt-sub-1");
    EXPECT_EQ(std::get<entry::Message>(list[601]).text, "changed");
    EXPECT_EQ(list[2200].id(), "k-2199");

    // Given whole (as a restore gives it), with other ids at the same places and one more.
    std::vector<TranscriptEntry> whole;
    // 2202 entries are one more than the list held before, and no id is shared with it, so any
    // position remembered from the old list would be wrong.
    for (int i = 0; i < 2202; ++i) whole.push_back(message("r-" + std::to_string(i), "restored"));
    f.live.keyed_transcripts = KeyedTranscripts{{key, whole}};
    // "r-1000" has to be found at index 1000, where the old list held "k-999".
    upsert_entry(f.live, key, message("r-1000", "found"));
    // "k-5" existed only in the list that was replaced, so it counts as new and is appended at
    // index 2202, making 2203 entries.
    upsert_entry(f.live, key, message("k-5", "new again"));
    auto const& restored = f.live.keyed_transcripts[key];
    ASSERT_EQ(restored.size(), 2203u);
    EXPECT_EQ(std::get<entry::Message>(restored[1000]).text, "found");
    EXPECT_EQ(restored[2202].id(), "k-5");
    // A copy of the whole map must hold the same number of entries.
    EXPECT_EQ(KeyedTranscripts(f.live.keyed_transcripts).at(key).size(), 2203u);
}

TEST(UpsertEntry, TakenPromptsMoveBehindNewAgentOutput) {
    Fixture f;
    f.seed({message("p-1", "steer", Role::Person), message("m-1", "answer")});
    // The mark pairs the prompt's id with true, meaning taken. The next agent output then settles
    // where the prompt belongs.
    f.live.prompt_marks = {{"p-1", true}};
    upsert_entry(f.live, std::nullopt, tool("t-1"));
    // The steer went behind the agent's last output, and the tool call after it.
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"m-1", "p-1", "t-1"}));
    // One event removes "p-1" from its old place, one puts it back after "m-1", and one adds the
    // tool call. A receiver applying them in this order ends with the same list.
    ASSERT_EQ(f.live.events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::EntryRemoved>(f.live.events[0]));
    EXPECT_EQ(std::get<SessionEvent::Entry>(f.live.events[1]).after, "m-1");
    // The mark is used up by the move; if it stayed, later output could move the prompt again.
    EXPECT_TRUE(f.live.prompt_marks.empty());
}

TEST(UpsertEntry, ATakenPromptAlreadyLastIsReplacedInPlace) {
    Fixture f;
    auto steer = message("p-1", "steer", Role::Person);
    steer.unread = true;
    f.seed({message("m-1", "answer"), steer});
    // "p-1" already stands behind the agent's last message, so taking it changes only its unread
    // flag and not its place.
    f.live.prompt_marks = {{"p-1", true}};
    upsert_entry(f.live, std::nullopt, tool("t-1"));
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"m-1", "p-1", "t-1"}));
    // With the place unchanged there is nothing to take out, so a removal event would only make
    // the entry vanish and return.
    for (auto const& event : f.live.events) EXPECT_FALSE(std::holds_alternative<SessionEvent::EntryRemoved>(event));
    EXPECT_FALSE(std::get<entry::Message>(f.live.entries[1]).unread);
}

// The insert cursor must keep naming the same place whatever is moved, inserted or removed
// before it; an index past the end is undefined behaviour in C++.
TEST(UpsertEntry, TheCursorFollowsMovesInsertsAndRemovals) {
    Fixture f;
    f.seed({message("a", ""), message("b", ""), message("c", ""), message("d", "")});
    f.live.insert_cursor = 2;  // before "c"
    move_entry_after(f.live, message("a", ""), "c");
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"b", "c", "a", "d"}));
    // "a" stood before the cursor, so taking it out lowers 2 to 1. It is put back behind "c", past
    // the cursor, which adds nothing, and index 1 still names "c".
    EXPECT_EQ(f.live.insert_cursor, 1u);
    // Moved in exactly at the cursor: the cursor stays, so the entry counts as after it.
    move_entry_after(f.live, message("d", ""), "b");
    EXPECT_EQ(ids_of(f.live.entries), (std::vector<std::string>{"b", "d", "c", "a"}));
    EXPECT_EQ(f.live.insert_cursor, 1u);
    insert_entry_before(f.live, entry::Restarted{"rs-1", "t"}, std::string("b"));
    // The new entry goes in at index 0, in front of the cursor, so the cursor rises from 1 to 2
    // and still names "d".
    EXPECT_EQ(f.live.insert_cursor, 2u);
    EXPECT_EQ(std::get<SessionEvent::Entry>(f.live.events.back()).before, "b");
    (void)remove_main_entry(f.live, 0);
    // Removing that entry again takes the cursor back to 1.
    EXPECT_EQ(f.live.insert_cursor, 1u);
    // entries_from starts at the cursor, so "b" at index 0 is left out.
    EXPECT_EQ(ids_of(entries_from(f.live)), (std::vector<std::string>{"d", "c", "a"}));
    (void)remove_main_entry(f.live, 2);
    // Index 2 held "c", behind the cursor, so the cursor does not move.
    EXPECT_EQ(f.live.insert_cursor, 1u);
    EXPECT_LE(*f.live.insert_cursor, f.live.entries.size());
}

TEST(MarkTurnMessage, LinksToTheAgentMessageItAnswers) {
    struct Case {
        char const* name;
        std::vector<TranscriptEntry> entries;
        // Empty when no link may be made. A link needs an agent message carrying the agent's own
        // id, here "msg_1", as the nearest earlier entry apart from errors, and no settled entry
        // behind the new message.
        std::optional<std::string> follows;
    };
    auto const prompt = message("p-2", "next", Role::Person);
    std::vector<Case> const cases = {
        {"an agent message with its own id", {message("msg_1", "done"), prompt}, "msg_1"},
        {"the person's own earlier message", {message("p-1", "first", Role::Person), prompt}, std::nullopt},
        {"an agent message without an agent id", {message("m-1", "done"), prompt}, std::nullopt},
        {"settled entries follow the new message", {message("msg_1", "done"), prompt, tool("t")}, std::nullopt},
        {"errors in between do not count", {message("msg_1", "done"), entry::Error{"e-1", "x", "t", {}, false}, prompt},
         "msg_1"},
    };
    for (auto const& c : cases) {
        Fixture f;
        f.seed(c.entries);
        mark_turn_message(f.live, {"p-2"});
        // The turn's message is recorded in every case, also where no link is made.
        EXPECT_EQ(f.live.turn_message_id, "p-2") << c.name;
        // The result is dereferenced without a check, so every case must contain "p-2".
        auto const& stored = std::get<entry::Message>(*std::ranges::find_if(
            f.live.entries, [](TranscriptEntry const& e) { return e.id() == "p-2"; }));
        EXPECT_EQ(stored.follows, c.follows) << c.name;
    }
}

TEST(QueuedMessages, AreMarkedAndSentThroughUpsert) {
    Fixture f;
    auto m = message("p-1", "x", Role::Person);
    // Both flags and the mark below belong to a message already handed over. Queuing has to clear
    // all three, or the message would look queued and delivered at once.
    m.unread = true;
    m.joined = true;
    f.seed({m});
    f.live.prompt_marks = {{"p-1", false}};
    mark_message_queued(f.live, "p-1");
    auto const& queued = std::get<entry::Message>(f.live.entries[0]);
    EXPECT_TRUE(queued.queued);
    EXPECT_FALSE(queued.unread);
    EXPECT_FALSE(queued.joined);
    EXPECT_TRUE(f.live.prompt_marks.empty());
    // An id that is not in the list is passed over without an event.
    mark_messages_sent(f.live, {"p-1", "unknown"});
    EXPECT_FALSE(std::get<entry::Message>(f.live.entries[0]).queued);
    // One event for queuing and one for sending; the unknown id adds none.
    EXPECT_EQ(f.live.events.size(), 2u);
}

// --- Status ------------------------------------------------------------------------------

Subagent subagent(std::string id, SubagentState state, bool background) {
    Subagent s;
    s.id = std::move(id);
    s.state = state;
    s.background = background;
    return s;
}

TEST(RefreshStatus, DerivesTheStateAndQueuesNotices) {
    struct Case {
        char const* name;
        // Runs on a fresh session, so a case states only what differs from an idle, finished one.
        std::function<void(LiveSession&)> setup;
        SessionState state;
        std::optional<NoticeKind> notice;
    };
    std::vector<Case> const cases = {
        {"a pending ask waits, whatever runs",
         [](LiveSession& l) {
             // A turn is in flight as well, to show that a pending request takes precedence over
             // running work.
             l.turns_in_flight = 1;
             l.session.pending.push_back(PendingRequest::Question{});
         },
         SessionState::Waiting, NoticeKind::Ask},
        {"max_tokens with a background subagent running is settled",
         [](LiveSession& l) {
             // The background subagent is still running, yet the ended turn decides: the session
             // goes to Review and does not stay in Working.
             l.session.stop_reason = StopReason::MaxTokens;
             l.session.subagents.push_back(subagent("a", SubagentState::Running, true));
         },
         SessionState::Review, NoticeKind::Done},
        {"a turn in flight works, without a notice",
         [](LiveSession& l) { l.turns_in_flight = 1; }, SessionState::Working, std::nullopt},
        {"a failed ending asks for review as failed",
         [](LiveSession& l) { l.session.stop_reason = StopReason::Failed; }, SessionState::Review,
         NoticeKind::Failed},
        {"an ending that needs no review finishes",
         [](LiveSession& l) {
             // EndTurn alone leads to Review, as the drain test further down shows. The flag below
             // turns the same ending into Finished, which needs no notice.
             l.session.stop_reason = StopReason::EndTurn;
             l.review_not_needed = true;
         },
         SessionState::Finished, std::nullopt},
    };
    for (auto const& c : cases) {
        Fixture f;
        c.setup(f.live);
        refresh_status(f.live);
        EXPECT_EQ(f.live.session.state, c.state) << c.name;
        if (c.notice) {
            // Notices wait in `late_events` and not in `events`, which lets a drain deliver them
            // after the session record they refer to.
            ASSERT_EQ(f.live.late_events.size(), 1u) << c.name;
            auto const& notice = std::get<SessionEvent::Notice>(f.live.late_events[0]);
            EXPECT_EQ(notice.kind, *c.notice) << c.name;
            // The notice carries the moment at which the state changed, so the two can be matched.
            EXPECT_EQ(notice.at, f.live.session.state_since) << c.name;
            EXPECT_EQ(notice.project_id, "p1") << c.name;
        } else {
            EXPECT_TRUE(f.live.late_events.empty()) << c.name;
        }
    }
}

TEST(RefreshStatus, FinishedSubagentsAreGoneAndTheInterruptFollowsTheTurn) {
    Fixture f;
    // The subagent is done but not yet marked as gone; refresh_status has to set that itself.
    f.live.session.subagents = {subagent("a", SubagentState::Done, false)};
    f.live.turns_in_flight = 1;
    refresh_status(f.live);
    EXPECT_TRUE(f.live.session.subagents[0].gone);
    EXPECT_EQ(f.live.session.interrupt, InterruptScope::Turn);
    EXPECT_TRUE(f.live.session.answering);
    // The turn is still in flight, but a session that is standing down offers nothing to
    // interrupt, so the scope set a moment ago must be cleared.
    f.live.session.standing_down = true;
    refresh_status(f.live);
    EXPECT_EQ(f.live.session.interrupt, std::nullopt);
}

// What an interrupt would stop decides the page's stop button: the turn, the main work while
// background work goes on, everything, or nothing.
TEST(BusyKind, FollowsTheWorkThatRuns) {
    struct Case {
        char const* name;
        std::function<void(LiveSession&)> setup;
        std::optional<InterruptScope> scope;
    };
    // Lambdas in the table capture these two helpers by reference, so they have to be declared
    // before it and live as long as it does.
    auto const in_flight = [](LiveSession& l) { l.turns_in_flight = 1; };
    auto const background = [](LiveSession& l) {
        l.session.subagents.push_back(subagent("bg", SubagentState::Running, true));
    };
    // A turn alone gives Turn. With a workflow beside it, the scope is Main if the runner can stop
    // the main work by itself and All if it cannot. A call on its way to the background leaves no
    // scope here, although a turn is in flight.
    std::vector<Case> const cases = {
        {"nothing active", [](LiveSession&) {}, std::nullopt},
        {"a turn", in_flight, InterruptScope::Turn},
        {"standing down", [&](LiveSession& l) { in_flight(l); l.session.standing_down = true; }, std::nullopt},
        {"a workflow, the runner stops main work",
         [&](LiveSession& l) {
             in_flight(l);
             l.runner_interrupts_main = true;
             l.session.workflows.push_back(Workflow{});
         },
         InterruptScope::Main},
        {"a workflow, the runner stops all",
         [&](LiveSession& l) { in_flight(l); l.session.workflows.push_back(Workflow{}); }, InterruptScope::All},
        {"a background subagent, the runner stops all", [&](LiveSession& l) { in_flight(l); background(l); },
         InterruptScope::All},
        {"a call going to the background, the runner stops all",
         [&](LiveSession& l) { in_flight(l); l.background_call_id = "call"; }, std::nullopt},
        {"a background subagent of a task, the runner stops main work",
         [&](LiveSession& l) {
             // "bg" has a task in `agent_task_of_call`, and the scope stays Main. The next case
             // differs only in lacking that task, and there the scope widens to All.
             in_flight(l);
             background(l);
             l.runner_interrupts_main = true;
             l.agent_task_of_call["bg"] = "task";
         },
         InterruptScope::Main},
        {"a background subagent without a task, the runner stops main work",
         [&](LiveSession& l) {
             in_flight(l);
             background(l);
             l.runner_interrupts_main = true;
         },
         InterruptScope::All},
    };
    for (auto const& c : cases) {
        Fixture f;
        c.setup(f.live);
        EXPECT_EQ(busy_kind(f.live), c.scope) << c.name;
    }
}

// Leaves `parent` unset, which makes it a call of the main agent unless a test sets one.
ToolCallState tool_call_state(std::string name, ToolStatus status) {
    ToolCallState call;
    call.tool_name = std::move(name);
    call.status = status;
    return call;
}

TEST(InterruptTargets, OpenForegroundCallsSorted) {
    Fixture f;
    // "agent-1" is open and gives "t-z", while the completed "agent-2" gives nothing. A pending
    // call such as "bash-1" counts as open too.
    f.live.tool_calls["agent-1"] = tool_call_state("Agent", ToolStatus::InProgress);
    f.live.tool_calls["agent-2"] = tool_call_state("Agent", ToolStatus::Completed);
    f.live.tool_calls["bash-1"] = tool_call_state("Bash", ToolStatus::Pending);
    f.live.tool_calls["bash-2"] = tool_call_state("Bash", ToolStatus::InProgress);
    f.live.agent_task_of_call = {{"agent-1", "t-z"}, {"agent-2", "t-y"}};
    // The two tasks differ in the third value: "bash-2" has it set, so "t-a" is left out although
    // its call is in progress.
    f.live.beside_work = {{"t-b", BesideTask{"bash-1", false, false, true}},
                          {"t-a", BesideTask{"bash-2", false, true, true}}};
    EXPECT_EQ(interrupt_targets(f.live), (std::vector<std::string>{"t-b", "t-z"}));
    // Naming "bash-1" as the call going to the background takes its task "t-b" off the list.
    f.live.background_call_id = "bash-1";
    EXPECT_EQ(interrupt_targets(f.live), (std::vector<std::string>{"t-z"}));
}

// Stopping the main agent leaves its teammates' work alone: a background subagent's own command
// (directly or through a subagent it started) keeps running, and so does a command the agent marks
// as a subagent's without naming which one; a foreground subagent's command stops with it, and so
// does a command of a teammate that has ended.
TEST(InterruptTargets, LeaveTheWorkOfRunningTeammates) {
    struct Case {
        char const* what;
        // The subagent call that the command runs under, or empty if none is named.
        std::optional<std::string> parent;
        // Matters when `parent` is empty: the first case is the main agent's own command and is
        // stopped, while the last one belongs to an unnamed subagent and is spared.
        bool owned_by_subagent;
        bool stopped;
    };
    Case const cases[] = {
        {"the main agent's command", std::nullopt, false, true},
        {"a running teammate's command", "team-1", true, false},
        {"the teammate's command, not marked", "team-1", false, false},
        {"a command of a subagent the teammate started", "inner-1", true, false},
        {"a foreground subagent's command", "fore-1", true, true},
        {"an ended teammate's command", "team-2", true, true},
        {"a subagent's command naming no subagent", std::nullopt, true, false},
    };
    for (auto const& c : cases) {
        Fixture f;
        // Hides the file's own helper of the same name inside this loop. The order of the
        // arguments differs: here `background` comes before `state`.
        auto const subagent = [](std::string id, bool background, SubagentState state) {
            Subagent made;
            made.id = std::move(id);
            made.background = background;
            made.state = state;
            return made;
        };
        // The only running teammate is "team-1". "team-2" has ended, so it no longer protects its
        // command, and "inner-1" is not a background subagent itself.
        f.live.session.subagents = {subagent("team-1", true, SubagentState::Running),
                                    subagent("team-2", true, SubagentState::Done),
                                    subagent("inner-1", false, SubagentState::Running),
                                    subagent("fore-1", false, SubagentState::Running)};
        f.live.tool_calls["team-1"] = tool_call_state("Agent", ToolStatus::InProgress);
        f.live.tool_calls["inner-1"] = tool_call_state("Agent", ToolStatus::InProgress);
        // This link is what spares "inner-1": the search goes from "bash" to "inner-1" and on to
        // "team-1", a running background subagent. The same link keeps "t-inner" out of the
        // expected list.
        f.live.tool_calls["inner-1"].parent = "team-1";
        f.live.tool_calls["fore-1"] = tool_call_state("Agent", ToolStatus::InProgress);
        f.live.tool_calls["bash"] = tool_call_state("Bash", ToolStatus::InProgress);
        f.live.tool_calls["bash"].parent = c.parent;
        f.live.agent_task_of_call = {{"team-1", "t-team"}, {"inner-1", "t-inner"}, {"fore-1", "t-fore"}};
        f.live.beside_work = {{"t-bash", BesideTask{"bash", c.owned_by_subagent, false, true}}};
        // The foreground subagent is stopped in every case, whoever owns the command; "t-team" and
        // "t-inner" must never appear.
        std::vector<std::string> expected{"t-fore"};
        // Goes in front because the targets come back sorted and "t-bash" sorts before "t-fore".
        if (c.stopped) expected.insert(expected.begin(), "t-bash");
        EXPECT_EQ(interrupt_targets(f.live), expected) << c.what;
    }
}

TEST(IsAtRest, CheckInsKeepASessionAwakeUntilAMinuteAfterTheyFire) {
    struct Case {
        char const* name;
        std::chrono::seconds fired_ago;
        bool recurring;
        bool durable;
        bool at_rest;
    };
    // The limit lies at 60 seconds: 30 is still awake and 61 is at rest. A recurring check-in
    // keeps the session awake even an hour after it fired, but a durable one does not, although it
    // also recurs and fired just now.
    for (auto const& c : {Case{"fired 30 s ago", 30s, false, false, false},
                          Case{"fired 61 s ago", 61s, false, false, true},
                          Case{"recurring", 3600s, true, false, false},
                          Case{"durable", 0s, true, true, true}}) {
        Fixture f;
        f.live.scheduled_check_ins = {{"c", f.clock.wall_now() - c.fired_ago, c.recurring, c.durable}};
        EXPECT_EQ(is_at_rest(f.live), c.at_rest) << c.name;
        // is_at_rest_now leaves check-ins out of account, so it holds in all four cases, also
        // where is_at_rest does not.
        EXPECT_TRUE(is_at_rest_now(f.live)) << c.name;
    }
    Fixture busy;
    busy.live.turns_in_flight = 1;
    EXPECT_FALSE(is_at_rest(busy.live));
}

// --- Changes -------------------------------------------------------------------------------

TEST(DrainSessionChanges, EntriesThenCommandsThenTheRecordThenNotices) {
    Fixture f;
    upsert_entry(f.live, std::nullopt, message("a", "x"));
    // The same entry changes twice before the drain. Both events are kept in order and are not
    // merged into one.
    upsert_entry(f.live, std::nullopt, message("a", "xy"));
    f.live.agent_commands = {SlashCommand{"clear", "Clear", std::nullopt}};
    f.live.commands_changed = true;
    f.live.session.stop_reason = StopReason::EndTurn;
    refresh_status(f.live);  // finished -> review
    auto const drained = drain_session_changes(f.live);
    // Two entry events, one for the commands, one session record and one notice.
    ASSERT_EQ(drained.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Entry>(drained[0]));
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Entry>(drained[1]));
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Commands>(drained[2]));
    // The record already carries the new state, so a receiver knows about Review before the notice
    // arrives.
    EXPECT_EQ(std::get<SessionEvent::SessionChanged>(drained[3]).session.state, SessionState::Review);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::Notice>(drained[4]));
    // A drain hands over the changes and clears the flags, so a second one without new work gives
    // nothing.
    EXPECT_TRUE(drain_session_changes(f.live).empty());
    EXPECT_FALSE(f.live.dirty);
    EXPECT_FALSE(f.live.commands_changed);
}

TEST(DrainSessionChanges, CommandsAloneGiveOneEvent) {
    Fixture f;
    // Only this flag is set, so no session record comes with the event. It is sent even though the
    // list of commands is empty.
    f.live.commands_changed = true;
    auto const drained = drain_session_changes(f.live);
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(std::get<SessionEvent::Commands>(drained[0]).session_id, "s1");
}

// --- Rebuild -------------------------------------------------------------------------------

TEST(RebuildFromTranscript, RepairsWhatAStoppedProgramLeftHalfDone) {
    auto unread = message("p-1", "A", Role::Person);
    unread.unread = true;
    auto unread_last = message("p-2", "C", Role::Person);
    unread_last.unread = true;
    Session session;
    session.id = "s1";
    // Review must outlive the rebuild, while standing down and the interrupt scope belong to the
    // stopped run and have to go.
    session.state = SessionState::Review;
    session.standing_down = true;
    session.interrupt = InterruptScope::All;
    session.subagents = {subagent("call-1", SubagentState::Running, false)};
    session.subagents[0].task_id = "task-1";
    ManualClock clock;
    auto live = rebuild_from_transcript(
        session,
        {unread, tool("t"), message("m-1", "B"), unread_last, entry::Compaction{"k", CompactionStatus::InProgress, "t", {}}},
        {"https://github.com/o/r/pull/1"}, clock);
    // "p-1" was unread, so it moves to just before the next agent message, "m-1", and behind the
    // tool call. "p-2" has no agent message after it and goes to the end, behind the compaction.
    EXPECT_EQ(ids_of(live.entries), (std::vector<std::string>{"t", "p-1", "m-1", "k", "p-2"}));
    EXPECT_FALSE(std::get<entry::Message>(live.entries[1]).unread);
    EXPECT_FALSE(std::get<entry::Message>(live.entries[4]).unread);
    // An unfinished compaction is closed as cancelled; otherwise the entry would go on showing
    // work that nobody is doing.
    EXPECT_EQ(std::get<entry::Compaction>(live.entries[3]).status, CompactionStatus::Cancelled);
    EXPECT_FALSE(live.review_not_needed);  // it still waits for review
    EXPECT_FALSE(live.session.standing_down);
    EXPECT_FALSE(live.session.interrupt);
    // The map from call to task is not passed in; it is filled again from the task id stored with
    // each subagent.
    EXPECT_EQ(live.agent_task_of_call.at("call-1"), "task-1");
    EXPECT_FALSE(live.insert_cursor);
    EXPECT_TRUE(live.runner_names_steers);
    // The repairs move and change entries, but they are part of the starting state and queue no
    // events.
    EXPECT_TRUE(live.events.empty());
    EXPECT_EQ(live.pull_request_links.size(), 1u);

    session.state = SessionState::Finished;
    // The flag follows from the stored state: Finished means that the review is settled, while
    // Review above left it false. Empty lists are accepted.
    EXPECT_TRUE(rebuild_from_transcript(session, {}, {}, clock).review_not_needed);

    // Several unread before one agent message keep their order; an agent message at the start
    // stays first; one unread after the last agent message goes to the end.
    auto unread_2 = message("p-3", "D", Role::Person);
    unread_2.unread = true;
    // "p-1" and "p-3" both wait for "m-1", so they go behind the tool call in their old order.
    // "m-0" keeps the first place, and "p-2" passes the last tool call to the end.
    auto const placed = rebuild_from_transcript(
        session, {message("m-0", "Z"), unread, unread_2, tool("t"), message("m-1", "B"), unread_last, tool("u")}, {}, clock);
    EXPECT_EQ(ids_of(placed.entries), (std::vector<std::string>{"m-0", "t", "p-1", "p-3", "m-1", "u", "p-2"}));
    // The unread flag is cleared on every message, whether it was moved before an agent message or
    // to the end.
    EXPECT_TRUE(std::ranges::none_of(placed.entries, [](TranscriptEntry const& entry) {
        auto const* m = std::get_if<entry::Message>(&entry);
        return m != nullptr && m->unread;
    }));
}

TEST(RebuildFromTranscript, BackgroundWorkAndRunningSubagentsEnd) {
    Fixture f;
    // One foreground and one background subagent, both running, so that the two calls below can be
    // told apart by which of them they end.
    f.live.session.subagents = {subagent("a", SubagentState::Running, false),
                                subagent("b", SubagentState::Running, true)};
    f.live.session.background_commands.push_back(BackgroundCommand{"c", "ls", "list", "t", {}, {}});
    f.live.beside_work["task"] = BesideTask{"call", false, true, true};
    forget_background_work(f.live);
    EXPECT_TRUE(f.live.session.background_commands.empty());
    EXPECT_TRUE(f.live.beside_work.empty());
    // The lists are emptied without an entry event, so this flag is what marks the session record
    // as changed.
    EXPECT_TRUE(f.live.dirty);
    // With false as the last argument only foreground subagents end, so "b" must still be running
    // afterwards.
    end_running_subagents(f.live, SubagentState::Failed, false);
    EXPECT_EQ(f.live.session.subagents[0].state, SubagentState::Failed);
    EXPECT_TRUE(f.live.session.subagents[0].ended_at);
    EXPECT_EQ(f.live.session.subagents[1].state, SubagentState::Running);
    // With true the background subagents end as well, in the state given.
    end_running_subagents(f.live, SubagentState::Stopped, true);
    EXPECT_EQ(f.live.session.subagents[1].state, SubagentState::Stopped);
}

}  // namespace
}  // namespace corvane
