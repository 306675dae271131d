/*
 * Runs a session store on real temporary folders and checks what ends up on disk: exact bytes,
 * folder listings, inodes and the lines printed to stderr. The tests put files in place or write
 * through the store, then look at the result both through the store and directly. Many failures
 * come from a `FaultyFiles` object that test and store share, so its `fail_*` hooks can be
 * switched while the store is open. The last tests cover the move of Codex sessions and choices
 * away from `read-only`, and the rules for temporary and spare names.
 */
#include "store/session_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "json/json.hpp"
#include <fmt/format.h>

#include "store_test_support.hpp"

namespace corvane {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string fixture(std::string_view name) { return read_file(fs::path(CORVANE_FIXTURES_DIR) / name); }

// The model's one-entry-per-line transcript fixture as one compact array.
std::string transcript_fixture() {
    std::istringstream lines(fixture("model/transcript_entries.jsonl"));
    std::string text = "[";
    for (std::string line; std::getline(lines, line);) {
        // A blank line would otherwise leave an empty element between two commas, which is not
        // valid JSON.
        if (line.empty()) continue;
        // A size of 1 means that only the bracket is there, so the first element gets no comma:
        // lines `1` and `2` give `[1,2]`.
        if (text.size() > 1) text += ',';
        text += line;
    }
    return text + "]";
}

// Members are initialised in the order they are declared, so `data` must come first: `root` and
// `transcripts` take their paths from it. Each test gets a new object and with it a new folder.
// The two paths are only names until a test or the store creates something there.
class SessionStoreTest : public ::testing::Test {
protected:
    TempFolder data;
    fs::path root = data.path() / "sessions";
    fs::path transcripts = root / "transcripts";
};

TEST_F(SessionStoreTest, OpenAppendsSessionsAndMakesTheTranscriptsFolder) {
    auto store = SessionStore::open(data.path());
    EXPECT_EQ(store.root(), root);
    EXPECT_TRUE(fs::is_directory(transcripts));
    // Opening makes no `images` folder in advance.
    EXPECT_FALSE(fs::exists(root / "images"));
}

TEST_F(SessionStoreTest, FilesRoundTripByteForByte) {
    // Each text must already be in the exact form the store writes, including key order, spacing
    // and explicit `null` and empty values, because it is compared byte for byte with the store's
    // own output.
    struct Case {
        fs::path path;
        std::string text;
    };
    std::vector<Case> const cases{
        {root / "index.json", fixture("model/index.json")},
        {root / "workspaces.json", fixture("model/workspaces.json")},
        {transcripts / "s-1.json", transcript_fixture()},
        {transcripts / "s-1.side.json", transcript_fixture()},
        {transcripts / "s-1.subagents.json", R"({"a":)" + transcript_fixture() + R"(,"b":[]})"},
        {transcripts / "s-1.commands.json",
         R"([{"name":"review","description":"Review the change","hint":"<file>"},{"name":"x","description":"","hint":null}])"},
        {root / "agents.json",
         R"({"list":["codex","claude-code"],"default":"codex","chosen":{"codex":{"model":"m","mode":"workspace-write"}},"codexReadOnlyMoved":true,"remoteControl":false,"ownCorvaneAccount":"acc","corvaneEntries":{"p":"corvane-2"}})"},
    };
    for (auto const& c : cases) write_file(c.path, c.text);
    auto store = SessionStore::open(data.path());

    auto const index = store.read_index();
    auto const workspaces = store.read_workspaces();
    auto const transcript = store.read_transcript("s-1");
    auto const side = store.read_side_transcript("s-1");
    auto const subagents = store.read_subagents("s-1");
    auto const commands = store.read_commands("s-1");
    auto const agents = store.read_agents_record();
    // A read that fails gives an empty result and not an error. Without these checks it would only
    // show up later, as a puzzling difference between files.
    ASSERT_FALSE(index.empty());
    ASSERT_FALSE(workspaces.empty());
    ASSERT_FALSE(transcript.empty());
    ASSERT_EQ(subagents.size(), 2u);
    ASSERT_EQ(commands.size(), 2u);
    // With the originals gone, the comparison at the end can only pass on bytes the store wrote
    // itself.
    for (auto const& c : cases) fs::remove(c.path);

    store.write_index(index);
    store.write_workspaces(workspaces);
    store.write_transcript("s-1", transcript);
    store.write_side_transcript("s-1", side);
    store.write_subagents("s-1", subagents);
    store.write_commands("s-1", commands);
    store.write_agents_record(agents);
    for (auto const& c : cases) EXPECT_EQ(read_file(c.path), c.text) << c.path;
    // Writes go through a `.tmp-` name before the rename to the real one, and none of those names
    // may remain once a write is done.
    EXPECT_FALSE(any_name_contains(root, ".tmp-"));
    EXPECT_FALSE(any_name_contains(transcripts, ".tmp-"));
}

TEST_F(SessionStoreTest, MissingFilesReadEmptyAndSilently) {
    auto store = SessionStore::open(data.path());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read_index().empty());
    EXPECT_TRUE(store.read_workspaces().empty());
    EXPECT_EQ(store.read_agents_record(), AgentsRecord{});
    EXPECT_TRUE(store.read_transcript("s-1").empty());
    EXPECT_TRUE(store.read_side_transcript("s-1").empty());
    EXPECT_TRUE(store.read_subagents("s-1").empty());
    EXPECT_TRUE(store.read_commands("s-1").empty());
    // A missing file is an ordinary state, as with a session that has no side chat, so it is not
    // reported the way an unreadable file is.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SessionStoreTest, UnreadableFilesAreSetAsideWithOneLine) {
    struct Case {
        fs::path path;
        std::string stem;
        // Each function checks its own empty result, which lets read methods with different return
        // types share one table.
        std::function<void(SessionStore const&)> read;
    };
    // The commands file is not in this table because it follows another rule: when unreadable it
    // stays where it is, and nothing is printed.
    std::vector<Case> const cases{
        {transcripts / "s-1.json", "s-1", [](auto const& s) { EXPECT_TRUE(s.read_transcript("s-1").empty()); }},
        {transcripts / "s-1.side.json", "s-1.side",
         [](auto const& s) { EXPECT_TRUE(s.read_side_transcript("s-1").empty()); }},
        {transcripts / "s-1.subagents.json", "s-1.subagents",
         [](auto const& s) { EXPECT_TRUE(s.read_subagents("s-1").empty()); }},
        {root / "index.json", "index", [](auto const& s) { EXPECT_TRUE(s.read_index().empty()); }},
        {root / "workspaces.json", "workspaces", [](auto const& s) { EXPECT_TRUE(s.read_workspaces().empty()); }},
        {root / "agents.json", "agents", [](auto const& s) { EXPECT_EQ(s.read_agents_record(), AgentsRecord{}); }},
    };
    for (auto const& c : cases) {
        TempFolder fresh;
        // The paths in the table lie in the fixture's folder. Taking them relative to `root` moves
        // each case into a folder of its own, so the files of one case cannot show up in the
        // listing of the next.
        auto const path = fresh.path() / "sessions" / fs::relative(c.path, root);
        // A lone brace is JSON that was cut short, so it fails to parse whether the file should
        // hold a list or an object.
        write_file(path, "{");
        auto store = SessionStore::open(fresh.path());
        ::testing::internal::CaptureStderr();
        c.read(store);
        auto const said = ::testing::internal::GetCapturedStderr();

        EXPECT_FALSE(fs::exists(path)) << c.stem;
        auto const names = names_in(path.parent_path());
        // The dot in a stem such as `s-1.side` is escaped so that it matches only a dot. The whole
        // name must then be the stem, `.unreadable-`, 16 lower-case hex digits and `.json`, for
        // example `s-1.side.unreadable-0123456789abcdef.json`.
        auto const aside = std::find_if(names.begin(), names.end(), [&](auto const& n) {
            return std::regex_match(n, std::regex(std::regex_replace(c.stem, std::regex("\\."), "\\.") +
                                                  "\\.unreadable-[0-9a-f]{16}\\.json"));
        });
        // Stops before the iterator is dereferenced, which would be undefined at the end of the
        // list.
        ASSERT_NE(aside, names.end()) << c.stem;
        EXPECT_EQ(read_file(path.parent_path() / *aside), "{");
        EXPECT_THAT(said, ::testing::StartsWith(fmt::format("corvane sessions: {} could not be read (", path.string())));
        EXPECT_THAT(said, ::testing::HasSubstr(" at line 1 column "));
        EXPECT_THAT(said, ::testing::EndsWith(fmt::format("); set aside as {}\n", (path.parent_path() / *aside).string())));
        // The message ends in a newline, so a count of one means that it is a single line.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
    }
}

TEST_F(SessionStoreTest, ACorruptIndexIsSetAsideAndTheOtherFilesStillLoad) {
    auto index = fixture("model/index.json");
    // Position 1 is just after the opening bracket, so the broken element becomes the first of the
    // array and the comma joins it to the rest.
    index.insert(1, R"({"session":{"id":"broken"}},)");  // one bad element spoils the whole file
    write_file(root / "index.json", index);
    write_file(root / "workspaces.json", fixture("model/workspaces.json"));
    write_file(transcripts / "s-1.json", transcript_fixture());
    auto store = SessionStore::open(data.path());

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read_index().empty());
    auto const said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, HasSubstr("index.json could not be read (missing field `projectId`"));
    EXPECT_FALSE(store.read_workspaces().empty());
    EXPECT_FALSE(store.read_transcript("s-1").empty());

    // Once the bad file has been set aside its name is free again, so this write goes through and
    // starts a fresh index, while the old text stays complete under its new name.
    store.write_index({make_indexed("s-2")});
    auto const names = names_in(root);
    auto const aside = std::find_if(names.begin(), names.end(), [](auto const& n) { return n.starts_with("index.unreadable-"); });
    ASSERT_NE(aside, names.end());
    EXPECT_EQ(read_file(root / *aside), index);
    EXPECT_EQ(store.read_index().size(), 1u);
}

TEST_F(SessionStoreTest, AFileThatCannotBeSetAsideIsNeverWrittenInThisRun) {
    auto files = std::make_shared<FaultyFiles>();
    // Only a rename to an `.unreadable-` name fails. Ordinary writes end in a rename too, and
    // those must keep working for the write to `s-2` at the end.
    files->fail_rename = [](fs::path const& to) { return to.filename().string().find(".unreadable-") != std::string::npos; };
    write_file(transcripts / "s-1.json", "[{");
    auto store = SessionStore::open(data.path(), files);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read_transcript("s-1").empty());
    auto const said = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, MatchesRegex("corvane sessions: .*/s-1\\.json could not be read \\(.*\\), nor set aside: "
                                   "Permission denied\n"
                                   "corvane sessions: .*/s-1\\.json is left as it is and will not be written until "
                                   "the next start\n"));

    // Read again, it is still unreadable and still left as it is, without saying so again.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read_transcript("s-1").empty());
    EXPECT_TRUE(store.read_transcript("s-1").empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    auto const copy = store;  // the writer thread's copy knows it too
    copy.write_transcript("s-1", {make_message("m-1", Role::Person, "hi")});
    store.write_transcript("s-1", {});
    // Both refused writes are silent as well: the two lines printed at the first read are the only
    // notice.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(transcripts / "s-1.json"), "[{");
    store.write_transcript("s-2", {});  // other files are written as usual
    EXPECT_EQ(read_file(transcripts / "s-2.json"), "[]");
}

TEST_F(SessionStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
    auto files = std::make_shared<FaultyFiles>();
    auto store = SessionStore::open(data.path(), files);
    store.write_index({make_indexed("s-1")});
    auto const before = read_file(root / "index.json");

    // The first failure comes while the new content is being written, the second at the rename,
    // when the content is complete. The write hook is switched off in between, or the second
    // attempt would never get as far as the rename.
    files->fail_write = [](fs::path const&) { return true; };
    store.write_index({make_indexed("s-2")});
    files->fail_write = [](fs::path const&) { return false; };
    files->fail_rename = [](fs::path const&) { return true; };
    store.write_index({make_indexed("s-3")});
    EXPECT_EQ(read_file(root / "index.json"), before);
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"index.json", "transcripts"}));

    // Without the seam: a target that is a non-empty folder, and a folder that is a file.
    auto real = SessionStore::open(data.path());
    // A file cannot be renamed over a folder, so this write fails at its last step and still has
    // to remove its own temporary file.
    fs::create_directories(transcripts / "s-4.json" / "inside");
    real.write_transcript("s-4", {});
    EXPECT_TRUE(fs::is_directory(transcripts / "s-4.json" / "inside"));
    EXPECT_EQ(names_in(transcripts), std::vector<std::string>{"s-4.json"});
    TempFolder other;
    // With a plain file in the place of `sessions`, no folder can be made beneath it. Opening must
    // still return a store, and the write must fail without replacing that file.
    write_file(other.path() / "sessions", "not a folder");
    auto broken = SessionStore::open(other.path());
    broken.write_index({make_indexed("s-1")});
    EXPECT_EQ(read_file(other.path() / "sessions"), "not a folder");
    EXPECT_EQ(names_in(other.path()), std::vector<std::string>{"sessions"});
}

TEST_F(SessionStoreTest, OpenRemovesTemporaryFilesOfCutShortWrites) {
    write_file(root / "index.tmp-0123456789abcdef", "[");
    write_file(transcripts / "s-1.side.tmp-fedcba9876543210", "[");
    write_file(root / "images" / (std::string(64, 'a') + ".tmp-0000000000000000"), "x");
    // This name ends in `keep` and not in 16 hex digits, so it is not one of the store's temporary
    // names and has to survive.
    write_file(root / "notes.tmp-keep", "mine");
    write_file(root / "index.json", "[]");
    (void)SessionStore::open(data.path());
    // The sweep takes files and not folders: `images` is empty now but stays.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"images", "index.json", "notes.tmp-keep", "transcripts"}));
    EXPECT_TRUE(names_in(transcripts).empty());
    EXPECT_TRUE(names_in(root / "images").empty());
}

TEST_F(SessionStoreTest, OpenRemovesTemporaryFilesInShowMeFolders) {
    auto const folder = root / "show-me" / "s-1";
    // Here `.tmp-` follows the whole file name behind a leading dot, while `index.tmp-` has only
    // the bare stem before it. The sweep has to catch both forms.
    write_file(folder / ".state.json.tmp-0123456789abcdef", "{");
    write_file(folder / "fork" / ".page.html.tmp-0123456789abcdef", "<");
    write_file(folder / "views.md", "notes");
    write_file(folder / "views.md.tmp-keep", "mine");
    (void)SessionStore::open(data.path());
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"fork", "views.md", "views.md.tmp-keep"}));
    // Only each session's own folder is swept, as each side chat's is.
    EXPECT_EQ(names_in(folder / "fork"), std::vector<std::string>{".page.html.tmp-0123456789abcdef"});
}

// A transcript over the size from which the store keeps replaced files, told apart by `round`.
std::vector<TranscriptEntry> large_transcript(int round) {
    // The text is 1 MiB plus 100 bytes for each round: round 3 gives 1048576 + 300 = 1048876
    // letters `d`. Length and letter both change with the round, so text left over from another
    // round cannot pass for this one. Rounds from 0 to 25 stay within the lower-case letters.
    return {make_message("round", Role::Claude, std::to_string(round)),
            make_message("m-1", Role::Claude, std::string((1u << 20) + 100 * round, static_cast<char>('a' + round)))};
}

// The inode stays with a file when it is renamed, so comparing inodes tells whether two names, or
// one name before and after a write, are the same file on disk. A failed `stat` gives 0, which
// means that two missing paths would compare equal.
ino_t inode(fs::path const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A spare is a large file that a write has replaced, kept under a `.spare-` name so that the next
// write can go over it instead of making a new file.
std::vector<std::string> spares_in(fs::path const& folder) {
    auto names = names_in(folder);
    std::erase_if(names, [](std::string const& name) { return !is_spare_name(name); });
    return names;
}

TEST_F(SessionStoreTest, LargeFilesAreWrittenOverTheFileTheWriteBeforeReplaced) {
    auto store = SessionStore::open(data.path());
    auto const target = transcripts / "s-1.json";
    store.write_transcript("s-1", large_transcript(1));
    // Two files take turns under the target's name. Round 1 writes file A. Round 2 writes file B
    // and keeps A as the spare. Round 3 writes over A and renames it into place, so the target has
    // the first inode again and B is now the spare.
    auto const first = inode(target);
    EXPECT_TRUE(spares_in(transcripts).empty());  // nothing was replaced
    store.write_transcript("s-1", large_transcript(2));
    ASSERT_EQ(spares_in(transcripts).size(), 1u);
    EXPECT_EQ(inode(transcripts / spares_in(transcripts)[0]), first);
    store.write_transcript("s-1", large_transcript(3));
    EXPECT_EQ(inode(target), first);
    EXPECT_TRUE(store.read_transcript("s-1") == large_transcript(3));
    ASSERT_EQ(spares_in(transcripts).size(), 1u);
    // If the spare were the same file as the target, the next write would change the live
    // transcript in place, and a write cut short would leave it half old and half new.
    EXPECT_NE(inode(transcripts / spares_in(transcripts)[0]), inode(target));

    // Small again: the spare goes.
    store.write_transcript("s-1", {make_message("m-1", Role::Claude, "short")});
    EXPECT_EQ(names_in(transcripts), std::vector<std::string>{"s-1.json"});

    // Spares of an earlier run are removed at open; a removed file's spare goes with it.
    store.write_transcript("s-1", large_transcript(4));
    store.write_transcript("s-1", large_transcript(5));
    store.write_side_transcript("s-1", large_transcript(6));
    store.write_side_transcript("s-1", large_transcript(7));
    EXPECT_EQ(spares_in(transcripts).size(), 2u);
    // Opening the folder again deletes the spares but must leave the targets alone, so the
    // transcript still reads back as round 5.
    auto reopened = SessionStore::open(data.path());
    EXPECT_EQ(names_in(transcripts), (std::vector<std::string>{"s-1.json", "s-1.side.json"}));
    EXPECT_TRUE(reopened.read_transcript("s-1") == large_transcript(5));
    reopened.write_side_transcript("s-1", large_transcript(8));
    reopened.write_side_transcript("s-1", large_transcript(9));
    EXPECT_EQ(spares_in(transcripts).size(), 1u);
    // An empty side transcript means deletion, so its file and its spare both go and only the main
    // transcript remains.
    reopened.write_side_transcript("s-1", {});
    EXPECT_EQ(names_in(transcripts), std::vector<std::string>{"s-1.json"});
}

// Each step of a write over a kept file failing: the target stays whole (old, or new when the
// write could go on another way), no stray name is left, and later writes work.
TEST_F(SessionStoreTest, AFailingStepOfAWriteOverAKeptFileLeavesTheTargetWhole) {
    auto const always = [](fs::path const&) { return true; };
    // `written` tells whether the write can still succeed in another way. If true, round 3 must
    // read back; if false, the write reports an error and round 2 is still there.
    struct Case {
        std::string_view step;
        std::function<void(FaultyFiles&)> fail;
        bool written;
    };
    // Two steps have a way round them: a fresh file can stand in for the kept one, and a failed
    // link does not stop the new content from going in. When the fresh file fails as well, or the
    // final rename does, nothing is left to try.
    Case const cases[] = {
        {"overwriting the kept file (a fresh file is written)", [&](FaultyFiles& f) { f.fail_overwrite = always; }, true},
        {"overwriting, then the fresh file",
         [&](FaultyFiles& f) {
             f.fail_overwrite = always;
             f.fail_write = always;
         },
         false},
        {"linking the replaced file aside", [&](FaultyFiles& f) { f.fail_link = always; }, true},
        {"the rename over the target", [&](FaultyFiles& f) { f.fail_rename = always; }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step);
        TempFolder folder;
        auto const files_folder = folder.path() / "sessions" / "transcripts";
        auto files = std::make_shared<FaultyFiles>();
        auto store = SessionStore::open(folder.path(), files);
        // Two good writes come first because the second one leaves the spare. Only then does the
        // write of round 3, with the failure switched on, have a kept file to go over.
        ASSERT_TRUE(store.write_transcript("s-1", large_transcript(1)));
        ASSERT_TRUE(store.write_transcript("s-1", large_transcript(2)));
        c.fail(*files);
        EXPECT_EQ(store.write_transcript("s-1", large_transcript(3)).has_value(), c.written);
        EXPECT_TRUE(store.read_transcript("s-1") == large_transcript(c.written ? 3 : 2));
        // All four hooks are switched off on the shared object and the store stays open, so the
        // rounds that follow also show that it kept no wrong idea of its spare after the failure.
        files->fail_overwrite = files->fail_write = files->fail_link = files->fail_rename = [](fs::path const&) {
            return false;
        };
        // Three rounds let the two files change places more than once. A stale spare would show up
        // as wrong text, an extra name or an inode shared with the target.
        for (int round = 4; round <= 6; ++round) {
            ASSERT_TRUE(store.write_transcript("s-1", large_transcript(round)));
            EXPECT_TRUE(store.read_transcript("s-1") == large_transcript(round));
            auto names = names_in(files_folder);
            auto const spares = spares_in(files_folder);
            ASSERT_EQ(spares.size(), 1u);
            EXPECT_EQ(names, (std::vector<std::string>{"s-1.json", spares[0]}));
            EXPECT_NE(inode(files_folder / spares[0]), inode(files_folder / "s-1.json"));
        }
    }
}

TEST_F(SessionStoreTest, SessionIdsThatMayNotNameFilesTouchNothing) {
    auto store = SessionStore::open(data.path());
    // Seen from `transcripts`, the id `../x` leads to this very file, so its unchanged text at the
    // end shows that no id got out of the folder.
    write_file(root / "x.json", "[]");
    // In turn: an empty id, one character over the limit, a path that climbs out, a dot, which
    // would mix with endings such as `.side`, a backslash, and a letter outside ASCII.
    for (std::string const& id : {std::string(), std::string(129, 'a'), std::string("../x"), std::string("a.b"),
                                 std::string("a\\b"), std::string("é")}) {
        store.write_transcript(id, {make_message("m-1", Role::Person, "hi")});
        store.write_side_transcript(id, {});
        store.write_subagents(id, {});
        store.write_commands(id, {});
        EXPECT_TRUE(store.read_transcript(id).empty());
    }
    EXPECT_TRUE(names_in(transcripts).empty());
    EXPECT_EQ(read_file(root / "x.json"), "[]");
    // The limit itself is allowed: 128 characters pass where 129 failed above.
    EXPECT_TRUE(is_store_id(std::string(128, 'Z')));
    EXPECT_TRUE(is_store_id("a-B_9"));
}

TEST_F(SessionStoreTest, IndexEntriesWithIdsThatMayNotNameFilesAreDropped) {
    auto store = SessionStore::open(data.path());
    // A bad id costs only its own entry and the good one between them survives. That differs from
    // an entry with a missing field, which makes the whole index unreadable.
    store.write_index({make_indexed(""), make_indexed("ok-1"), make_indexed(std::string(129, 'x'))});
    auto const index = store.read_index();
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].session.id, "ok-1");
}

TEST_F(SessionStoreTest, EmptyValues) {
    auto store = SessionStore::open(data.path());
    store.write_index({});
    store.write_workspaces({});
    store.write_transcript("s-1", {});
    store.write_commands("s-1", {});
    EXPECT_EQ(read_file(root / "index.json"), "[]");
    EXPECT_EQ(read_file(root / "workspaces.json"), "[]");
    EXPECT_EQ(read_file(transcripts / "s-1.json"), "[]");
    EXPECT_EQ(read_file(transcripts / "s-1.commands.json"), "[]");

    // An empty subagents map replaces an earlier file, so dropped transcripts stay dropped; where
    // there is no file, it makes none.
    ASSERT_TRUE(store.write_subagents("s-1", {}));
    ASSERT_TRUE(store.write_subagents_text("s-1", "{}"));
    EXPECT_FALSE(fs::exists(transcripts / "s-1.subagents.json"));
    store.write_subagents("s-1", {{"a", {make_message("m-1", Role::Claude, "hi")}}});
    store.write_subagents("s-1", {});
    EXPECT_EQ(read_file(transcripts / "s-1.subagents.json"), "{}");

    // An empty side transcript deletes the file; a missing file is fine.
    store.write_side_transcript("s-1", {make_message("m-1", Role::Person, "hi")});
    EXPECT_TRUE(fs::exists(transcripts / "s-1.side.json"));
    store.write_side_transcript("s-1", {});
    store.write_side_transcript("s-1", {});
    EXPECT_FALSE(fs::exists(transcripts / "s-1.side.json"));
}

TEST_F(SessionStoreTest, BadCommandsReadEmptyAndStayInPlace) {
    write_file(transcripts / "s-1.commands.json", "not json");
    auto store = SessionStore::open(data.path());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read_commands("s-1").empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(transcripts / "s-1.commands.json"), "not json");
}

TEST(Migrations, CodexChoice) {
    TempFolder data;
    write_file(data.path() / "sessions" / "agents.json", "{}");
    auto store = SessionStore::open(data.path());
    auto record = store.read_agents_record();
    // True tells the caller that the record changed and needs writing. That holds even here, where
    // there is no Codex choice to move, because setting the flag is itself a change.
    EXPECT_TRUE(migrate_codex_read_only_default(record));
    store.write_agents_record(record);
    // `list` and `default` are written as `null` when unset, while `remoteControl`,
    // `ownCorvaneAccount` and `corvaneEntries` are left out altogether.
    EXPECT_EQ(read_file(data.path() / "sessions" / "agents.json"),
              R"({"list":null,"default":null,"chosen":{},"codexReadOnlyMoved":true})");
    EXPECT_FALSE(migrate_codex_read_only_default(record));

    AgentsRecord chosen;
    // Both agents get the same mode, so the checks below show that only the Codex choice is moved.
    chosen.chosen[AgentId::Codex] = {.model = "m", .mode = "read-only"};
    chosen.chosen[AgentId::ClaudeCode] = {.model = "m", .mode = "read-only"};
    auto moved = chosen;
    EXPECT_TRUE(migrate_codex_read_only_default(moved));
    EXPECT_EQ(moved.chosen[AgentId::Codex].mode, "workspace-write");
    EXPECT_EQ(moved.chosen[AgentId::ClaudeCode].mode, "read-only");
    // With the flag already set, the same `read-only` choice is kept, so a person who picks it
    // again after the move does not lose it.
    chosen.codex_read_only_moved = true;
    auto kept = chosen;
    EXPECT_FALSE(migrate_codex_read_only_default(kept));
    EXPECT_EQ(kept, chosen);
}

TEST(Migrations, CodexSession) {
    struct Case {
        AgentId agent;
        Choice mode;
        std::string id_after;
    };
    // The id changes only when the agent is Codex and the mode is named `Ask for approval`. The id
    // alone does not decide: the second case has the same one under the name `Read only` and keeps
    // it.
    std::vector<Case> const cases{
        {AgentId::Codex, {"read-only", "Ask for approval", "d"}, "workspace-write"},
        {AgentId::Codex, {"read-only", "Read only", std::nullopt}, "read-only"},
        {AgentId::ClaudeCode, {"read-only", "Ask for approval", std::nullopt}, "read-only"},
    };
    for (auto const& c : cases) {
        auto session = testing_support::make_session("s-1");
        session.agent = c.agent;
        session.mode = c.mode;
        migrate_codex_read_only_session(session);
        // The second call shows that the move can be repeated: after the first, the id is no
        // longer `read-only`, and nothing changes further.
        migrate_codex_read_only_session(session);
        EXPECT_EQ(session.mode->id, c.id_after);
        EXPECT_EQ(session.mode->name, c.mode.name);
        EXPECT_EQ(session.mode->description, c.mode.description);
    }
    // No mode is set on this session, and the move must neither read through the empty value nor
    // fill it in.
    auto without = testing_support::make_session("s-1");
    without.agent = AgentId::Codex;
    migrate_codex_read_only_session(without);
    EXPECT_FALSE(without.mode);
}

TEST(StoreFiles, TemporaryNamesAndStems) {
    // Exactly 16 lower-case hex digits are required, so capitals fail and so do 15 digits. Opening
    // the store deletes files with such names, so a looser match could remove files that are not
    // its own.
    EXPECT_TRUE(is_temporary_name("index.tmp-0123456789abcdef"));
    EXPECT_FALSE(is_temporary_name("index.tmp-0123456789ABCDEF"));
    EXPECT_FALSE(is_temporary_name("index.tmp-0123456789abcde"));
    EXPECT_FALSE(is_temporary_name("index.json"));
    EXPECT_TRUE(is_spare_name("s-1.spare-0123456789abcdef"));
    EXPECT_FALSE(is_spare_name("s-1.spare-0123456789abcdeg"));
    EXPECT_FALSE(is_spare_name("s-1.tmp-0123456789abcdef"));
    // Only the last extension is dropped. Keeping `.side` gives the side transcript a stem
    // different from that of the main one.
    EXPECT_EQ(file_stem("/a/s-1.side.json"), "s-1.side");
    EXPECT_EQ(file_stem("/a/index.json"), "index");
}

}  // namespace
}  // namespace corvane
