// A side chat's folder and files: which ids name a folder, the exact bytes of `state.json` and
// `name`, a `name` left alone when unchanged, an atomic write that fails cleanly, the guard script
// over the written `name` file, and the sweep of leftovers at open.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "store/session_store.hpp"
#include "store/side_chat_files.hpp"
#include "store_test_support.hpp"

namespace corvane {
namespace {

using testing_support::FaultyFiles;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// Fills in fixed values so that `state.json` can be compared with one exact string. `working` is
// true because the tests need to see it written as true and read back as false.
SideChat named(std::string name) {
    SideChat side;
    side.name = std::move(name);
    side.session = "the session";
    side.forked_at = "2026-01-02T03:04:05Z";
    side.opened = true;
    side.working = true;
    return side;
}

TEST(SideChatFiles, OnlyStoreIdsNameAFolder) {
    struct Case {
        std::string id;
        bool accepted;
    };
    // The rule is the one for transcripts: 1 to 128 characters, each an ASCII letter, a digit, `-`
    // or `_`. The last id is a single accented letter in UTF-8, refused because its bytes lie
    // outside ASCII.
    for (auto const& c : {Case{"a", true}, Case{std::string(128, 'x'), true}, Case{"Az09-_", true},
                          Case{"", false}, Case{std::string(129, 'x'), false}, Case{"a/b", false}, Case{".", false},
                          Case{"a b", false}, Case{"\xc3\xa9", false}}) {
        auto dir = side_chat_dir("/store", c.id);
        EXPECT_EQ(dir.has_value(), c.accepted) << c.id;
        if (dir) {
            EXPECT_EQ(*dir, std::filesystem::path("/store/side-chat") / c.id);
        }
    }
}

TEST(SideChatFiles, StateAndNameHoldTheirExactBytesAndReadBack) {
    TempFolder temp;
    auto store = SessionStore::open(temp.path());
    SideChat side = named("say \"hi\" \\ now");
    // A pending question lives only in memory: it has no key in the expected JSON and is gone
    // after reading back.
    side.pending.push_back(pending_request::Question{});
    store.write_side_chat_state("s1", side);
    auto const dir = store.root() / "side-chat" / "s1";

    EXPECT_EQ(read_file(dir / "state.json"),
              "{\"name\":\"say \\\"hi\\\" \\\\ now\",\"session\":\"the session\",\"forkedAt\":\"2026-01-02T03:04:05Z\","
              "\"conversation\":null,\"firstPrompt\":null,\"opened\":true,\"told\":false,\"note\":null,"
              "\"opening\":null,\"working\":true,\"stopReason\":null,\"refusesCommands\":true,\"continues\":false}");
    // The file holds two lines, each a JSON value of its own: the name as a string, then a hook
    // answer that denies the tool call and gives the delivery as its reason. The reason puts the
    // raw name between quotes and is escaped once as a whole, so the quotes around `hi` carry one
    // backslash and not three.
    EXPECT_EQ(read_file(dir / "name"),
              "\"say \\\"hi\\\" \\\\ now\"\n"
              "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
              "\"permissionDecisionReason\":\"Sent: Corvane delivered this to \\\"say \\\"hi\\\" \\\\ now\\\". Don't "
              "send it again.\"}}\n");

    auto back = store.read_side_chat_state("s1");
    ASSERT_TRUE(back.has_value());
    // It was stored as `true` above, but loading does not bring back a run that was in progress.
    EXPECT_FALSE(back->working);
    EXPECT_EQ(back->name, side.name);
    EXPECT_TRUE(back->pending.empty());
    write_file(dir / "state.json", "{not json");
    // Broken JSON and a refused id both come back as no value, so the caller cannot tell one from
    // the other.
    EXPECT_FALSE(store.read_side_chat_state("s1").has_value());
    EXPECT_FALSE(store.read_side_chat_state("no/such").has_value());
}

TEST(SideChatFiles, AnUnchangedNameFileIsLeftAloneAndAnEmptyNameDeletesIt) {
    TempFolder temp;
    auto store = SessionStore::open(temp.path());
    auto const name = store.root() / "side-chat" / "s1" / "name";
    store.write_side_chat_state("s1", named("n"));
    struct stat before {};
    ASSERT_EQ(::stat(name.c_str(), &before), 0);
    SideChat again = named("n");
    // Changing `told` makes the state differ, so `state.json` has to be written again while the
    // name stays the same.
    again.told = true;
    store.write_side_chat_state("s1", again);
    struct stat after {};
    ASSERT_EQ(::stat(name.c_str(), &after), 0);
    // Inode and modification time together rule out both ways of rewriting: a rename would bring a
    // new inode, and a write in place would bring a new time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_NE(read_file(name.parent_path() / "state.json").find("\"told\":true"), std::string::npos);

    store.write_side_chat_state("s1", named(""));
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(SideChatFiles, AFailedRenameKeepsTheOldStateAndNoTemporaryFile) {
    TempFolder temp;
    auto files = std::make_shared<FaultyFiles>();
    auto store = SessionStore::open(temp.path(), files);
    store.write_side_chat_state("s1", named("old"));
    auto const dir = store.root() / "side-chat" / "s1";
    std::string const old_state = read_file(dir / "state.json");
    // The hook is set only after one good write, since there must be an old state to keep. The new
    // name would change both files, and neither may leave a temporary one behind.
    files->fail_rename = [](std::filesystem::path const&) { return true; };
    store.write_side_chat_state("s1", named("new"));
    EXPECT_EQ(read_file(dir / "state.json"), old_state);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"name", "state.json"}));
}

TEST(SideChatFiles, OpeningTheStoreSweepsLeftoverTemporaryFiles) {
    TempFolder temp;
    auto const dir = temp.path() / "sessions" / "side-chat" / "s1";
    // The files are put there before a store is opened, as writes cut short in an earlier run
    // would leave them. `notes.txt` has no `.tmp-` ending and must stay.
    write_file(dir / "state.tmp-0123456789abcdef", "x");
    write_file(dir / "name.tmp-0123456789abcdef", "x");
    write_file(dir / "notes.txt", "x");
    (void)SessionStore::open(temp.path());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"notes.txt"}));
}

}  // namespace
}  // namespace corvane
