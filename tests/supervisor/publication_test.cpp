#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "../transcript/entry_builders.hpp"
#include "readiness_support.hpp"
#include "supervisor_test_support.hpp"
#include "supervisor/projects/landed_sessions.hpp"
#include "supervisor/start/session_start.hpp"
#include "transcript/changes.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

template <class List>
std::vector<std::string> ids_of(List const& entries) {
    std::vector<std::string> ids;
    for (auto const& e : entries) ids.push_back(e.id());
    return ids;
}

std::string kinds_of(std::vector<SessionEvent> const& events) {
    std::string kinds;
    for (auto const& event : events)
        kinds += std::visit([](auto const& e) { return std::string(e.json_tag); }, event) + " ";
    return kinds;
}

// What the windows get is exactly what the live session drained, in its order: entries, then
// commands, then the record, then notices.
TEST(SessionChanged, PublishesTheDrainedChangesInOrder) {
    struct Case {
        char const* name;
        std::vector<TranscriptEntry> entries;
        std::function<void(LiveSession&)> change;
        std::string kinds;
    };
    std::vector<Case> const cases = {
        {"a grown message, new commands and a turn ending for review",
         {message("a", "aé😀")},
         [](LiveSession& live) {
             upsert_entry(live, std::nullopt, message("a", "aé😀!"));
             live.agent_commands = {SlashCommand{"clear", "Clear the conversation", std::nullopt}};
             live.commands_changed = true;
             live.session.stop_reason = StopReason::EndTurn;
             live.review_not_needed = false;
             refresh_status(live);
         },
         "entry commands session notice "},
        {"a replayed entry inserted at the cursor",
         {message("a", ""), message("b", ""), message("c", "")},
         [](LiveSession& live) {
             live.insert_cursor = 1;
             live.replaying = true;
             upsert_entry(live, std::nullopt, message("r", "replayed"));
             live.replaying = false;
         },
         "entry "},
        {"a move and an insert",
         {message("a", ""), message("b", ""), message("c", "")},
         [](LiveSession& live) {
             move_entry_after(live, message("a", ""), "c");
             insert_entry_before(live, entry::Restarted{"rs-1", "t"}, std::string("b"));
         },
         "entry-removed entry entry "},
    };
    for (auto const& c : cases) {
        SupervisorFixture f;
        auto& slot = f.add(session_record("s1", "p1", "2026-01-01T00:00:00.000Z"), c.entries);
        LiveSession expected_live = slot.live;
        c.change(expected_live);
        auto const expected = drain_session_changes(expected_live);
        {
            auto state = f.supervisor->lock();
            c.change(slot.live);
            f.supervisor->session_changed(*state, slot);
        }
        auto const published = f.host.take_events();
        EXPECT_EQ(kinds_of(published), c.kinds) << c.name;
        EXPECT_EQ(published, expected) << c.name;
    }
}

TEST(SessionChanged, TheDeltaOffsetCountsUtf16Units) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"), {message("a", "aé😀")});
    {
        auto state = f.supervisor->lock();
        upsert_entry(slot.live, std::nullopt, message("a", "aé😀 and more"));
        f.supervisor->session_changed(*state, slot);
    }
    auto const events = f.host.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<SessionEvent::Entry>(events[0]).appended, (SessionEvent::AppendedText{" and more", 4}));
}

// An archived session is absent to the windows, but what its agent offers is still stored.
TEST(SessionChanged, AnArchivedSessionPublishesNothingButStoresItsCommands) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"));
    {
        auto state = f.supervisor->lock();
        slot.archived = true;
        upsert_entry(slot.live, std::nullopt, message("a", "x"));
        slot.live.agent_commands = {SlashCommand{"review", "Review", std::nullopt}};
        slot.live.commands_changed = true;
        f.supervisor->session_changed(*state, slot);
    }
    EXPECT_TRUE(f.host.take_events().empty());
    auto const commands = only<StoreWrite::Commands>(drain(f.writes));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].session_id, "s1");
    EXPECT_EQ(commands[0].commands, slot.live.agent_commands);
}

TEST(SessionChanged, DerivesRestartMarksFromTheSlot) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"));
    Session chrome_session = session_record("s1", "p1", "t");
    {
        auto state = f.supervisor->lock();
        slot.live.session.chrome = Chrome{true, true};
        slot.chrome_running = false;
        slot.restart_armed = std::vector<std::string>{"command c-1"};  // that command has ended
        slot.live.session.restart_armed = true;
        f.supervisor->session_changed(*state, slot);
        // Without a process nothing switches, restarts or stays armed.
        EXPECT_FALSE(slot.live.session.chrome->switching);
        EXPECT_FALSE(slot.live.session.restart_armed);
        EXPECT_FALSE(slot.restart_armed);
    }
    auto const events = f.host.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(std::get<SessionEvent::SessionChanged>(events[0]).session.restart_armed);
}

// --- The index ----------------------------------------------------------------------------

TEST(PublishSessions, QueuesTheNormalisedIndexNewestFirstAndTheTranscriptFromTheCursor) {
    SupervisorFixture f;
    struct Row {
        std::string id;
        std::string started_at;
        SessionState state;
        std::function<void(SessionSlot&)> setup;
        SessionState indexed;
        bool unseen;
    };
    std::vector<Row> const rows = {
        {"a-review", "2026-01-02T00:00:00.000Z", SessionState::Review, {}, SessionState::Finished, true},
        {"b-waiting-ask", "2026-01-10T00:00:00.000Z", SessionState::Waiting,
         [](SessionSlot& s) { s.live.session.pending.push_back(PendingRequest::Question{}); }, SessionState::Waiting,
         false},
        {"c-waiting-answered", "2026-01-10T00:00:00.000Z", SessionState::Waiting, {}, SessionState::Finished, false},
        {"d-free-cancelled", "2026-01-10T00:00:00.000Z1", SessionState::Working,
         [](SessionSlot& s) {
             s.live.session.free = true;
             s.live.session.stop_reason = StopReason::Cancelled;
         },
         SessionState::Finished, false},
        {"e-free-ended", "2026-01-05T00:00:00.000Z", SessionState::Working,
         [](SessionSlot& s) {
             s.live.session.free = true;
             s.live.session.stop_reason = StopReason::EndTurn;
             s.live.review_not_needed = false;
         },
         SessionState::Finished, true},
        {"f-free-seen", "2026-01-04T00:00:00.000Z", SessionState::Working,
         [](SessionSlot& s) {
             s.live.session.free = true;
             s.live.session.stop_reason = StopReason::EndTurn;
             s.live.review_not_needed = true;
         },
         SessionState::Finished, false},
        {"g-working", "2026-01-03T00:00:00.000Z", SessionState::Working, {}, SessionState::Working, false},
        {"h-archived", "2026-01-01T00:00:00.000Z", SessionState::Finished,
         [](SessionSlot& s) { s.archived = true; }, SessionState::Finished, false},
    };
    for (auto const& row : rows) {
        auto record = session_record(row.id, "p1", row.started_at);
        record.state = row.state;
        auto& slot = f.add(record, {message("m-1", "one"), message("m-2", "two"), message("m-3", "three")});
        if (row.setup) row.setup(slot);
        // Live-only marks that never reach the index.
        slot.live.session.restarting = true;
        slot.live.session.restart_armed = true;
        slot.live.session.landed = true;
        slot.live.session.checkins.push_back(HeldCheckIn{"c", "t", false});
    }
    {
        auto state = f.supervisor->lock();
        auto& slot = state->sessions.at("g-working");
        slot.live.insert_cursor = 1;
        slot.live.keyed_transcripts["sub-1"] = {message("k-1", "keyed")};
        slot.acp_id = "acp-1";
        slot.live.rewound_texts = Rewound{"m-1", "one", {}, 0, {}, false};
        state->sessions.at("a-review").live.rewound_texts = Rewound{"m-1", "one", {}, 0, {}, true};
        f.supervisor->publish_sessions(*state, std::string("g-working"));
    }
    auto sent = drain(f.writes);
    auto const indexes = only<StoreWrite::Index>(sent);
    auto const transcripts = only<StoreWrite::Transcript>(sent);
    ASSERT_EQ(indexes.size(), 1u);
    ASSERT_EQ(transcripts.size(), 1u);
    ASSERT_EQ(sent.size(), 2u);

    std::vector<IndexedSession> index;
    for (auto const& record : indexes[0].sessions) index.push_back(*record);
    std::vector<std::string> order;
    for (auto const& indexed : index) order.push_back(indexed.session.id);
    // Newest first; equal times keep the table's order; a longer text with the same beginning first.
    EXPECT_EQ(order, (std::vector<std::string>{"d-free-cancelled", "b-waiting-ask", "c-waiting-answered",
                                               "e-free-ended", "f-free-seen", "g-working", "a-review",
                                               "h-archived"}));
    for (auto const& row : rows) {
        auto const it = std::ranges::find_if(index,
                                             [&](IndexedSession const& s) { return s.session.id == row.id; });
        ASSERT_NE(it, index.end());
        EXPECT_EQ(it->session.state, row.indexed) << row.id;
        EXPECT_EQ(it->unseen, row.unseen) << row.id;
        EXPECT_FALSE(it->session.restarting) << row.id;
        EXPECT_FALSE(it->session.restart_armed) << row.id;
        EXPECT_FALSE(it->session.landed) << row.id;
        EXPECT_TRUE(it->session.checkins.empty()) << row.id;
        EXPECT_EQ(it->archived, row.id == "h-archived") << row.id;
        EXPECT_EQ(it->rebuild, row.id == "g-working") << row.id;
        EXPECT_EQ(it->handed_back.has_value(), row.id == "a-review") << row.id;
    }
    EXPECT_EQ(transcripts[0].session_id, "g-working");
    EXPECT_EQ(ids_of(written_entries(transcripts[0])), (std::vector<std::string>{"m-2", "m-3"}));
    EXPECT_EQ(written_keyed(transcripts[0]), (KeyedTranscripts{{"sub-1", {message("k-1", "keyed")}}}));

    // Through the real writer the index reads back as it was sent.
    auto [sender, receiver] = channel<StoreWrite>();
    for (auto& write : sent) sender.send(std::move(write));
    { auto closing = std::move(sender); }
    store_writer_loop(f.supervisor->store(), receiver);
    EXPECT_EQ(f.supervisor->store().read_index(), index);
    auto const stored = f.supervisor->store().read_transcript("g-working");
    EXPECT_EQ(ids_of(stored), (std::vector<std::string>{"m-2", "m-3"}));
    EXPECT_EQ(f.supervisor->store().read_subagents("g-working"), written_keyed(transcripts[0]));
}

TEST(PublishSessions, AnIdNotInTheTableQueuesTheIndexOnly) {
    SupervisorFixture f;
    f.add(session_record("s1", "p1", "t"));
    {
        auto state = f.supervisor->lock();
        f.supervisor->publish_sessions(*state, std::string("elsewhere"));
    }
    auto const sent = drain(f.writes);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<StoreWrite::Index>(sent[0]));
}

// The index kept in order as sessions change is the index built again whole: after every
// publication, across many runs of the list, with start times that tie, begin one another, change
// and arrive, sessions archived, and a slot taken out of the table behind its back.
TEST(PublishSessions, TheIndexKeptInOrderIsTheIndexBuiltWhole) {
    SupervisorFixture f;
    std::vector<std::string> const times = {"2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z1",
                                            "2026-01-02T00:00:00.000Z", "2026-01-03T00:00:00.000Z", ""};
    std::size_t next_id = 0;
    auto const add = [&](std::size_t time) {
        auto const id = fmt::format("s-{:03}", next_id++ * 7 % 1000);
        f.add(session_record(id, "p1", times[time % times.size()]));
        return id;
    };
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < 300; ++n) ids.push_back(add(n * 3));
    std::uint64_t seed = 1;
    auto const pick = [&](std::size_t below) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::size_t>(seed >> 33) % below;
    };
    auto const check = [&](std::string const& step) {
        auto state = f.supervisor->lock();
        f.supervisor->publish_sessions(*state);
        auto const indexes = only<StoreWrite::Index>(drain(f.writes));
        ASSERT_EQ(indexes.size(), 1u) << step;
        std::vector<IndexedSession> written;
        for (auto const& entry : indexes[0].sessions) written.push_back(entry.full());
        EXPECT_EQ(written, index_list(*state)) << step;
    };
    check("the first publication");
    // First most sessions crowd into one start time (its runs split, the others' runs empty and
    // join), then changes of every kind.
    for (int round = 0; round < 60; ++round) {
        bool const crowd = round < 30;
        for (int k = 0; k < 12; ++k) {
            auto state = f.supervisor->lock();
            SessionSlot* slot = find_slot(*state, ids[pick(ids.size())]);
            for (int again = 0; crowd && again < 100 && slot->live.session.started_at == times[1]; ++again)
                slot = find_slot(*state, ids[pick(ids.size())]);
            ASSERT_NE(slot, nullptr);
            switch (crowd ? 0 : pick(3)) {
            case 0: slot->live.session.started_at = crowd ? times[1] : times[pick(times.size())]; break;
            case 1: slot->archived = !slot->archived; break;
            default: slot->live.session.title = fmt::format("round {}", round); break;
            }
        }
        if (round % 8 == 3) ids.push_back(add(pick(times.size())));
        if (round == 45) {
            auto const gone = ids[pick(ids.size())];
            f.supervisor->lock()->sessions.erase(gone);
            std::erase(ids, gone);
        }
        check(fmt::format("round {}", round));
    }
}

// The live index's runs split as entries crowd in and join as entries leave; the list stays in
// stored order through both.
TEST(SessionIndex, RunsSplitAndJoinAndTheListStaysInOrder) {
    SessionIndex index;
    std::map<std::string, std::string> live;  // id -> startedAt
    auto const put = [&](std::string const& id, std::string const& started_at) {
        IndexedSession record;
        record.session.id = id;
        record.session.started_at = started_at;
        index.put(id, IndexEntry{std::make_shared<IndexedSession const>(record), nullptr});
        live[id] = started_at;
    };
    auto const check = [&](std::string const& step) {
        std::vector<std::pair<std::string, std::string>> expected;
        for (auto const& [id, at] : live) expected.emplace_back(at, id);
        std::ranges::stable_sort(expected, [](auto const& a, auto const& b) { return a.first > b.first; });
        std::vector<std::pair<std::string, std::string>> listed;
        for (auto const& entry : index.snapshot()) listed.emplace_back(entry->session.started_at, entry->session.id);
        EXPECT_EQ(listed, expected) << step;
        EXPECT_EQ(index.snapshot().size(), live.size()) << step;
    };
    for (int n = 0; n < 300; ++n) put(fmt::format("s-{:03}", n), fmt::format("t{}", n % 3));
    check("put one by one");
    for (int k = 0; k < 300; ++k)  // in a scattered order, so neighbouring runs shrink together
        if (int const n = k * 7 % 300; n % 3 != 0) {
            index.remove(fmt::format("s-{:03}", n));
            live.erase(fmt::format("s-{:03}", n));
            check(fmt::format("s-{:03} taken out", n));
        }
    for (int n = 0; n < 300; n += 3) put(fmt::format("s-{:03}", n), "t9");  // each moves to the front
    check("every one moved");
    for (int n = 300; n < 600; ++n) put(fmt::format("s-{:03}", n), "t5");
    check("many more in the middle");
}

// One chunk of 4 KB of the long message "msg_long".
nlohmann::json long_message_chunk() {
    return nlohmann::json{{"sessionUpdate", "agent_message_chunk"},
                          {"messageId", "msg_long"},
                          {"content", {{"type", "text"}, {"text", std::string(4095, 'z') + "\n"}}}};
}

// A long last message that grows as shared pieces is carried by the index as those pieces, not
// copied into the record; the record it stands for is the one built whole.
TEST(PublishSessions, ALongLastMessageIsSharedAsItsPieces) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "2026-01-01T00:00:00.000Z"));
    auto const chunk = long_message_chunk();
    auto state = f.supervisor->lock();
    for (std::size_t sent = 0; sent <= shared_text_bytes; sent += 4096) apply_session_update(slot.live, chunk, false);
    f.supervisor->session_changed(*state, slot);
    f.supervisor->publish_sessions(*state);
    auto const indexes = only<StoreWrite::Index>(drain(f.writes));
    ASSERT_FALSE(indexes.empty());
    auto const& entry = *indexes.back().sessions.begin();
    ASSERT_NE(entry.last_message, nullptr);
    EXPECT_FALSE(entry->session.last_message);
    ASSERT_TRUE(slot.live.session.last_message);
    EXPECT_GT(slot.live.session.last_message->size(), shared_text_bytes);
    EXPECT_EQ(entry.full(), index_record(slot));
}

// Once its turn is over, a long reply is held once: the live entry's text, the session's last
// message, the index's record and the shared transcript the store writer writes from all hold the
// same bytes, and the pieces it grew as are let go; what is written is what it was.
TEST(PublishSessions, ALongReplyIsHeldOnceItsTurnIsOver) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "2026-01-01T00:00:00.000Z"));
    auto const chunk = long_message_chunk();
    auto state = f.supervisor->lock();
    slot.live.session.state = SessionState::Working;
    slot.live.turns_in_flight = 1;
    std::size_t sent = 0;
    for (; sent <= shared_text_bytes; sent += 4096) apply_session_update(slot.live, chunk, false);
    f.supervisor->session_changed(*state, slot);
    f.supervisor->publish_sessions(*state);
    auto const while_growing = f.supervisor->main_transcript_snapshot(slot);
    auto const grown_at = slot.live.entries.find_last("msg_long");
    ASSERT_TRUE(grown_at);
    ASSERT_NE((*while_growing)[*grown_at].text, nullptr);  // shared as pieces meanwhile
    (void)drain(f.writes);

    finish_turn(slot.live, StopReason::EndTurn, std::nullopt, std::nullopt);
    f.supervisor->session_changed(*state, slot);
    f.supervisor->publish_sessions(*state);
    auto const writes = drain(f.writes);

    auto const at = slot.live.entries.find_last("msg_long");
    ASSERT_TRUE(at);
    auto const& text = std::get<entry::Message>(slot.live.entries[*at]).text;
    EXPECT_EQ(text.size(), sent);
    EXPECT_TRUE(std::ranges::none_of(slot.live.growing_texts, [](auto const& growing) { return !growing.key; }));
    ASSERT_TRUE(slot.live.session.last_message);
    EXPECT_TRUE(slot.live.session.last_message->shares_with(text));

    auto const indexes = only<StoreWrite::Index>(writes);
    ASSERT_FALSE(indexes.empty());
    auto const& entry = *indexes.back().sessions.begin();
    EXPECT_EQ(entry.last_message, nullptr);
    ASSERT_TRUE(entry->session.last_message);
    EXPECT_TRUE(entry->session.last_message->shares_with(text));
    EXPECT_EQ(entry.full(), index_record(slot));

    // What the store writer's next write of the transcript takes.
    auto const written = f.supervisor->main_transcript_snapshot(slot);
    ASSERT_NE(written, nullptr);
    auto const& shared = (*written)[*at];
    EXPECT_EQ(shared.text, nullptr);
    EXPECT_TRUE(std::get<entry::Message>(*shared.entry).text.shares_with(text));
    EXPECT_EQ(entries_of(*written), slot.live.entries.to_vector());
}

// --- The write throttle ----------------------------------------------------------------------

std::vector<StoreWrite> wait_for_writes(Receiver<StoreWrite>& writes, std::size_t transcripts) {
    std::vector<StoreWrite> sent;
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (only<StoreWrite::Transcript>(sent).size() < transcripts && std::chrono::steady_clock::now() < deadline) {
        if (auto write = writes.try_recv())
            sent.push_back(std::move(*write));
        else
            std::this_thread::sleep_for(1ms);
    }
    return sent;
}

// Streamed chunks reach the store at most every interval (a crash loses at most that much), and
// a burst costs one whole-transcript copy per interval, not one per chunk.
TEST(StoreWriteThrottle, ABurstIsWrittenAtMostOncePerIntervalAndTheTimerWritesTheLastState) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"));
    std::string text;
    for (int chunk = 0; chunk < 1000; ++chunk) {
        text += "x";
        auto state = f.supervisor->lock();
        upsert_entry(slot.live, std::nullopt, message("m-1", text));
        f.supervisor->session_changed(*state, slot);
        f.clock.advance(1ms);
    }
    EXPECT_TRUE(f.supervisor->lock()->sessions.at("s1").store_flush_armed);
    auto during = drain(f.writes);
    EXPECT_EQ(only<StoreWrite::Transcript>(during).size(), 1u);
    // The timer is an entry of the supervisor's timers: it writes once the interval has passed.
    f.clock.advance(2s);
    auto later = wait_for_writes(f.writes, 1);
    auto const flushed = only<StoreWrite::Transcript>(later);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(written_entries(flushed[0]), std::vector<TranscriptEntry>{message("m-1", text)});
    EXPECT_EQ(f.supervisor->lock()->sessions.at("s1").store_flush_armed, false);
    // Through the real writer, given every write in order as the program gives it (a later write
    // carries only what changed), the file holds the last state.
    auto [sender, receiver] = channel<StoreWrite>();
    for (auto& write : during) sender.send(std::move(write));
    for (auto& write : later) sender.send(std::move(write));
    { auto closing = std::move(sender); }
    store_writer_loop(f.supervisor->store(), receiver);
    EXPECT_EQ(f.supervisor->store().read_transcript("s1"), std::vector<TranscriptEntry>{message("m-1", text)});
}

// A transcript write shares the live transcripts' entries: the lock is held to share what changed
// since the last write, never for a copy of a whole transcript, whatever changed (entries added,
// changed in place, inserted, moved or removed, a subagent's entries, a moved insert cursor).
// Entries that did not change are the very entries the last write carried, so the writer keeps
// their text. Through the real writer the files read back equal to the live transcripts.
TEST(StoreWriteThrottle, AWriteSharesTheUnchangedEntriesAndTheFilesReadBackAsTheLiveTranscripts) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"), {message("m-1", "one"), message("m-2", "two")});
    using Ids = std::vector<std::string>;
    struct Step {
        char const* name;
        std::function<void(LiveSession&)> change;
        std::optional<Ids> fresh;  // the entries not shared with the last write, by id; none: all
        bool keyed = false;        // whether the subagents' transcripts are carried
    };
    std::vector<Step> const steps = {
        {"first", [](LiveSession&) {}, std::nullopt, true},
        {"appended", [](LiveSession& l) { upsert_entry(l, std::nullopt, message("m-3", "three")); }, Ids{"m-3"}},
        {"changed in place", [](LiveSession& l) { upsert_entry(l, std::nullopt, message("m-2", "two more")); },
         Ids{"m-2"}},
        {"changed and appended",
         [](LiveSession& l) {
             upsert_entry(l, std::nullopt, message("m-1", "one more"));
             upsert_entry(l, std::nullopt, message("m-4", "four"));
             upsert_entry(l, std::nullopt, message("m-4", "four more"));
         },
         Ids{"m-1", "m-4"}},
        {"a keyed entry", [](LiveSession& l) { upsert_entry(l, std::string("sub"), message("k-1", "keyed")); }, Ids{},
         true},
        {"a keyed entry changed", [](LiveSession& l) { upsert_entry(l, std::string("sub"), message("k-1", "keyed more")); },
         Ids{}, true},
        {"a second keyed transcript",
         [](LiveSession& l) {
             upsert_entry(l, std::string("sub-2"), message("k-2", "other"));
             upsert_entry(l, std::string("sub"), message("k-3", "keyed again"));
         },
         Ids{}, true},
        {"a main entry after them", [](LiveSession& l) { upsert_entry(l, std::nullopt, message("m-2", "two again")); },
         Ids{"m-2"}},
        {"keyed transcripts gone", [](LiveSession& l) { l.keyed_transcripts.clear(); }, Ids{}, true},
        {"inserted at the front", [](LiveSession& l) { insert_main_entry(l, 0, message("m-0", "zero")); }, Ids{"m-0"}},
        {"removed", [](LiveSession& l) { (void)remove_main_entry(l, 2); }, Ids{}},
        {"cursor moved", [](LiveSession& l) { l.insert_cursor = 1; }, Ids{}},
        {"after the cursor", [](LiveSession& l) { upsert_entry(l, std::nullopt, message("m-3", "three more")); },
         Ids{"m-3"}},
        {"moved", [](LiveSession& l) { move_entry_after(l, message("m-1", "one"), "m-4"); }, Ids{"m-1"}},
        {"changed after the move", [](LiveSession& l) { upsert_entry(l, std::nullopt, message("m-4", "four, again")); },
         Ids{"m-4"}},
        {"moved to the front and removed at the end",
         [](LiveSession& l) {
             move_entry_after(l, message("m-1", "one, first"), "m-0");
             (void)remove_main_entry(l, l.entries.size() - 1);
         },
         Ids{"m-1"}},
        {"two with one id",
         [](LiveSession& l) {
             l.entries.push_back(message("m-3", "a second m-3"));
             upsert_entry(l, std::nullopt, message("m-3", "the last m-3"));
         },
         std::nullopt},
    };
    // One writer for every step, as in the program: each write builds on what it wrote before.
    auto [sender, receiver] = channel<StoreWrite>();
    std::jthread writer([&, receiver = std::move(receiver)](std::stop_token stop) mutable {
        store_writer_loop(f.supervisor->store(), receiver, stop);
    });
    std::set<TranscriptEntry const*> last_shared;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        std::vector<TranscriptEntry> live;
        std::vector<TranscriptEntry> whole;
        KeyedTranscripts keyed;
        {
            auto state = f.supervisor->lock();
            step.change(slot.live);
            f.supervisor->session_changed(*state, slot);
            f.supervisor->publish_sessions(*state, std::string("s1"));
            live = entries_from(slot.live);
            whole = slot.live.entries.to_vector();
            keyed = slot.live.keyed_transcripts;
        }
        auto sent = drain(f.writes);
        auto const transcripts = only<StoreWrite::Transcript>(sent);
        ASSERT_FALSE(transcripts.empty());
        auto const& write = transcripts.front();  // the change's own write (a later one repeats it)
        ASSERT_TRUE(write.shared);
        EXPECT_EQ(entries_of(*write.shared), whole);
        EXPECT_EQ(written_entries(write), live);
        EXPECT_EQ(!write.keyed_unchanged, step.keyed);
        if (step.keyed) {
            EXPECT_EQ(written_keyed(write), keyed);
        }
        Ids fresh;
        for (auto const& entry : *write.shared)
            if (!last_shared.contains(entry.entry.get())) fresh.push_back(entry.entry->id());
        std::set<TranscriptEntry const*> shared;
        for (auto const& entry : *transcripts.back().shared) shared.insert(entry.entry.get());
        std::ranges::sort(fresh);
        if (step.fresh) EXPECT_EQ(fresh, *step.fresh);
        else EXPECT_EQ(fresh.size(), whole.size());
        last_shared = std::move(shared);

        for (auto& w : sent) sender.send(std::move(w));
        EXPECT_EQ(flush_store_writes(sender, 30000ms), true);
        EXPECT_EQ(f.supervisor->store().read_transcript("s1"), live);
        EXPECT_EQ(f.supervisor->store().read_subagents("s1"), keyed);
        f.clock.advance(1h);  // each step's change is written at once
    }
}

// A transcript of many chunks' length, changed at its front, middle and end between writes while
// the writer still holds the last write's entries: every write reads back as the live transcripts,
// and the last write's list is left as it was sent.
TEST(StoreWriteThrottle, ALongTranscriptMovedAndCutReadsBackAsTheLiveOne) {
    SupervisorFixture f;
    std::vector<TranscriptEntry> start;
    for (int i = 0; i < 3000; ++i) start.push_back(message("m-" + std::to_string(i), "entry " + std::to_string(i)));
    auto& slot = f.add(session_record("s1", "p1", "t"), start);
    for (int i = 0; i < 1500; ++i) slot.live.keyed_transcripts["sub"].push_back(message("k-" + std::to_string(i), "keyed"));
    std::vector<std::function<void(LiveSession&)>> const changes = {
        [](LiveSession&) {},
        [](LiveSession& l) { move_entry_after(l, l.entries[1200], l.entries.back().id()); },
        [](LiveSession& l) { (void)remove_main_entry(l, 1700); },
        [](LiveSession& l) {
            move_entry_after(l, l.entries[2900], l.entries[3].id());
            (void)remove_main_entry(l, 0);
            upsert_entry(l, std::nullopt, message("m-new", "added at the end"));
        },
        [](LiveSession& l) {
            upsert_entry(l, std::string("sub"), message("k-700", "keyed, changed"));
            upsert_entry(l, std::string("sub"), message("k-new", "keyed, added"));
            upsert_entry(l, std::nullopt, message("m-2000", "changed in the middle"));
        },
        [](LiveSession& l) {
            for (int i = 0; i < 600; ++i) (void)remove_main_entry(l, 500);
        },
    };
    auto [sender, receiver] = channel<StoreWrite>();
    std::jthread writer([&, receiver = std::move(receiver)](std::stop_token stop) mutable {
        store_writer_loop(f.supervisor->store(), receiver, stop);
    });
    for (std::size_t step = 0; step < changes.size(); ++step) {
        SCOPED_TRACE(step);
        std::vector<TranscriptEntry> live;
        KeyedTranscripts keyed;
        {
            auto state = f.supervisor->lock();
            changes[step](slot.live);
            f.supervisor->session_changed(*state, slot);
            f.supervisor->publish_sessions(*state, std::string("s1"));
            live = entries_from(slot.live);
            keyed = slot.live.keyed_transcripts;
        }
        auto sent = drain(f.writes);
        auto const transcripts = only<StoreWrite::Transcript>(sent);
        ASSERT_FALSE(transcripts.empty());
        auto const held = transcripts.back().shared;
        auto const held_entries = entries_of(*held);
        for (auto& w : sent) sender.send(std::move(w));
        ASSERT_EQ(flush_store_writes(sender, 30000ms), true);
        EXPECT_EQ(f.supervisor->store().read_transcript("s1"), live);
        EXPECT_EQ(f.supervisor->store().read_subagents("s1"), keyed);
        f.clock.advance(1h);
        if (step + 1 < changes.size()) continue;
        // The next change leaves the list the writer was sent as it was.
        {
            auto state = f.supervisor->lock();
            (void)remove_main_entry(slot.live, 10);
            f.supervisor->session_changed(*state, slot);
            f.supervisor->publish_sessions(*state, std::string("s1"));
        }
        EXPECT_EQ(entries_of(*held), held_entries);
    }
}

// Lets the store writer through its writes of one file one at a time: the writer waits at each
// write until the test lets it on, so every batch it takes is what the test queued while it waited.
class Turnstile {
public:
    void pass() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_allowed >= m_arrived; });
    }
    // Lets the writer on and waits (with a guard against a hang) until it reaches the next write.
    [[nodiscard]] bool let_on_to_the_next() {
        std::unique_lock lock(m_mutex);
        m_allowed = m_arrived;
        m_changed.notify_all();
        auto const reached = m_arrived + 1;
        return m_changed.wait_for(lock, 60s, [&] { return m_arrived >= reached; });
    }
    [[nodiscard]] bool wait_for_first() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_arrived >= 1; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_allowed = std::numeric_limits<std::size_t>::max();
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_arrived = 0;
    std::size_t m_allowed = 0;
};

entry::Tool tool_entry_of(std::string id, ToolStatus status, std::string title = "a command") {
    entry::Tool tool;
    tool.id = std::move(id);
    tool.title = std::move(title);
    tool.status = status;
    tool.at = "2026-01-01T00:00:00.000Z";
    return tool;
}

// Tool calls going from in progress to completed by their ids, while entries are added, inserted,
// removed and moved around them, second entries of an id are put in, a subagent's calls change,
// the page reads the transcript between a change and its publication, and several writes wait in
// one writer batch while the writer still holds the last one: after every batch the files hold
// the live transcripts, every update included. The transcripts start at lengths on the edges of
// the live list's pieces and of the shared list's.
TEST(StoreWriteThrottle, EveryUpdateOfAnEntryReachesTheFileWhateverMovesAroundIt) {
    constexpr std::size_t piece = EntryList::piece_size;
    struct Case {
        char const* name;
        std::size_t start;
        std::uint32_t seed;
    };
    Case const cases[] = {
        {"a short transcript", 3, 1},
        {"one piece less one", piece - 1, 2},
        {"one piece and one", piece + 1, 3},
        {"a piece about to split", 2 * piece - 2, 4},
        {"past a shared piece", 2 * SharedTranscript::piece_size + 3, 5},
        {"many pieces", 4 * piece, 6},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorFixture f;
        std::vector<TranscriptEntry> start;
        for (std::size_t i = 0; i < c.start; ++i) start.push_back(tool_entry_of("t-" + std::to_string(i), ToolStatus::InProgress));
        auto& slot = f.add(session_record("s1", "p1", "t"), start);

        auto files = std::make_shared<FaultyFiles>();
        Turnstile turnstile;
        files->before_write = [&](fs::path const& path) {
            if (path.filename().string().starts_with("s1.tmp-")) turnstile.pass();
        };
        SessionStore const store = SessionStore::open(f.data.path(), files);
        auto [sender, receiver] = channel<StoreWrite>();
        std::jthread writer([&store, receiver = std::move(receiver)](std::stop_token stop) mutable {
            store_writer_loop(store, receiver, stop);
        });
        struct OpenOnExit {
            Turnstile& turnstile;
            ~OpenOnExit() { turnstile.open(); }
        } const open_on_exit{turnstile};
        auto const forward = [&] {
            for (auto& write : drain(f.writes)) sender.send(std::move(write));
        };

        std::mt19937 random(c.seed);
        std::size_t made = c.start;
        auto const any_id = [&] { return std::string(slot.live.entries[random() % slot.live.entries.size()].id()); };
        // The id the last change named: changes of one entry often follow each other.
        std::string recent;
        auto const some_id = [&] {
            if (recent.empty() || !slot.live.entries.holds(recent) || random() % 2 == 0) recent = any_id();
            return recent;
        };
        {
            auto state = f.supervisor->lock();
            f.supervisor->publish_sessions(*state, std::string("s1"));
        }
        forward();
        ASSERT_TRUE(turnstile.wait_for_first());
        std::vector<TranscriptEntry> last_round = entries_from(slot.live);
        KeyedTranscripts last_keyed;
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            std::string done;
            std::vector<TranscriptEntry> live_entries;
            KeyedTranscripts keyed;
            {
                auto state = f.supervisor->lock();
                LiveSession& live = slot.live;
                int const changes = 1 + static_cast<int>(random() % 6);
                for (int change = 0; change < changes; ++change) {
                    auto const roll = live.entries.empty() ? 5 : random() % 16;
                    if (roll < 5) {
                        auto const id = some_id();
                        auto const* old = std::get_if<entry::Tool>(&live.entries[*live.entries.find_last(id)]);
                        auto const status = old != nullptr && old->status == ToolStatus::InProgress ? ToolStatus::Completed
                                                                                                   : ToolStatus::InProgress;
                        upsert_entry(live, std::nullopt, tool_entry_of(id, status));
                        done += " update " + id;
                    } else if (roll < 7) {
                        upsert_entry(live, std::nullopt, tool_entry_of("t-" + std::to_string(made++), ToolStatus::InProgress));
                        done += " append";
                    } else if (roll < 8) {
                        std::size_t const at = random() % (live.entries.size() + 1);
                        insert_main_entry(live, at, tool_entry_of("t-" + std::to_string(made++), ToolStatus::InProgress));
                        done += " insert at " + std::to_string(at);
                    } else if (roll < 9) {
                        std::size_t const at = random() % live.entries.size();
                        (void)remove_main_entry(live, at);
                        done += " remove at " + std::to_string(at);
                    } else if (roll < 10) {
                        auto const id = any_id();
                        auto const after = any_id();
                        move_entry_after(live, live.entries[*live.entries.find_first(id)], after);
                        done += " move " + id + " after " + after;
                    } else if (roll < 11) {
                        // A second entry of an id already held (an entry put before another is not checked).
                        auto const id = some_id();
                        auto const before = any_id();
                        insert_entry_before(live, tool_entry_of(id, ToolStatus::Pending, "again"), before);
                        done += " a second " + id + " before " + before;
                    } else if (roll < 13) {
                        auto& keyed = live.keyed_transcripts["sub"];
                        std::string const id = roll == 12 && !keyed.empty() ? std::string(keyed[random() % keyed.size()].id())
                                                                            : "k-" + std::to_string(made++);
                        upsert_entry(live, std::string("sub"),
                                     tool_entry_of(id, roll == 12 ? ToolStatus::Completed : ToolStatus::InProgress));
                        done += " keyed " + id;
                    } else if (roll < 14) {
                        (void)Supervisor::main_transcript_snapshot(slot);  // the page's read
                        done += " read";
                    } else if (roll < 15) {
                        f.clock.advance(1h);  // written at once, not held for the interval
                        f.supervisor->session_changed(*state, slot);
                        done += " changed";
                    } else {
                        f.supervisor->publish_sessions(*state, std::string("s1"));
                        done += " published";
                    }
                }
                f.clock.advance(1h);
                f.supervisor->session_changed(*state, slot);
                f.supervisor->publish_sessions(*state, std::string("s1"));
                live_entries = entries_from(live);
                keyed = live.keyed_transcripts;
            }
            SCOPED_TRACE(done);
            auto const& live = live_entries;
            auto sent = drain(f.writes);
            auto const transcripts = only<StoreWrite::Transcript>(sent);
            ASSERT_FALSE(transcripts.empty());
            ASSERT_TRUE(transcripts.back().shared);
            EXPECT_EQ(entries_of(*transcripts.back().shared), live);
            // The writer still waits in the last batch: this round's writes are one batch.
            for (auto& write : sent) sender.send(std::move(write));
            ASSERT_TRUE(turnstile.let_on_to_the_next()) << "the writer did not reach its next transcript write";
            ASSERT_EQ(f.supervisor->store().read_transcript("s1"), last_round);
            ASSERT_EQ(f.supervisor->store().read_subagents("s1"), last_keyed);
            last_round = live;
            last_keyed = keyed;
        }
        turnstile.open();
        ASSERT_EQ(flush_store_writes(sender, 30000ms), true);
        EXPECT_EQ(f.supervisor->store().read_transcript("s1"), last_round);
        EXPECT_EQ(f.supervisor->store().read_subagents("s1"), last_keyed);
    }
}

// Archiving a working session ends its turn, which fails the open tool calls in place; those
// changes are never shown, but the transcript written with the archive holds them.
TEST(StoreWriteThrottle, AnArchiveWritesTheCallsItsTurnsEndFailed) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"), {message("m-1", "one")});
    {
        auto state = f.supervisor->lock();
        begin_turn(slot.live);
        apply_session_update(slot.live,
                             nlohmann::json{{"sessionUpdate", "tool_call"}, {"toolCallId", "call-1"},
                                            {"title", "a command"}, {"status", "in_progress"}},
                             false);
        upsert_entry(slot.live, std::nullopt, message("m-2", "two"));
        f.supervisor->session_changed(*state, slot);
        f.supervisor->publish_sessions(*state, std::string("s1"));
        ASSERT_TRUE(archive_session_locked(*f.supervisor, *state, "s1"));
    }
    std::vector<TranscriptEntry> live;
    {
        auto state = f.supervisor->lock();
        live = entries_from(slot.live);
    }
    auto const call = std::ranges::find(live, std::string("call-1"), [](TranscriptEntry const& e) { return e.id(); });
    ASSERT_NE(call, live.end());
    ASSERT_EQ(std::get<entry::Tool>(*call).status, ToolStatus::Failed);
    auto [sender, receiver] = channel<StoreWrite>();
    for (auto& write : drain(f.writes)) sender.send(std::move(write));
    { auto closing = std::move(sender); }
    store_writer_loop(f.supervisor->store(), receiver);
    EXPECT_EQ(f.supervisor->store().read_transcript("s1"), live);
}

// A turn's end is written at once, without waiting for the interval.
TEST(StoreWriteThrottle, AMandatoryPublicationWritesAtOnce) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"));
    {
        auto state = f.supervisor->lock();
        upsert_entry(slot.live, std::nullopt, message("m-1", "a"));
        f.supervisor->session_changed(*state, slot);  // written: the first change
        upsert_entry(slot.live, std::nullopt, message("m-1", "ab"));
        f.supervisor->session_changed(*state, slot);  // waits for the interval
        EXPECT_TRUE(slot.transcript_dirty);
        f.supervisor->publish_sessions(*state, std::string("s1"));
        EXPECT_FALSE(slot.transcript_dirty);
    }
    auto const transcripts = only<StoreWrite::Transcript>(drain(f.writes));
    ASSERT_EQ(transcripts.size(), 2u);
    EXPECT_EQ(written_entries(transcripts[1]), std::vector<TranscriptEntry>{message("m-1", "ab")});
}

// --- Waiting for a folder ---------------------------------------------------------------------

TEST(WaitForFreeFolder, FollowsTheHolderUntilTheFolderIsFree) {
    SupervisorFixture f;
    auto const folder = f.data.path() / "checkout";
    std::filesystem::create_directories(folder);
    auto in_checkout = [&](std::string id, SessionState state) {
        auto record = session_record(std::move(id), "p1", "t");
        record.state = state;
        record.folder.in_checkout = true;
        auto& slot = f.add(record);
        slot.working_folder = folder;
        return &slot;
    };
    SessionSlot* a = in_checkout("a", SessionState::Working);
    SessionSlot* b = in_checkout("b", SessionState::Finished);
    SessionSlot* waiting = in_checkout("w", SessionState::Working);
    waiting->live.session.setup = SetupStage::Waiting;
    waiting->messages_wait_for_process = true;
    (void)f.host.take_events();

    // Each change of a holder's session wakes the wait; the clock never moves.
    auto waiter = std::async(std::launch::async, [&] { return wait_for_free_folder(*f.supervisor, "w", folder); });
    auto const waits_for = [&](std::string const& holder) {
        return eventually([&] { return f.supervisor->lock()->sessions.at("w").live.session.waiting_for == holder; });
    };
    auto const change = [&](auto&& edit) {
        auto state = f.supervisor->lock();
        edit();
        f.supervisor->session_changed(*state, *a);
        f.supervisor->session_changed(*state, *b);
    };
    ASSERT_TRUE(waits_for("a"));
    change([&] {
        a->live.session.state = SessionState::Finished;  // A ended, B started in the same checkout
        b->live.session.state = SessionState::Waiting;
    });
    ASSERT_TRUE(waits_for("b"));
    change([&] {
        b->live.session.free = true;
        b->live.session.state = SessionState::Working;
    });
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(waiter.get());
    EXPECT_EQ(waiting->live.session.setup, SetupStage::Runner);
    EXPECT_FALSE(waiting->live.session.waiting_for);
    auto const events = f.host.take_events();
    EXPECT_EQ(kinds_of(events), "session session session ");  // A, then B, then free
}

TEST(WaitForFreeFolder, ASessionRemovedMeanwhileDoesNotStart) {
    SupervisorFixture f;
    auto record = session_record("a", "p1", "t");
    record.state = SessionState::Working;
    record.folder.in_checkout = true;
    f.add(record).working_folder = "/nowhere";
    auto& waiting = f.add(session_record("w", "p1", "t"));
    waiting.messages_wait_for_process = true;
    auto waiter = std::async(std::launch::async, [&] { return wait_for_free_folder(*f.supervisor, "w", "/nowhere"); });
    ASSERT_TRUE(eventually([&] { return f.supervisor->lock()->sessions.at("w").live.session.waiting_for == "a"; }));
    // Gone without a change of its own: the wait looks again a second later.
    f.supervisor->lock()->sessions.erase("w");
    f.clock.advance(1s);
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

// --- Copies --------------------------------------------------------------------------------

TEST(Copies, AnswersAreNotChangedByLaterUpserts) {
    SupervisorFixture f;
    auto& slot = f.add(session_record("s1", "p1", "t"), {message("m-1", "first")});
    auto const view = f.supervisor->session_view("s1");
    auto const transcript = f.supervisor->session_transcript("s1");
    ASSERT_TRUE(view && transcript);
    {
        auto state = f.supervisor->lock();
        upsert_entry(slot.live, std::nullopt, message("m-1", "changed"));
        slot.live.session.title = "new title";
    }
    EXPECT_FALSE(view->title);
    EXPECT_EQ(*transcript, std::vector<TranscriptEntry>{message("m-1", "first")});
}

}  // namespace
}  // namespace corvane
