// Many restored sessions: read side by side, each in its own order, kept once (at rest) until
// something looks them up, written whole when they first change, and answered (list, find,
// transcript) from what is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "json/json.hpp"
#include "store/transcript_search.hpp"
#include "supervisor/start/life.hpp"
#include "transcript/entries.hpp"
#include "transcript/updates.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::drain;
using testing_support::make_message;
using testing_support::only;
using testing_support::RecordingHost;
using testing_support::session_record;
using testing_support::TempFolder;

constexpr std::size_t session_count = 40;

[[nodiscard]] std::string id_of(std::size_t s) { return "s-" + std::to_string(s); }

// Session s holds 10 + s % 7 messages that name it and their place, some of them long enough to
// take a while to read.
[[nodiscard]] std::vector<TranscriptEntry> transcript_of(std::size_t s) {
    std::vector<TranscriptEntry> entries;
    for (std::size_t n = 0; n < 10 + s % 7; ++n) {
        std::string text = "session " + std::to_string(s) + " entry " + std::to_string(n);
        if (n % 3 == 0) text += " " + std::string(2000, 'x');
        if (n == 4) text += " the Needle is here";
        entries.push_back(make_message("m-" + std::to_string(n), n % 2 == 0 ? Role::Person : Role::Claude, text));
    }
    return entries;
}

// A data folder of `session_count` finished sessions in two projects; session 7's transcript
// cannot be read, and session 3 comes twice (the later entry, with another first prompt, wins).
struct ManySessions {
    TempFolder data;
    RecordingHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends = channel<StoreWrite>();
    RunningSupervisor running;

    // `told`: beside the caller, once `restore_start` gives the word.
    explicit ManySessions(bool beside = false, bool told = false) {
        auto const store = SessionStore::open(data.path());
        std::vector<IndexedSession> index;
        for (std::size_t s = 0; s < session_count; ++s) {
            IndexedSession entry;
            entry.session = session_record(id_of(s), s % 2 == 0 ? "p-even" : "p-odd",
                                           "2026-01-01T00:00:" + std::to_string(10 + s % 5) + ".000Z");
            entry.session.state = SessionState::Finished;
            entry.root = data.path();
            index.push_back(entry);
            EXPECT_TRUE(store.write_transcript(id_of(s), transcript_of(s)));
        }
        IndexedSession again = index[3];
        again.session.first_prompt = "the later entry";
        index.push_back(again);
        EXPECT_TRUE(store.write_index(index));
        testing_support::write_file(store.transcripts_folder() / "s-7.json", "[{\"kind\": ");
        ::testing::internal::CaptureStderr();
        running = restore_sessions(StartOptions{.host = host,
                                                .site = "https://corvane.test",
                                                .data_folder = data.path(),
                                                .environment = Environment{},
                                                .store_writes = ends.first,
                                                .restore_beside = beside,
                                                .restore_when_told = told});
        if (beside && !told) (void)running.supervisor->lock();  // the restore's lines are written by then
        restore_errors = ::testing::internal::GetCapturedStderr();
    }
    std::string restore_errors;

    [[nodiscard]] bool at_rest(std::string const& id) {
        auto state = running.supervisor->lock();
        return state->sessions.at(id).transcript_at_rest;
    }
};

TEST(RestoreAtRest, EverySessionComesBackWithItsTranscriptInItsOrder) {
    ManySessions many;
    for (std::size_t s = 0; s < session_count; ++s) {
        auto const transcript = many.running.supervisor->session_transcript(id_of(s));
        ASSERT_TRUE(transcript) << s;
        if (s == 7) {
            EXPECT_TRUE(transcript->empty()) << "the unreadable transcript restores as empty";
            continue;
        }
        EXPECT_EQ(*transcript, transcript_of(s)) << s;
    }
    auto state = many.running.supervisor->lock();
    EXPECT_EQ(state->sessions.size(), session_count);
    EXPECT_EQ(state->sessions.at("s-3").live.session.first_prompt, "the later entry");
}

// Restored beside the caller: the supervisor comes back at once, and whatever takes its lock
// first finds every session in the table, as after a restore done before it was handed out.
TEST(RestoreAtRest, RestoredBesideTheCallerTheFirstLookFindsEverySession) {
    ManySessions many(true);
    Supervisor& supervisor = *many.running.supervisor;
    auto const list = supervisor.list_sessions_text("p-odd");
    EXPECT_FALSE(supervisor.restoring());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, json::to_text(supervisor.list_sessions("p-odd")).value());
    EXPECT_EQ(supervisor.list_sessions("p-odd").size(), session_count / 2);
    for (std::size_t s = 0; s < session_count; ++s) {
        if (s == 7) continue;
        EXPECT_EQ(supervisor.session_transcript(id_of(s)).value(), transcript_of(s)) << s;
    }
    auto const writes = drain(many.ends.second);
    EXPECT_EQ(only<StoreWrite::Index>(writes).size(), 1u);
}

// Told to wait for the word, the restore reads nothing before it, not even the index: what the
// files hold when the word comes is what comes back.
TEST(RestoreAtRest, TheRestoreReadsTheIndexAndTranscriptsOnlyOnceToldToBegin) {
    ManySessions many(true, true);
    Supervisor& supervisor = *many.running.supervisor;
    ASSERT_NE(many.running.restore_start, nullptr);
    EXPECT_TRUE(supervisor.restoring());
    auto const store = SessionStore::open(many.data.path());
    std::vector<TranscriptEntry> const changed{make_message("m-new", Role::Claude, "written before the word")};
    ASSERT_TRUE(store.write_transcript(id_of(5), changed));
    auto index = store.read_index();
    IndexedSession added = index.front();
    added.session.id = "s-added";
    index.push_back(added);
    ASSERT_TRUE(store.write_transcript("s-added", transcript_of(1)));
    ASSERT_TRUE(store.write_index(index));

    many.running.restore_start->begin();
    many.running.restore_start->begin();  // a second word changes nothing
    EXPECT_EQ(supervisor.session_transcript(id_of(5)).value(), changed);
    EXPECT_EQ(supervisor.session_transcript("s-added").value(), transcript_of(1));
    EXPECT_EQ(supervisor.session_transcript(id_of(6)).value(), transcript_of(6));
    EXPECT_FALSE(supervisor.restoring());
    EXPECT_EQ(supervisor.lock()->sessions.size(), session_count + 1);
}

// A supervisor that stops before the word still restores: its exit finds and writes every session.
TEST(RestoreAtRest, AStopBeforeTheWordStillRestoresEverySessionForTheExit) {
    ManySessions many(true, true);
    Supervisor& supervisor = *many.running.supervisor;
    ::testing::internal::CaptureStderr();
    shut_down(supervisor, ShutDownLimits{.flush = 0ms, .logins = 0ms});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(supervisor.restoring());
    EXPECT_EQ(supervisor.lock()->sessions.size(), session_count);
    EXPECT_EQ(only<StoreWrite::Index>(drain(many.ends.second)).empty(), false);
}

// Without the option there is no word to give: the restore begins at once.
TEST(RestoreAtRest, WithoutTheOptionThereIsNoWordToWaitFor) {
    for (bool const beside : {false, true}) {
        ManySessions many(beside);
        EXPECT_EQ(many.running.restore_start, nullptr) << beside;
        EXPECT_EQ(many.running.supervisor->lock()->sessions.size(), session_count) << beside;
    }
}

TEST(RestoreAtRest, AnUnreadableTranscriptIsSetAsideAndTheOthersLoad) {
    ManySessions many;
    auto const folder = many.running.supervisor->store().transcripts_folder();
    EXPECT_FALSE(fs::exists(folder / "s-7.json"));
    std::size_t aside = 0;
    for (auto const& file : fs::directory_iterator(folder))
        if (file.path().filename().string().starts_with("s-7.unreadable-")) ++aside;
    EXPECT_EQ(aside, 1u);
    EXPECT_NE(many.restore_errors.find("s-7.json could not be read"), std::string::npos) << many.restore_errors;
    EXPECT_EQ(many.running.supervisor->store().read_transcript("s-8"), transcript_of(8));
}

TEST(RestoreAtRest, NothingButTheIndexIsQueuedAndAnswersLeaveSessionsAtRest) {
    ManySessions many;
    auto const writes = drain(many.ends.second);
    EXPECT_EQ(only<StoreWrite::Index>(writes).size(), 1u);
    EXPECT_TRUE(only<StoreWrite::Transcript>(writes).empty()) << "no session's transcript is handed over at start-up";

    Supervisor& supervisor = *many.running.supervisor;
    (void)supervisor.session_transcript("s-4");
    (void)supervisor.session_view("s-4");
    (void)supervisor.find_in_sessions("p-even", "needle");
    (void)supervisor.list_sessions_text("p-even");
    EXPECT_TRUE(many.at_rest("s-4"));
    {
        auto state = supervisor.lock();
        ASSERT_NE(find_slot(*state, "s-4"), nullptr);
    }
    EXPECT_FALSE(many.at_rest("s-4")) << "a lookup that may change the session wakes it";
}

// The first write of a session that was at rest carries the whole transcript, since the writer
// was handed nothing of it before; the file then holds the transcript and the change.
TEST(RestoreAtRest, ASessionAtRestThatChangesIsWrittenWithItsWholeTranscript) {
    ManySessions many;
    (void)drain(many.ends.second);
    auto const& store = many.running.supervisor->store();
    std::vector<TranscriptEntry> expected = transcript_of(5);
    expected.push_back(make_message("m-new", Role::Claude, "after the restore"));
    {
        auto state = many.running.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s-5");
        EXPECT_EQ(slot.live.entries, transcript_of(5)) << "woken with its entries";
        upsert_entry(slot.live, std::nullopt, make_message("m-new", Role::Claude, "after the restore"));
        ASSERT_TRUE(many.ends.first.send(Supervisor::transcript_store_write(slot)));
    }
    std::jthread writer([&](std::stop_token stop) { store_writer_loop(store, many.ends.second, stop); });
    ASSERT_EQ(flush_store_writes(many.ends.first, 30000ms), true);
    EXPECT_EQ(store.read_transcript("s-5"), expected);
    EXPECT_EQ(many.running.supervisor->session_transcript("s-5").value(), expected);
}

// Every file under the folder, with what tells a file written again from the same one left alone
// (a write replaces the file: a new inode).
[[nodiscard]] std::map<std::string, std::pair<ino_t, std::int64_t>> files_under(fs::path const& folder) {
    std::map<std::string, std::pair<ino_t, std::int64_t>> files;
    for (auto const& entry : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &info) != 0) continue;
        files[fs::relative(entry.path(), folder).string()] = {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000 +
                                                                               info.st_mtim.tv_nsec};
    }
    return files;
}

// The exit writes only what changed since the last write: sessions at rest, as their files hold
// them, are not written again, no empty subagents file is made, and an index that comes out the
// same is left as it is; a session whose change was not written yet is.
TEST(RestoreAtRest, TheExitWritesOnlyWhatChanged) {
    for (bool const one_changed : {false, true}) {
        SCOPED_TRACE(one_changed ? "one session changed" : "all at rest");
        ManySessions many;
        Supervisor& supervisor = *many.running.supervisor;
        auto const& store = supervisor.store();
        std::jthread writer([&](std::stop_token stop) { store_writer_loop(store, many.ends.second, stop); });
        ASSERT_EQ(flush_store_writes(many.ends.first, 30000ms), true);  // the restore's index
        std::vector<TranscriptEntry> expected = transcript_of(5);
        if (one_changed) {
            expected.push_back(make_message("m-new", Role::Claude, "not written before the exit"));
            auto state = supervisor.lock();
            SessionSlot& slot = *find_slot(*state, "s-5");
            // Its last write was just now: the change waits for the interval.
            slot.last_store_write = supervisor.clock().now();
            upsert_entry(slot.live, std::nullopt, expected.back());
            supervisor.session_changed(*state, slot);
        }
        auto const before = files_under(store.root());
        shut_down(supervisor, ShutDownLimits{.flush = 20s, .logins = 5s});
        auto const after = files_under(store.root());

        EXPECT_EQ(store.read_transcript("s-5"), expected);
        std::vector<std::string> written;
        for (auto const& [name, file] : after)
            if (!before.contains(name) || before.at(name) != file) written.push_back(name);
        // The index may change with the session's record; nothing else may be written.
        if (one_changed) std::erase(written, "index.json");
        EXPECT_EQ(written, one_changed ? std::vector<std::string>{"transcripts/s-5.json"} : std::vector<std::string>{});
    }
}

// A session at rest keeps its transcript as the text of its file while the restore leaves the
// entries as the file holds them, and as the text of the entries it made otherwise: answers give
// the entries as restored, and the file written at exit holds them as the store writes entries
// (a file of other spacing too, as before any session was kept as text).
TEST(RestoreAtRest, WhatTheRestoreMakesOfATranscriptIsWhatIsAnsweredAndWrittenAtExit) {
    struct Case {
        std::string id;
        std::vector<TranscriptEntry> stored;
        std::vector<TranscriptEntry> restored;
        bool spaced = false;  // the file is written with other spacing than the store's
    };
    auto const message = [](std::string id, Role role, std::string text, bool unread = false) {
        auto entry = make_message(std::move(id), role, std::move(text));
        std::get<entry::Message>(entry).unread = unread;
        return entry;
    };
    auto const tool = [](ToolStatus status) {
        entry::Tool call;
        call.id = "t-1";
        call.title = "Read a file";
        call.status = status;
        call.at = "2026-01-01T00:00:01.000Z";
        return TranscriptEntry(std::move(call));
    };
    auto const compaction = [](CompactionStatus status) {
        return TranscriptEntry(entry::Compaction{"c-1", status, "2026-01-01T00:00:02.000Z", std::nullopt});
    };
    std::vector<Case> const cases{
        {"as-stored", {message("m-1", Role::Person, "ask"), message("m-2", Role::Claude, "answer \"quoted\" \u00e9")},
         {message("m-1", Role::Person, "ask"), message("m-2", Role::Claude, "answer \"quoted\" \u00e9")}},
        {"spaced", {message("m-1", Role::Person, "ask"), tool(ToolStatus::Completed)},
         {message("m-1", Role::Person, "ask"), tool(ToolStatus::Completed)}, true},
        {"open-call", {message("m-1", Role::Person, "ask"), tool(ToolStatus::InProgress)},
         {message("m-1", Role::Person, "ask"), tool(ToolStatus::Failed)}},
        {"compacting", {message("m-1", Role::Person, "ask"), compaction(CompactionStatus::InProgress)},
         {message("m-1", Role::Person, "ask"), compaction(CompactionStatus::Cancelled)}},
        {"unread", {message("m-1", Role::Person, "late", true), message("m-2", Role::Claude, "answer")},
         {message("m-1", Role::Person, "late"), message("m-2", Role::Claude, "answer")}},
        {"empty", {}, {}},
    };

    TempFolder data;
    RecordingHost host;
    auto const store = SessionStore::open(data.path());
    std::vector<IndexedSession> index;
    std::map<std::string, std::string> files;
    for (auto const& c : cases) {
        IndexedSession entry;
        entry.session = session_record(c.id, "p", "2026-01-01T00:00:00.000Z");
        entry.root = data.path();
        index.push_back(entry);
        std::string text = json::sequence_to_text(c.stored).value();
        if (c.spaced) {
            text = "[\n";
            for (std::size_t i = 0; i < c.stored.size(); ++i)
                text += (i > 0 ? ",\n  " : "  ") + json::to_text(c.stored[i]).value();
            text += "\n]\n";
        }
        testing_support::write_file(store.transcripts_folder() / (c.id + ".json"), text);
        files[c.id] = text;
    }
    ASSERT_TRUE(store.write_index(index));
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends = channel<StoreWrite>();
    auto running = restore_sessions(StartOptions{.host = host,
                                                 .site = "https://corvane.test",
                                                 .data_folder = data.path(),
                                                 .environment = Environment{},
                                                 .store_writes = ends.first});
    Supervisor& supervisor = *running.supervisor;
    {
        auto state = supervisor.lock();
        for (auto const& c : cases) {
            SessionSlot const& slot = state->sessions.at(c.id);
            EXPECT_TRUE(slot.transcript_at_rest) << c.id;
            EXPECT_TRUE(slot.live.entries.empty()) << c.id << ": the entries are not kept beside the text";
        }
        EXPECT_EQ(state->sessions.at("as-stored").kept_transcript->text, files["as-stored"])
            << "a transcript the restore leaves as it is keeps the file's own text";
    }
    for (auto const& c : cases) EXPECT_EQ(supervisor.session_transcript(c.id).value(), c.restored) << c.id;
    std::jthread writer([&](std::stop_token stop) { store_writer_loop(store, ends.second, stop); });
    shut_down(supervisor, ShutDownLimits{.flush = 20s, .logins = 5s});
    for (auto const& c : cases) {
        EXPECT_EQ(testing_support::read_file(store.transcripts_folder() / (c.id + ".json")),
                  json::sequence_to_text(c.restored).value())
            << c.id;
    }
}

TEST(RestoreAtRest, FindOverKeptTranscriptsGivesWhatASearchOfTheEntriesGives) {
    ManySessions many;
    for (std::string const query : {"needle", "session 11 entry 9", "entry 3 x", "nothing like it"}) {
        auto const hits = many.running.supervisor->find_in_sessions("p-odd", query);
        std::vector<FindHit> expected;
        for (std::size_t s = 1; s < session_count; s += 2) {
            if (s == 7) continue;
            auto const entries = transcript_of(s);
            auto found = find_in_transcripts(id_of(s), std::span<TranscriptEntry const>(entries), query);
            expected.insert(expected.end(), found.begin(), found.end());
        }
        // The table's order is the ids' order.
        std::ranges::stable_sort(expected, [](FindHit const& a, FindHit const& b) { return a.session_id < b.session_id; });
        EXPECT_EQ(hits, expected) << query;
    }
}

TEST(RestoreAtRest, TheListFromTheKeptIndexIsTheListOfTheLiveRecords) {
    ManySessions many;
    Supervisor& supervisor = *many.running.supervisor;
    {
        // A session that works, is restarting and has a context figure: the list shows it as the
        // live record holds it, not as the index stores it.
        auto state = supervisor.lock();
        SessionSlot& slot = *find_slot(*state, "s-2");
        slot.live.session.state = SessionState::Review;
        slot.live.session.restarting = true;
        slot.live.session.landed = true;
        slot.live.session.context = ContextUse{};
        slot.archived = false;
        SessionSlot& archived = *find_slot(*state, "s-4");
        archived.archived = true;
    }
    for (std::string const project : {"p-even", "p-odd", "p-none"}) {
        auto const text = supervisor.list_sessions_text(project);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, json::to_text(supervisor.list_sessions(project)).value()) << project;
    }
    // Asked again, after another change.
    {
        auto state = supervisor.lock();
        find_slot(*state, "s-0")->live.session.title = "renamed";
    }
    EXPECT_EQ(supervisor.list_sessions_text("p-even").value(), json::to_text(supervisor.list_sessions("p-even")).value());
}

// The store's files, with the read of one transcript held until the test lets it go: the restore
// then stands still in the middle of its transcripts.
class HeldTranscriptRead final : public StoreFiles {
public:
    explicit HeldTranscriptRead(std::string held_name) : m_held_name(std::move(held_name)) {}

    std::expected<std::string, std::error_code> read(fs::path const& path) override {
        if (path.filename() == m_held_name) {
            std::unique_lock lock(m_mutex);
            m_reached = true;
            m_changed.notify_all();
            // Held at most this long, so that a test that fails still ends.
            (void)m_changed.wait_for(lock, 60s, [&] { return m_let_go; });
        }
        return m_files->read(path);
    }
    std::expected<void, std::error_code> write_synced(fs::path const& path, std::string_view bytes) override {
        return m_files->write_synced(path, bytes);
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        return m_files->rename(from, to);
    }
    std::expected<void, std::error_code> remove(fs::path const& path) override { return m_files->remove(path); }

    [[nodiscard]] bool wait_until_reached(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_reached; });
    }
    void let_go() {
        std::lock_guard lock(m_mutex);
        m_let_go = true;
        m_changed.notify_all();
    }

private:
    std::shared_ptr<StoreFiles> m_files = posix_store_files();
    std::string m_held_name;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_let_go = false;
};

[[nodiscard]] std::vector<std::string> changed_session_ids(std::vector<SessionEvent> const& events) {
    std::vector<std::string> ids;
    for (auto const& event : events)
        if (auto const* changed = std::get_if<SessionEvent::SessionChanged>(&event)) ids.push_back(changed->session.id);
    return ids;
}

// While the restore still reads transcripts, the session list is answered from the index as read;
// a record the restore then repairs (a session cut off while it worked) reaches the windows as its
// event once the table holds it, and the list from then on is the table's.
TEST(RestoreAtRest, AListDuringTheRestoreComesFromTheIndexAndRepairsFollowAsEvents) {
    TempFolder data;
    RecordingHost host;
    auto ends = channel<StoreWrite>();
    auto const store = SessionStore::open(data.path());
    std::vector<IndexedSession> index;
    auto const add = [&](std::string const& id, std::string const& project, std::string const& started_at,
                         SessionState state, bool archived) {
        IndexedSession entry;
        entry.session = session_record(id, project, started_at);
        entry.session.state = state;
        entry.archived = archived;
        entry.root = data.path();
        index.push_back(entry);
        EXPECT_TRUE(store.write_transcript(id, {make_message("m-1", Role::Claude, "done with " + id)}));
    };
    add("calm", "p", "2026-01-01T00:00:10.000Z", SessionState::Finished, false);
    add("cut-off", "p", "2026-01-03T00:00:10.000Z", SessionState::Working, false);
    add("held", "p", "2026-01-02T00:00:10.000Z", SessionState::Finished, false);
    add("archived", "p", "2026-01-04T00:00:10.000Z", SessionState::Working, true);
    add("elsewhere", "q", "2026-01-05T00:00:10.000Z", SessionState::Working, false);
    ASSERT_TRUE(store.write_index(index));

    auto files = std::make_shared<HeldTranscriptRead>("held.json");
    ::testing::internal::CaptureStderr();
    RunningSupervisor running = restore_sessions(StartOptions{.host = host,
                                                              .site = "https://corvane.test",
                                                              .data_folder = data.path(),
                                                              .files = files,
                                                              .environment = Environment{},
                                                              .store_writes = ends.first,
                                                              .restore_beside = true});
    Supervisor& supervisor = *running.supervisor;
    struct LetGo {
        HeldTranscriptRead& files;
        ~LetGo() { files.let_go(); }
    } const let_go_at_the_end{*files};
    ASSERT_TRUE(files->wait_until_reached(30s)) << "the restore never read the held transcript";

    auto early = std::async(std::launch::async, [&] { return supervisor.list_sessions_text("p"); });
    if (early.wait_for(30s) != std::future_status::ready) {
        files->let_go();
        (void)early.get();
        (void)::testing::internal::GetCapturedStderr();
        FAIL() << "the list waited for the transcripts' restore";
    }
    auto const early_text = early.get();
    EXPECT_TRUE(supervisor.restoring()) << "the held read still holds the restore";
    EXPECT_TRUE(changed_session_ids(host.take_events()).empty()) << "nothing is published before the table holds it";
    ASSERT_TRUE(early_text);
    auto const early_list = json::parse_value(*early_text).value();
    ASSERT_EQ(early_list.size(), 3u) << *early_text;
    EXPECT_EQ(early_list[0]["id"], "cut-off");
    EXPECT_EQ(early_list[0]["state"], "working") << "shown as the index holds it until it is repaired";
    EXPECT_EQ(early_list[1]["id"], "held");
    EXPECT_EQ(early_list[2]["id"], "calm");

    files->let_go();
    (void)supervisor.lock();  // the restore is over once the lock is had
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(supervisor.restoring());
    auto const events = host.take_events();
    EXPECT_EQ(changed_session_ids(events), (std::vector<std::string>{"cut-off", "elsewhere"}))
        << "the repaired records of every project, in file order; none of an archived session";
    for (auto const& event : events) {
        if (auto const* changed = std::get_if<SessionEvent::SessionChanged>(&event)) {
            EXPECT_EQ(changed->session.state, SessionState::Finished);
        }
    }

    auto const final_text = supervisor.list_sessions_text("p");
    ASSERT_TRUE(final_text);
    EXPECT_EQ(*final_text, json::to_text(supervisor.list_sessions("p")).value());
    auto const final_list = json::parse_value(*final_text).value();
    ASSERT_EQ(final_list.size(), 3u);
    EXPECT_EQ(final_list[0]["state"], "finished");
    EXPECT_EQ(final_list[1], early_list[1]) << "a record the restore leaves as stored is listed the same";
    EXPECT_EQ(final_list[2], early_list[2]);
}

}  // namespace
}  // namespace corvane
