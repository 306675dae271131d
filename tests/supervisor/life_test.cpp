// Start-up and exit: the restore of a stored data folder (what an earlier run left half done is
// repaired), and the exit step that writes every session once more and stops every agent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "../platform/process/process_probe.hpp"
#include "agents/remote_claude_code.hpp"
#include "json/json.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/start/life.hpp"
#include "transcript/entries.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/updates.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::drain;
using testing_support::FaultyFiles;
using testing_support::make_message;
using testing_support::only;
using testing_support::RecordingHost;
using testing_support::session_record;
using testing_support::TempFolder;
using testing_support::next_message;

// A data folder holding a copy of the stored sessions of the fixture.
void copy_fixture(fs::path const& data) {
    // Copying a directory recursively puts the contents of "restore" straight into `data`. The
    // tests work on this copy because the restore repairs files in place, and the fixture has to
    // read the same for the next test.
    fs::copy(fs::path(CORVANE_FIXTURES_DIR) / "restore", data, fs::copy_options::recursive);
}

// Runs a restore over a private copy of the fixture. `running` is declared last, so it is
// destroyed first, before the folder, clock, host and channel that the restore was given; keep it
// last when adding members.
struct Restore {
    TempFolder data;
    // 57 * 365 = 20805 days; counted from the Unix epoch that is 2026-12-18, a day after the
    // 2026-12-17 times used in these tests. A time stamped by the restore therefore cannot be
    // mistaken for a stored one.
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 57)};
    RecordingHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends = channel<StoreWrite>();
    RunningSupervisor running;

    // `prepare` runs after the copy and before the restore, the one moment when a test can change
    // what the restore is going to read. The default is an empty function, which is skipped.
    explicit Restore(std::function<void(fs::path const&)> const& prepare = {}) {
        copy_fixture(data.path());
        if (prepare) prepare(data.path());
        // Handing in the sending end makes the writes pile up in `ends.second`. Nothing takes them
        // out until a test drains them or starts a writer of its own.
        running = restore_sessions(StartOptions{.host = host,
                                                .site = "https://corvane.test",
                                                .data_folder = data.path(),
                                                .clock = clock,
                                                .environment = Environment{},
                                                .store_writes = ends.first});
    }
    // Throws for an unknown id, so a misspelt one fails the test there instead of going on with a
    // null slot. The lock covers the lookup and is released on return.
    SessionSlot& slot(std::string const& id) {
        auto state = running.supervisor->lock();
        SessionSlot* found = find_slot(*state, id);
        if (found == nullptr) throw std::runtime_error("no slot " + id);
        return *found;
    }
};

// Collects copies of the calls that are still pending or in progress; entries of other kinds and
// calls with another status are passed over. It is a template so that the list read from the file,
// the live entries and the keyed lists can go through the same check.
template <class List>
[[nodiscard]] std::vector<TranscriptEntry::Tool> open_tools(List const& entries) {
    std::vector<TranscriptEntry::Tool> open;
    for (auto const& entry : entries)
        if (auto const* tool = std::get_if<TranscriptEntry::Tool>(&entry);
            tool && (tool->status == ToolStatus::Pending || tool->status == ToolStatus::InProgress))
            open.push_back(*tool);
    return open;
}

// The repair has to show in two places: the live session in memory, and the stored transcript that
// a later run would start from. Both are read here, because fixing one would not prove the other.
TEST(Restore, ASessionCutOffWhileItWorkedComesBackFailedWithItsErrorEntryAndNoCallLeftOpen) {
    Restore restore;
    SessionSlot& slot = restore.slot("s-working");
    Session const& session = slot.live.session;
    EXPECT_EQ(session.state, SessionState::Finished);
    EXPECT_EQ(session.stop_reason, StopReason::Failed);
    // Ending the turn is a change of state, so the time has to move with it and the old one must
    // not survive.
    EXPECT_NE(session.state_since, "2026-12-17T09:00:00.000Z");

    // The file, as the next run reads it.
    auto const stored = restore.running.supervisor->store().read_transcript("s-working");
    // The error entry added by the repair is one of the six and must come last, after what the
    // cut-off turn had already recorded.
    ASSERT_EQ(stored.size(), 6u);
    auto const* last = std::get_if<TranscriptEntry::Error>(&stored.back());
    // `get_if` gives null when the last entry is of another kind, so this has to stop the test
    // before `last` is read.
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->text, quit_while_working_text);
    EXPECT_TRUE(open_tools(stored).empty());
    EXPECT_TRUE(open_tools(slot.live.entries).empty());
    // Keyed transcripts are lists apart from the main entries, so a call left open in one of them
    // would not show in the check above.
    for (auto const& [key, list] : slot.live.keyed_transcripts) EXPECT_TRUE(open_tools(list).empty()) << key;

    // A pending ask means the turn was still open, whatever the state said.
    SessionSlot& asks = restore.slot("s-asks");
    EXPECT_EQ(asks.live.session.state, SessionState::Finished);
    EXPECT_TRUE(asks.live.session.pending.empty());
    auto const asked = restore.running.supervisor->store().read_transcript("s-asks");
    // `back()` on an empty vector is undefined, hence the assertion before it.
    ASSERT_FALSE(asked.empty());
    ASSERT_TRUE(std::holds_alternative<TranscriptEntry::Error>(asked.back()));
}

// Runs over the same fixture as the next test, which puts a remote-capable Claude Code in place
// first. There "s-working" comes back turning on and "s-archived" comes back off; here both lose
// the state altogether, and nobody is recorded as asking for it.
TEST(Restore, RemoteControlStatesAreDroppedForAnAgentThatCannotBeRemoteControlled) {
    Restore restore;  // the shipped Claude Code adapter program serves no remote control
    for (std::string const id : {"s-working", "s-archived", "s-needs"}) {
        SessionSlot const& slot = restore.slot(id);
        EXPECT_EQ(slot.live.session.remote, std::nullopt) << id;
        EXPECT_EQ(slot.remote_asker, RemoteAsker::None) << id;
    }
}

TEST(Restore, StatesRemoteControlCommandsAndDuplicatesComeBackAsANewRunStartsThem) {
    // Has to stand before `restore`, whose constructor already runs the restore and decides what
    // happens to the remote control states. Being declared first, it also outlives the restored
    // supervisor.
    testing_support::RemoteClaudeCodeInPlace const remote;
    Restore restore;
    struct Case {
        std::string id;
        SessionState state;
        std::optional<StopReason> stop_reason;
    };
    // One session for each resting state: waiting, up for review and finished. They keep their
    // state and stop reason, unlike "s-working", which is turned into a failure, and none comes
    // back in setup or waiting for something.
    for (auto const& c : std::vector<Case>{
             {"s-needs", SessionState::Waiting, StopReason::EndTurn},
             {"s-unseen", SessionState::Review, StopReason::EndTurn},
             {"s-folder", SessionState::Finished, StopReason::Cancelled},
         }) {
        Session const& session = restore.slot(c.id).live.session;
        EXPECT_EQ(session.state, c.state) << c.id;
        EXPECT_EQ(session.stop_reason, c.stop_reason) << c.id;
        EXPECT_FALSE(session.setup) << c.id;
        EXPECT_FALSE(session.waiting_for) << c.id;
    }

    // Remote control that ran comes back turning on, asked by the supervisor, with the bridge id
    // kept for the reattach; an archived session's comes back off.
    SessionSlot& working = restore.slot("s-working");
    // The optional is dereferenced on the next line, so an absent state has to end the test here.
    ASSERT_TRUE(working.live.session.remote);
    EXPECT_TRUE(std::holds_alternative<RemoteControl::TurningOn>(*working.live.session.remote));
    EXPECT_EQ(working.remote_asker, RemoteAsker::Supervisor);
    EXPECT_EQ(working.remote_bridge, "bridge-7");
    EXPECT_EQ(working.acp_id, "acp-1");
    // Only the pull requests the agent still mentions stay.
    EXPECT_EQ(working.live.pull_request_links, std::vector<std::string>{"https://github.com/acme/web/pull/2"});
    SessionSlot& archived = restore.slot("s-archived");
    EXPECT_TRUE(archived.archived);
    ASSERT_TRUE(archived.live.session.remote);
    EXPECT_TRUE(std::holds_alternative<RemoteControl::Off>(*archived.live.session.remote));
    EXPECT_EQ(archived.remote_asker, RemoteAsker::None);

    // The stored slash commands are the agent's commands again, with nothing to write.
    ASSERT_EQ(working.live.agent_commands.size(), 1u);
    EXPECT_EQ(working.live.agent_commands[0].name, "review");
    EXPECT_FALSE(working.live.commands_changed);

    // Of two stored copies of the same session the later one wins. They make one slot, which is
    // why the count below is seven: "s-working", "s-asks", "s-archived", "s-needs", "s-unseen",
    // "s-folder" and "s-dup" once.
    EXPECT_EQ(restore.slot("s-dup").live.session.first_prompt, "second copy");
    {
        // The block limits the lock to the count, so it is released before the host and the queue
        // are looked at.
        auto state = restore.running.supervisor->lock();
        EXPECT_EQ(state->sessions.size(), 7u);
    }

    // Nothing reached the windows; the index was queued once.
    EXPECT_TRUE(restore.host.take_events().empty());
    // The queue can hold other kinds of writes beside the index, so they are filtered by type
    // before counting.
    auto const writes = drain(restore.ends.second);
    auto const indexes = only<StoreWrite::Index>(writes);
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_EQ(indexes[0].sessions.size(), 7u);
}

// A link needs a readable file, a name that is not empty and a session that is not archived.
// "s-needs" meets all three; each of the others misses one: "s-archived" is archived, "s-folder"
// has broken text, "s-unseen" has an empty name and "s-asks" gets no file at all.
TEST(Restore, ASessionWithANamedSideChatHasItAsItsMessagePeer) {
    Restore restore([](fs::path const& data) {
        auto const write = [&](std::string const& id, std::string const& text) {
            testing_support::write_file(data / "sessions" / "side-chat" / id / "state.json", text);
        };
        SideChat side;
        side.name = "n";
        side.session = "the session";
        write("s-needs", *json::to_text(side));
        write("s-archived", *json::to_text(side));
        // Text that stops in the middle of an object. The session itself must still be restored,
        // since `slot` below throws if it is not there.
        write("s-folder", "{\"name\": ");
        // The same object is used again with its name emptied, so the name is the one difference
        // from the text that gives "s-needs" its link.
        side.name.clear();
        write("s-unseen", *json::to_text(side));
    });
    auto const& link = restore.slot("s-needs").live.peer_link;
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(std::holds_alternative<peer::SideChat>(link->peer));
    EXPECT_EQ(link->name, "n");
    for (auto const* id : {"s-archived", "s-folder", "s-unseen", "s-asks"})
        EXPECT_FALSE(restore.slot(id).live.peer_link.has_value()) << id;
}

// A first run has nothing to read, but the folders must exist before anything is stored and the
// index is queued even with no sessions in it.
TEST(Restore, AnEmptyDataFolderGivesNoSessionsAndStillQueuesTheIndex) {
    TempFolder data;
    RecordingHost host;
    auto [sender, receiver] = channel<StoreWrite>();
    auto running = restore_sessions(
        StartOptions{.host = host, .site = "https://corvane.test", .data_folder = data.path(),
                     .environment = Environment{}, .store_writes = sender});
    // No writer is started when the caller supplies `store_writes`, because the caller then holds
    // the receiving end, as `receiver` does here.
    EXPECT_EQ(running.store_writer, nullptr);
    EXPECT_EQ(running.supervisor->working_count(), 0u);
    auto const indexes = only<StoreWrite::Index>(drain(receiver));
    ASSERT_EQ(indexes.size(), 1u);
    EXPECT_TRUE(indexes[0].sessions.empty());
    EXPECT_TRUE(fs::is_directory(data.path() / "sessions" / "transcripts"));
}

// The store writer is handed each restored transcript (writing nothing for it), so the first
// write after the restore carries only what changed, and the file then holds the whole transcript.
TEST(Restore, ARestoredSessionsFirstWriteCarriesOnlyWhatChanged) {
    Restore r;
    auto const& store = r.running.supervisor->store();
    auto const file = store.transcripts_folder() / "s-asks.json";
    // Read before the writer thread starts, so this is the file as the restore left it, with none
    // of the queued writes carried out yet.
    std::string const restored = testing_support::read_file(file);
    // The restore has already queued its writes, and this thread begins to work them off. It is
    // declared after `r`, so its destructor asks it to stop and joins it while the store and the
    // channel still exist.
    std::jthread writer([&](std::stop_token stop) { store_writer_loop(store, r.ends.second, stop); });
    // Waits up to 30 seconds for the writer to confirm what was queued. Without this the
    // comparison below could run before the seed had been handled and would prove nothing.
    ASSERT_EQ(flush_store_writes(r.ends.first, 30000ms), true);
    EXPECT_EQ(testing_support::read_file(file), restored) << "the seed wrote nothing";
    std::vector<TranscriptEntry> expected;
    {
        auto state = r.running.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s-asks");
        ASSERT_FALSE(slot.live.entries.empty());
        // Taken before the new entry goes in, to have the seeded list as the baseline for the size
        // and for the identity of its entries.
        auto const seeded = slot.store_mirror.main.snapshot();
        ASSERT_TRUE(seeded);
        upsert_entry(slot.live, std::nullopt, make_message("m-new", Role::Claude, "after the restore"));
        auto write = Supervisor::transcript_store_write(slot);
        ASSERT_TRUE(write.shared);
        // With n seeded entries the write holds n + 1: the first n are the very same objects,
        // checked by `same`, and the last is "m-new".
        ASSERT_EQ(write.shared->size(), seeded->size() + 1);
        for (std::size_t i = 0; i < seeded->size(); ++i)
            EXPECT_TRUE((*write.shared)[i].same((*seeded)[i])) << "the seed's entries are shared, not copied again";
        // Copied under the lock, because the comparison with the file happens after the block has
        // released it.
        expected = entries_from(slot.live);
        ASSERT_TRUE(r.ends.first.send(std::move(write)));
    }
    ASSERT_EQ(flush_store_writes(r.ends.first, 30000ms), true);
    EXPECT_EQ(store.read_transcript("s-asks"), expected);
}

// A supervisor over a data folder with its own store writer, with sessions added.
struct Exit {
    // As in `Restore`, the supervisor comes last and so goes first on destruction. `files` is
    // shared with it, which lets the constructor choose a write failure through the test's own
    // pointer.
    TempFolder data;
    RecordingHost host;
    std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
    RunningSupervisor running;

    // A write failure is chosen before the store writer starts, so that it never changes under it.
    explicit Exit(std::function<bool(fs::path const&)> fail_write = {},
                  std::function<std::shared_ptr<SideChatLink>(Supervisor&)> side_chats = {}) {
        if (fail_write) files->fail_write = std::move(fail_write);
        running = start_supervisor(StartOptions{.host = host,
                                                .site = "https://corvane.test",
                                                .data_folder = data.path(),
                                                .files = files,
                                                .environment = Environment{},
                                                .start_up_threads = false,
                                                .side_chats = std::move(side_chats)});
    }
    // A session whose entries the store has not been sent yet (their write was not due).
    SessionSlot& add(Session session, std::vector<TranscriptEntry> entries) {
        // The live session is rebuilt before the lock is taken, so the lock covers no more than
        // putting the slot in and marking it.
        auto live = rebuild_from_transcript(session, std::move(entries), {});
        auto state = running.supervisor->lock();
        SessionSlot& slot = running.supervisor->insert_session(
            *state, session.id, running.supervisor->new_slot(std::move(live), data.path(), data.path() / "images"));
        // Marks the write as still owed. The exit step has to find this and write the transcript,
        // as nothing else in these tests asks for it.
        slot.transcript_dirty = true;
        return slot;
    }
    std::string shut_down() {
        ::testing::internal::CaptureStderr();
        // The namespace is spelled out because this member function has the same name and would
        // hide the free one. Standard error is captured around the call, since that is where the
        // exit reports writes that failed or were not confirmed.
        corvane::shut_down(*running.supervisor, ShutDownLimits{.flush = 20s, .logins = 5s});
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST(Exit, EveryTranscriptIsWrittenFromItsInsertCursorAndTheFlushIsConfirmed) {
    Exit exit;
    using testing_support::make_message;
    exit.add(session_record("s-1", "proj-1", "2026-12-17T08:00:00.000Z"),
             {make_message("p-1", Role::Person, "hi"), make_message("m-1", Role::Claude, "hello")});
    SessionSlot& replaying = exit.add(session_record("s-2", "proj-1", "2026-12-17T08:01:00.000Z"),
                                      {make_message("r-1", Role::Claude, "half a replay"),
                                       make_message("p-2", Role::Person, "after the replay")});
    // With two entries and the cursor at 1, just "r-1" counts as written content; "p-2" behind the
    // cursor is left out. The file therefore ends up with one entry, and an index record carries
    // the rebuild mark.
    replaying.live.insert_cursor = 1;

    std::string const log = exit.shut_down();
    // The exit's complaints about the store start with this prefix, as the next two tests show, so
    // its absence means that the last writes were confirmed.
    EXPECT_EQ(log.find("corvane sessions:"), std::string::npos) << log;

    auto const& store = exit.running.supervisor->store();
    auto state = exit.running.supervisor->lock();
    for (auto const& [id, slot] : state->sessions) EXPECT_EQ(store.read_transcript(id), entries_from(slot.live)) << id;
    EXPECT_EQ(store.read_transcript("s-2").size(), 1u);
    auto const index = store.read_index();
    ASSERT_EQ(index.size(), 2u);
    // The order of the index records is not what is tested here, so the mark may be on either one.
    EXPECT_TRUE(index[1].rebuild || index[0].rebuild);
}

TEST(Exit, AStoreThatCannotWriteMakesTheExitSaySoAndItStillEnds) {
    // Fails writes to file names beginning with "s-1.tmp" and lets the rest through, so one
    // session's transcript is lost while the store as a whole goes on working.
    Exit exit([](fs::path const& path) { return path.filename().string().starts_with("s-1.tmp"); });
    exit.add(session_record("s-1", "proj-1", "2026-12-17T08:00:00.000Z"), {make_message("p-1", Role::Person, "hi")});

    std::string const log = exit.shut_down();
    // The writer did answer here, so the message speaks of writes that did not reach the disk. A
    // writer that never answers gives the other message, tested next.
    EXPECT_NE(log.find("corvane sessions: some of the last writes did not reach the disk\n"), std::string::npos)
        << log;
}

TEST(Exit, AStoreWriterThatIsGoneIsNotWaitedFor) {
    TempFolder data;
    RecordingHost host;
    auto ends = channel<StoreWrite>();
    auto running = restore_sessions(StartOptions{.host = host, .site = "https://corvane.test",
                                                 .data_folder = data.path(), .environment = Environment{},
                                                 .store_writes = ends.first});
    {
        // Moving the receiver into a local destroys it at the end of the block, which closes the
        // channel. The flush request then has nobody to confirm it.
        auto gone = std::move(ends.second);
    }
    ::testing::internal::CaptureStderr();
    shut_down(*running.supervisor, ShutDownLimits{.flush = 20s, .logins = 5s});
    std::string const log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvane sessions: the store did not confirm the last writes"), std::string::npos) << log;
}

// Covers both places where a slot can hold a process: "s-1" has it as its current runner, "s-2" as
// the previous one. Each agent also forks a child, so stopping the agent's own process alone would
// leave a member of its group behind.
TEST(Exit, EveryAgentProcessAndItsChildrenAreStoppedAndWhatTheyStillSendIsIgnored) {
    Exit exit;
    auto const script = exit.data.path() / "script.jsonl";
    testing_support::write_file(script, "{\"fork_holder\": true}\n"
                                        "{\"notify\": \"forked\"}\n"
                                        "{\"hang\": true}\n");
    std::vector<pid_t> groups;
    std::vector<Receiver<InboxMessage>> inboxes;
    for (std::string const id : {"s-1", "s-2"}) {
        auto spawned = launch_agent(exit.data.path(), AgentLaunch{.program = FAKE_AGENT_PATH,
                                                                  .args = {script.string()},
                                                                  .folder = exit.data.path(),
                                                                  .environment = {},
                                                                  .generation = 1});
        ASSERT_TRUE(spawned) << spawned.error().message;
        // The script sends its notification after the fork, so once a message arrives the child
        // exists. Exiting earlier could pass without there having been a child to stop.
        auto message = next_message(spawned->inbox_receiver);
        ASSERT_TRUE(message) << "the agent did not fork in time";
        // The pid has to be read before the connection is moved into the slot. It also serves as
        // the group id in the checks after the exit.
        auto const pid = spawned->connection->pid();
        ASSERT_TRUE(pid);
        groups.push_back(*pid);
        SessionSlot& slot = exit.add(session_record(id, "proj-1", "2026-12-17T08:00:00.000Z"), {});
        auto state = exit.running.supervisor->lock();
        // Matches the generation given to `launch_agent`, so until the exit the agent's messages
        // count as coming from the current runner.
        slot.runner_generation = slot.generation_counter = 1;
        (id == "s-1" ? slot.runner : slot.previous_runner) = std::move(spawned->connection);
        // Keeps the receiving ends alive through the exit, so the agents are not stopped merely
        // because their inbox has closed.
        inboxes.push_back(std::move(spawned->inbox_receiver));
    }

    (void)exit.shut_down();

    // Waiting for the agent is not enough: the group must have no members left either, which is
    // what catches the forked child.
    for (pid_t const group : groups) {
        EXPECT_TRUE(testing::wait_until_gone(group)) << group;
        EXPECT_TRUE(testing::leftover_members(group).empty()) << group;
    }
    auto state = exit.running.supervisor->lock();
    SessionSlot const& s1 = *find_slot(*state, "s-1");
    EXPECT_EQ(s1.runner, nullptr);
    EXPECT_TRUE(s1.quitting);
    // The exit raises the generation from 1 to 2, so whatever the old process still sends under 1
    // is out of date and is ignored.
    EXPECT_EQ(s1.runner_generation, 2u);
    SessionSlot const& s2 = *find_slot(*state, "s-2");
    EXPECT_EQ(s2.previous_runner, nullptr);
    // This slot had no current runner to quit, just a previous one to stop, so it is not marked.
    EXPECT_FALSE(s2.quitting);
}

// The side chats' link as the exit sees it: the processes it still holds.
struct HeldSideChats final : SideChatLink {
    std::vector<std::shared_ptr<acp::AcpConnection>> held;
    int released = 0;
    // Gives the connections away and leaves `held` empty, so ownership passes to the caller and a
    // second call would return nothing. The counter lets the test check that the exit asked
    // exactly once.
    std::vector<std::shared_ptr<acp::AcpConnection>> release_all() override {
        ++released;
        return std::exchange(held, {});
    }
    std::optional<std::string> take_note(std::string const&) override { return std::nullopt; }
    void put_note_back(std::string const&, std::string) override {}
};

TEST(Exit, ASideChatsProcessIsStoppedWithTheSessions) {
    auto link = std::make_shared<HeldSideChats>();
    // The test keeps its own pointer to the link that the supervisor gets. That way it can add a
    // process after the start and read the counter after the exit.
    Exit exit({}, [&](Supervisor&) { return link; });
    auto const script = exit.data.path() / "script.jsonl";
    testing_support::write_file(script, "{\"fork_holder\": true}\n{\"notify\": \"forked\"}\n{\"hang\": true}\n");
    auto spawned = launch_agent(exit.data.path(), AgentLaunch{.program = FAKE_AGENT_PATH,
                                                              .args = {script.string()},
                                                              .folder = exit.data.path(),
                                                              .environment = {},
                                                              .generation = 1});
    ASSERT_TRUE(spawned) << spawned.error().message;
    ASSERT_TRUE(next_message(spawned->inbox_receiver)) << "the agent did not fork in time";
    auto const group = spawned->connection->pid();
    ASSERT_TRUE(group);
    // No session is added in this test, so the link is the exit's one way to this process. Filling
    // it after the start works because the exit asks for the processes when it runs.
    link->held.push_back(std::move(spawned->connection));

    (void)exit.shut_down();

    EXPECT_EQ(link->released, 1);
    EXPECT_TRUE(testing::wait_until_gone(*group));
    EXPECT_TRUE(testing::leftover_members(*group).empty());
}

}  // namespace
}  // namespace corvane
