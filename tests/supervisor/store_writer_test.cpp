/*
 * Runs the store's writer against a real temporary folder, with a file layer that records each
 * rename and can hold or fail a write on demand. Tests send writes through a channel and then wait
 * for a flush, whose answer comes only after the writes queued before it have been dealt with. A
 * flush gives true when they all succeeded, false when one failed, and nothing when no answer
 * came. With that as the meeting point, the tests compare the order and bytes of the files, how a
 * burst is merged, what is skipped as unchanged, and what happens on failure and at shutdown.
 */
#include "supervisor/store_writer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "../store/store_test_support.hpp"
#include "json/json.hpp"

namespace corvane {
namespace {

using namespace testing_support;

// Holds the writer inside its first write until released.
class Gate {
public:
    // Called on the writer's thread. It reports its arrival before it sleeps, so the test can tell
    // that the write has begun. Once opened the gate stays open, and later calls pass straight
    // through.
    void wait_until_open() {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    // The condition is tested before sleeping, so this returns at once if the writer got there
    // first.
    void wait_until_entered() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_entered; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        // Both kinds of waiter share one condition variable, so all are woken and each checks its
        // own flag.
        m_changed.notify_all();
    }

private:
    // Guards both flags below.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

// The message id is the same each time, so two transcripts differ only in their text.
std::vector<TranscriptEntry> transcript_of(std::string text) {
    return {make_message("m-1", Role::Claude, std::move(text))};
}

// Keeps the order of the renames but drops the folders, so index and transcripts can be compared
// in one list.
std::vector<std::string> targets(std::vector<FaultyFiles::Renamed> const& renamed) {
    std::vector<std::string> names;
    for (auto const& r : renamed) names.push_back(r.target.filename().string());
    return names;
}

class StoreWriterTest : public ::testing::Test {
protected:
    TempFolder data;
    // Shared with the store, so a hook that a test sets here also acts on the store's writes. It
    // must be declared before the store that is opened with it.
    std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
    SessionStore store = SessionStore::open(data.path(), files);
    fs::path root = data.path() / "sessions";
};

TEST_F(StoreWriterTest, ABurstIsWrittenOncePerFileWithTheLatestContent) {
    // Declared before the writer, so it is destroyed after it: the writer's thread may still be
    // using the hook that refers to it.
    Gate gate;
    files->before_write = [&](fs::path const& path) {
        // Only the temporary file of this one write is held; the other writes pass without
        // touching the gate.
        if (path.filename().string().starts_with("busy.commands.tmp-")) gate.wait_until_open();
    };
    StoreWriter writer(store);
    auto const& sender = writer.sender();
    sender.send(StoreWrite::Commands{"busy", {}});
    // From here on the writer is busy with its first write, so everything sent below piles up
    // behind it and is taken as one burst.
    gate.wait_until_entered();

    sender.send(StoreWrite::Index::of({make_indexed("first")}));
    // Replaced by the later write for "a", which has no subagents. If this one were written after
    // all, a subagents file would show up among the renames.
    sender.send(StoreWrite::Transcript{"a", transcript_of("a old"), {{"sub", transcript_of("gone")}}});
    sender.send(StoreWrite::Index::of({make_indexed("second")}));
    sender.send(StoreWrite::Transcript{"b", transcript_of("b"), {}});
    sender.send(StoreWrite::Transcript{"a", transcript_of("a new"), {}});
    auto [done, flushed] = oneshot<bool>();
    // Sent by hand to keep the receiving end, which is waited on after the gate opens.
    sender.send(StoreWrite::Flush{std::move(done)});
    // Held inside its first write, the writer cannot answer: that is not a failed write.
    EXPECT_EQ(flush_store_writes(sender, std::chrono::milliseconds(1)), std::nullopt);
    gate.open();
    ASSERT_EQ(flushed.wait(), std::optional<bool>(true));

    // Acknowledged only once everything before it is in place.
    auto const renamed = files->renamed();
    // No subagents file for a session that has none and never had one.
    EXPECT_EQ(targets(renamed), (std::vector<std::string>{"busy.commands.json", "index.json", "a.json", "b.json"}));
    EXPECT_EQ(renamed[1].content, write_index({make_indexed("second")}).value());
    EXPECT_EQ(renamed[2].content, json::to_text(transcript_of("a new")).value());
    EXPECT_EQ(renamed[3].content, json::to_text(transcript_of("b")).value());
}

// An index that comes out as the writer last wrote it is not written again; one that changed is,
// and so is one whose file changed meanwhile.
TEST_F(StoreWriterTest, AnIndexThatComesOutTheSameIsNotWrittenAgain) {
    StoreWriter writer(store);
    // Waits until the queue is worked off. Without a flush between the sends they could be merged
    // as a burst, and the test would not show that an equal index is skipped.
    auto const index_writes = [&] {
        ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
    };
    writer.sender().send(StoreWrite::Index::of({make_indexed("first")}));
    index_writes();
    writer.sender().send(StoreWrite::Index::of({make_indexed("first")}));
    index_writes();
    writer.sender().send(StoreWrite::Index::of({make_indexed("second")}));
    index_writes();
    // Changes the file behind the writer's back, so comparing only with what it last wrote would
    // wrongly skip the next index.
    write_file(root / "index.json", "[]");
    writer.sender().send(StoreWrite::Index::of({make_indexed("second")}));
    index_writes();
    auto const renamed = files->renamed();
    // Four sends, three writes: "first", then its repeat skipped, "second", and "second" again
    // after the outside change.
    ASSERT_EQ(targets(renamed), (std::vector<std::string>{"index.json", "index.json", "index.json"}));
    EXPECT_EQ(renamed[0].content, write_index({make_indexed("first")}).value());
    EXPECT_EQ(renamed[2].content, write_index({make_indexed("second")}).value());
    EXPECT_EQ(read_file(root / "index.json"), write_index({make_indexed("second")}).value());
}

// The values are read back through the store, so this checks both that each kind lands in the
// right file and that its content survives the trip.
TEST_F(StoreWriterTest, EveryKindReachesItsFile) {
    StoreWriter writer(store);
    AgentsRecord agents;
    agents.codex_read_only_moved = true;
    WorkspaceRecord workspace;
    workspace.project_id = "p-1";
    writer.sender().send(StoreWrite::Agents{agents});
    writer.sender().send(StoreWrite::Workspaces{{workspace}});
    writer.sender().send(StoreWrite::Commands{"s-1", {SlashCommand{"review", "Review", std::nullopt}}});
    ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
    EXPECT_EQ(store.read_agents_record(), agents);
    EXPECT_EQ(store.read_workspaces(), std::vector<WorkspaceRecord>{workspace});
    EXPECT_EQ(store.read_commands("s-1"), (std::vector<SlashCommand>{{"review", "Review", std::nullopt}}));
}

// Long texts held as pieces are written whole: a session's last message into index.json, and a
// growing message into its transcript while the session works, once it stopped (the writer then
// lets go of what it kept) and again after a change.
TEST_F(StoreWriterTest, TextsHeldAsPiecesReachTheFilesWhole) {
    // The quotes, the line break and the control character must be escaped in JSON, and the text
    // is 16 bytes longer than `kept_text_bytes`.
    std::string const text = "line \"one\"\n\x01" + std::string(TranscriptTexts::kept_text_bytes, 'x') + " end";
    std::shared_ptr<SessionEvent::TextPiece const> pieces;
    // Each piece is built on the one before, so `pieces` ends up at the last piece and the earlier
    // text is reached through it.
    for (std::size_t at = 0; at < text.size(); at += 4096)
        pieces = std::make_shared<SessionEvent::TextPiece const>(std::move(pieces), text.substr(at, 4096));

    auto record = make_indexed("s-1");
    auto whole_record = record;
    // The expected record, with the text in place. The record that is sent leaves it out and has
    // it only as pieces.
    whole_record.session.last_message = text;
    IndexList::Chunks chunks = {std::make_shared<IndexList::Chunk const>(
        IndexList::Chunk{IndexEntry{std::make_shared<IndexedSession const>(record), pieces}})};
    auto message = make_message("m-1", Role::Claude, "");
    auto grown = std::make_shared<SharedTranscript>();
    grown->push_back({std::make_shared<TranscriptEntry const>(message), pieces});
    // Starts as a copy and then gets one more entry, so `grown` stays as it is and can be sent
    // twice.
    auto changed = std::make_shared<SharedTranscript>(*grown);
    changed->push_back({std::make_shared<TranscriptEntry const>(make_message("m-2", Role::Person, "next")), nullptr});

    StoreWriter writer(store);
    writer.sender().send(StoreWrite::Index{IndexList(std::make_shared<IndexList::Chunks const>(std::move(chunks)), 1)});
    // `entries` stays empty: the content travels in `shared`.
    StoreWrite::Transcript working{.session_id = "s-1", .entries = {}, .keyed = {}};
    working.shared = grown;
    writer.sender().send(std::move(working));
    // Flushing after each write keeps the three transcripts from being merged into one.
    ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
    StoreWrite::Transcript settled{.session_id = "s-1", .entries = {}, .keyed = {}};
    settled.shared = grown;
    // Tells the writer that the session has stopped, so it need not keep the text for the next
    // write.
    settled.settled = true;
    writer.sender().send(std::move(settled));
    ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
    StoreWrite::Transcript next{.session_id = "s-1", .entries = {}, .keyed = {}};
    next.shared = changed;
    writer.sender().send(std::move(next));
    ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));

    auto const renamed = files->renamed();
    ASSERT_EQ(targets(renamed), (std::vector<std::string>{"index.json", "s-1.json", "s-1.json", "s-1.json"}));
    EXPECT_EQ(renamed[0].content, write_index({whole_record}).value());
    auto whole_message = message;
    std::get<entry::Message>(whole_message).text = text;
    EXPECT_EQ(renamed[1].content, json::to_text(std::vector<TranscriptEntry>{whole_message}).value());
    // The settled transcript has the same content and is still written, unlike an unchanged index.
    EXPECT_EQ(renamed[2].content, renamed[1].content);
    // The long text must come out whole again although the writer had let go of it after the
    // previous write.
    EXPECT_EQ(renamed[3].content,
              json::to_text(std::vector<TranscriptEntry>{whole_message, make_message("m-2", Role::Person, "next")}).value());
}

// The subagents' file, written from shared transcripts that change between writes as a live
// session changes them (entries added, changed in place, put at the front, a transcript gone or
// new, a long message held as pieces, a key that needs escaping), holds after every write the
// bytes of the whole map written at once, also after the writer let go of what it kept.
TEST_F(StoreWriterTest, TheSubagentsFileIsTheWholeMapAfterEveryChange) {
    using Keyed = std::map<std::string, std::shared_ptr<SharedTranscript const>>;
    // An entry whose text is complete in itself, hence no pieces beside it.
    auto const shared = [](TranscriptEntry entry) {
        return SharedEntry{std::make_shared<TranscriptEntry const>(std::move(entry)), nullptr};
    };
    // 16 bytes of opening and 3 * 4096 + 17 more make 12,321 bytes, so the loop below cuts three
    // full pieces and a last one of 33 bytes.
    std::string const long_text = "a long \"report\"\n" + std::string(3 * 4096 + 17, 'r');
    std::shared_ptr<SessionEvent::TextPiece const> pieces;
    for (std::size_t at = 0; at < long_text.size(); at += 4096)
        pieces = std::make_shared<SessionEvent::TextPiece const>(std::move(pieces), long_text.substr(at, 4096));
    auto const with_pieces = SharedEntry{std::make_shared<TranscriptEntry const>(make_message("k-long", Role::Claude, "")), pieces};

    struct Step {
        char const* name;
        // Edits the live map in place; each step builds on the result of the one before, so their
        // order matters.
        std::function<void(std::map<std::string, SharedTranscript>&)> change;
        bool settled = false;
    };
    // The first transcript's text is long enough for the writer to let it go once settled.
    std::vector<Step> const steps = {
        {"first",
         [&](auto& keyed) {
             // 700 entries of over 1,600 bytes each, more than 1.1 million bytes in all.
             for (int i = 0; i < 700; ++i)
                 keyed["toolu_a"].push_back(shared(make_message("a-" + std::to_string(i), Role::Claude, "entry " + std::to_string(i) + std::string(1600, 'e'))));
             // The key itself contains quotes and a backslash, and its first entry has its text
             // only as pieces.
             keyed["tool \"b\"\\"].push_back(with_pieces);
             keyed["tool \"b\"\\"].push_back(shared(make_message("b-1", Role::Person, "café")));
         }},
        {"added at the end", [&](auto& keyed) { keyed["toolu_a"].push_back(shared(make_message("a-new", Role::Claude, "new"))); }},
        {"changed in place",
         [&](auto& keyed) {
             // Replaces an entry in the middle, so the entries on both sides must stay as they
             // were.
             keyed["toolu_a"].set(350, shared(make_message("a-350", Role::Claude, "changed")));
             keyed["tool \"b\"\\"].set(1, shared(make_message("b-1", Role::Person, "changed too")));
         }},
        {"put at the front", [&](auto& keyed) { keyed["toolu_a"].insert(0, shared(entry::Prompt{"prompt-a", "do it", "t"})); }},
        {"removed from the middle", [&](auto& keyed) { keyed["toolu_a"].erase(200); }},
        {"one gone, one new",
         [&](auto& keyed) {
             keyed.erase("tool \"b\"\\");
             // Naming the key is enough to create an empty transcript, which has to appear in the
             // file with no entries.
             keyed["toolu_c"];
         }},
        {"settled", [](auto&) {}, true},
        {"after the writer let go", [&](auto& keyed) { keyed["toolu_c"].push_back(with_pieces); }},
        {"all gone", [](auto& keyed) { keyed.clear(); }},
    };
    StoreWriter writer(store);
    std::map<std::string, SharedTranscript> live;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(live);
        StoreWrite::Transcript write{.session_id = "s-1", .entries = {}, .keyed = {}};
        write.shared = std::make_shared<SharedTranscript const>();
        Keyed keyed;
        // Each write gets its own copy of the lists, so the next step can change the live map
        // without touching what the writer's thread was given.
        for (auto const& [key, list] : live) keyed.emplace(key, std::make_shared<SharedTranscript const>(list));
        write.shared_keyed = keyed;
        write.settled = step.settled;
        // Worked out before the write is moved into the channel, after which it can no longer be
        // read.
        auto const expected = json::to_text(written_keyed(write)).value();
        writer.sender().send(std::move(write));
        ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
        EXPECT_EQ(read_file(root / "transcripts" / "s-1.subagents.json"), expected);
    }
}

// Runs the loop on the test's own thread with the queue already filled, so all three flushes are
// there when it starts.
TEST_F(StoreWriterTest, FlushesAloneOrTogether) {
    auto [sender, receiver] = channel<StoreWrite>();
    auto [first, first_done] = oneshot<bool>();
    auto [second, second_done] = oneshot<bool>();
    auto [gone, gone_receiver] = oneshot<bool>();
    { auto dropped = std::move(gone_receiver); }  // a waiter that gave up is skipped
    sender.send(StoreWrite::Flush{std::move(gone)});
    sender.send(StoreWrite::Flush{std::move(first)});
    sender.send(StoreWrite::Flush{std::move(second)});
    { auto closing = std::move(sender); }
    // Returns because the sender is gone and the queue is empty; with a live sender it would wait
    // for more.
    store_writer_loop(store, receiver);
    EXPECT_EQ(first_done.try_take(), std::optional<bool>(true));
    EXPECT_EQ(second_done.try_take(), std::optional<bool>(true));
    // A flush only waits for writes; on its own it creates no file.
    EXPECT_TRUE(files->renamed().empty());
}

TEST_F(StoreWriterTest, QueuedWritesAreWrittenBeforeTheThreadEnds) {
    {
        // The writer is destroyed at the end of this block without a flush, so ending it must
        // itself work off the queue.
        StoreWriter writer(store);
        for (int i = 0; i < 50; ++i) writer.sender().send(StoreWrite::Index::of({make_indexed("s-" + std::to_string(i))}));
    }
    auto const index = store.read_index();
    // Each index replaces the whole list, so of the 50 sent only the last, "s-49", remains.
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].session.id, "s-49");

    auto [sender, receiver] = channel<StoreWrite>();
    sender.send(StoreWrite::Transcript{"c", transcript_of("c"), {}});
    { auto closing = std::move(sender); }
    // The same rule for the loop alone: the sender closed before it began, yet the queued
    // transcript is still written.
    store_writer_loop(store, receiver);
    EXPECT_EQ(store.read_transcript("c"), transcript_of("c"));
}

TEST_F(StoreWriterTest, AFailedWriteKeepsTheOldFileAndTheThreadGoesOn) {
    StoreWriter writer(store);
    auto const& sender = writer.sender();
    // Puts good files in place first, so the failures below have something they could damage.
    sender.send(StoreWrite::Index::of({make_indexed("old")}));
    sender.send(StoreWrite::Transcript{"a", transcript_of("old"), {}});
    ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
    auto const old_index = read_file(root / "index.json");
    auto const old_transcript = read_file(root / "transcripts" / "a.json");

    // The seam fails the index; the transcript's name is taken by a non-empty folder.
    files->fail_write = [](fs::path const& path) { return path.filename().string().starts_with("index."); };
    fs::remove(root / "transcripts" / "b.json");
    // A file cannot be renamed over a folder that is not empty, so this write fails in the real
    // file system and not in the hook.
    fs::create_directories(root / "transcripts" / "b.json" / "inside");
    // Captured before the writes are queued: the writer thread may report them at once.
    testing::internal::CaptureStderr();
    sender.send(StoreWrite::Index::of({make_indexed("new")}));
    sender.send(StoreWrite::Transcript{"b", transcript_of("new"), {}});
    // Sent after the two writes that fail, to show that they do not stop the rest of the batch.
    sender.send(StoreWrite::Transcript{"a", transcript_of("new"), {}});
    // The flush after the failing batch says that a write failed: the exit must not take the
    // sessions for saved.
    auto const failed_flush = writer.flush(std::chrono::minutes(1));
    // Read only after the flush has answered, when both failures have been reported.
    std::string const told = testing::internal::GetCapturedStderr();
    ASSERT_EQ(failed_flush, std::optional<bool>(false));
    auto const lines_naming = [&](std::string const& name) {
        std::size_t count = 0;
        // Moves on by one character after each find and so counts every occurrence in the captured
        // text.
        for (std::size_t at = 0; (at = told.find(name, at)) != std::string::npos; ++at) ++count;
        return count;
    };
    // Each failed write is reported once, with its full path.
    EXPECT_EQ(lines_naming("could not write \"" + (root / "index.json").string() + "\": "), 1u) << told;
    EXPECT_EQ(lines_naming("could not write \"" + (root / "transcripts" / "b.json").string() + "\": "), 1u) << told;
    EXPECT_EQ(lines_naming("a.json"), 0u) << told;
    EXPECT_EQ(read_file(root / "index.json"), old_index);
    EXPECT_TRUE(fs::is_directory(root / "transcripts" / "b.json" / "inside"));
    EXPECT_EQ(read_file(root / "transcripts" / "a.json"), json::to_text(transcript_of("new")).value());
    EXPECT_NE(read_file(root / "transcripts" / "a.json"), old_transcript);
    // A failed write must not leave its temporary file behind, in either folder.
    EXPECT_FALSE(any_name_contains(root, ".tmp-"));
    EXPECT_FALSE(any_name_contains(root / "transcripts", ".tmp-"));

    // The flush above has been answered and nothing is queued, so the writer is not using the hook
    // while it is replaced.
    files->fail_write = [](fs::path const&) { return false; };
    fs::remove_all(root / "transcripts" / "b.json");
    sender.send(StoreWrite::Index::of({make_indexed("later")}));
    // True again: an earlier failure does not stick to later flushes.
    ASSERT_EQ(writer.flush(std::chrono::minutes(1)), std::optional<bool>(true));
    EXPECT_EQ(store.read_index()[0].session.id, "later");
}

// With the receiver destroyed, a send reports false. A flush then gives no value, the same as when
// the time runs out, because false is kept for a write that failed.
TEST_F(StoreWriterTest, ASendAfterTheWriterIsGoneFails) {
    auto [sender, receiver] = channel<StoreWrite>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(StoreWrite::Index{}));
    EXPECT_EQ(flush_store_writes(sender, std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace corvane
