/*
 * Checks the on-disk side of Show me against real temporary folders, along with the in-memory
 * registry of look pages. The fixture derives a session's paths without creating them, so a test
 * starts with no session on disk and writes just the files its case needs. A fork's drawing goes
 * from prepare_fork_file through a scratch file, which the test writes in the fork's place, to
 * accept_fork_drawing, which stores or drops it. Results are judged both by the returned value and
 * by the names and bytes left on disk. Failed writes and renames are injected through FaultyFiles.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "previews/look_pages.hpp"
#include "previews/show_me_store.hpp"
#include "util/scope_exit.hpp"
#include "../store/store_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::FaultyFiles;
using testing_support::names_in;
using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

class ShowMeStore : public ::testing::Test {
protected:
    // Members initialise in declaration order, and each path here is built from the one above it,
    // so the order of these three has to stay. Dereferencing the result for folder relies on "s-1"
    // passing the id rule.
    TempFolder temp;
    fs::path store = temp.path() / "sessions";
    ShowMeFolder folder = *show_me_paths(store, "s-1");

    // Takes raw text rather than a State, so malformed JSON and repeated keys can be put on disk
    // too.
    void state(std::string_view text) const { write_file(folder.folder / "state.json", text); }
    // The drawing lies under transcripts, not in the session's show-me folder, so it can exist
    // while folder.folder does not.
    void legacy(std::string_view text) const { write_file(folder.drawing, text); }
};

TEST_F(ShowMeStore, IdsThatNameAFolder) {
    // 128 characters is the longest id accepted here, and 129 is refused. Refusing dots and
    // slashes keeps an id such as ".." from climbing out of the store.
    EXPECT_TRUE(show_me_paths(store, std::string(128, 'a')));
    EXPECT_TRUE(show_me_paths(store, "abc-09_z"));
    for (std::string const& bad : {std::string(129, 'a'), std::string("a.b"), std::string("a/b"), std::string("a b"),
                                  std::string(".."), std::string()})
        EXPECT_FALSE(show_me_paths(store, bad)) << bad;
    EXPECT_EQ(folder.folder, store / "show-me" / "s-1");
    EXPECT_EQ(folder.drawing, store / "transcripts" / "s-1.drawing.json");
    // The page scheme's id rule is the store's.
    EXPECT_FALSE(read_show_me_view_of(store, "../s-1"));
}

TEST_F(ShowMeStore, AFreshSessionAnswersNoViewsAndBothFiles) {
    auto const view = collect_show_me_view(folder);
    // The paths are pasted into the expected JSON unescaped, which works as long as the temporary
    // path holds no quote or backslash. Both file paths are named although neither file exists
    // yet.
    EXPECT_EQ(*json::to_text(view),
              R"({"renderer":null,"results":{},"files":{"views":")" + (folder.folder / "fork" / "views.md").string() +
                  R"(","page":")" + (folder.folder / "fork" / "page.html").string() + R"("}})");
    // Nothing is written by reading.
    EXPECT_FALSE(fs::exists(folder.folder));
}

TEST_F(ShowMeStore, StatesAsStored) {
    struct Row {
        std::string text;
        show_me::State state;
    };
    // A repeated key discards the whole record instead of letting the first or last value win. A
    // record may also be an array in field order, so ["views",{"page":"t-2"}] gives the renderer
    // Views and the turn t-2 for the page. An unknown key such as "other" is skipped, a missing
    // renderer stays empty, and text that is no JSON reads as the empty state.
    std::vector<Row> const rows{
        {R"({"renderer":"page"})", {.renderer = Renderer::Page, .after_turn = {}}},
        {R"({"renderer":"page","renderer":"views"})", {}},
        {R"(["views",{"page":"t-2"}])", {.renderer = Renderer::Views, .after_turn = {{Renderer::Page, "t-2"}}}},
        {R"({"other":1,"afterTurn":{"views":"t"}})", {.renderer = std::nullopt, .after_turn = {{Renderer::Views, "t"}}}},
        {"not json", {}},
    };
    // Each row overwrites the same state.json, so the load has to read the disk anew every time.
    for (auto const& row : rows) {
        state(row.text);
        EXPECT_EQ(load_show_me_state(folder), row.state) << row.text;
    }
}

TEST_F(ShowMeStore, AViewNeedsBothItsEntryAndItsFile) {
    // The two renderers now lack opposite halves: the page has an entry but no file, and views
    // gets a file but no entry.
    state(R"({"renderer":"page","afterTurn":{"page":"t-1"}})");
    write_file(folder.folder / "views.md", "notes without an entry");
    EXPECT_FALSE(read_show_me_view(folder, Renderer::Page));
    EXPECT_FALSE(read_show_me_view(folder, Renderer::Views));
    // These two bytes are not valid UTF-8, so the page still has no view although its entry and
    // its file both exist.
    write_file(folder.folder / "page.html", "\xff\xfe");
    EXPECT_FALSE(read_show_me_view(folder, Renderer::Page));
    write_file(folder.folder / "page.html", "<p>page</p>");
    auto const view = collect_show_me_view(folder);
    EXPECT_EQ(view.renderer, Renderer::Page);
    // views.md is still on disk here, yet without an entry it stays out of the results.
    EXPECT_EQ(view.results, (std::map<Renderer, ShowMeResult>{{Renderer::Page, {"<p>page</p>", "t-1"}}}));
    EXPECT_EQ(read_show_me_view_of(store, "s-1"), "<p>page</p>");
    EXPECT_FALSE(read_show_me_view_of(store, "s-2"));
}

TEST_F(ShowMeStore, AFifoOrALinkToDevZeroInPlaceOfAFileAnswersAsNoView) {
    for (bool const fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFOs" : "links to /dev/zero");
        // A fresh folder for each pass keeps the FIFOs of the first out of the way of the links of
        // the second.
        TempFolder other;
        auto const at = *show_me_paths(other.path() / "sessions", "s-1");
        fs::create_directories(at.folder);
        fs::create_directories(at.drawing.parent_path());
        for (auto const& path : {at.folder / "state.json", at.folder / "page.html", at.drawing}) {
            // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never
            // reaches an end, so a plain open and read would hang or grow without limit.
            if (fifo)
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            else
                fs::create_symlink("/dev/zero", path);
        }
        auto const no_view = [&] {
            EXPECT_FALSE(read_show_me_view_of(other.path() / "sessions", "s-1"));
            EXPECT_TRUE(collect_show_me_view(at).results.empty());
        };
        // In this round state.json and the legacy drawing are special files themselves, so the
        // readers meet one before they know of any view.
        ASSERT_TRUE(testing_support::answers_in_child(no_view));
        // A state that names the page, whose file is the special one.
        fs::remove(at.folder / "state.json");
        // The special file had to be removed first, since a write to that path would go into the
        // FIFO or the device and leave no regular state file.
        write_file(at.folder / "state.json", R"({"renderer":"page","afterTurn":{"page":"t-1"}})");
        ASSERT_TRUE(testing_support::answers_in_child(no_view));
    }
}

TEST_F(ShowMeStore, TheLegacyDrawingIsTakenOverOnceWhenItHoldsText) {
    // A drawing of whitespace alone counts as none, and no folder is made for it, so the takeover
    // stays open for a later record that holds text.
    legacy(R"({"drawing":"  \n\t ","afterTurn":"t-0"})");
    EXPECT_EQ(load_show_me_state(folder), show_me::State{});
    EXPECT_FALSE(fs::exists(folder.folder));

    legacy(R"({"drawing":"# Notes","afterTurn":"t-3"})");
    auto const state = load_show_me_state(folder);
    // The legacy record names no renderer. Its drawing becomes the views entry, and Views becomes
    // the chosen renderer because none was chosen before.
    EXPECT_EQ(state, (show_me::State{.renderer = Renderer::Views, .after_turn = {{Renderer::Views, "t-3"}}}));
    EXPECT_EQ(read_file(folder.folder / "views.md"), "# Notes");
    EXPECT_EQ(read_file(folder.folder / "state.json"), R"({"renderer":"views","afterTurn":{"views":"t-3"}})");
    // The takeover copies the drawing and leaves the legacy file in place, so it is the stored
    // views entry that prevents a second takeover.
    EXPECT_TRUE(fs::exists(folder.drawing));
    // Once the views entry is there, the legacy file is not read again.
    legacy(R"({"drawing":"# Other","afterTurn":"t-9"})");
    EXPECT_EQ(load_show_me_state(folder), state);
    EXPECT_EQ(read_file(folder.folder / "views.md"), "# Notes");
    // A chosen renderer stays chosen.
    TempFolder other;
    auto second = *show_me_paths(other.path(), "s-1");
    write_file(second.folder / "state.json", R"({"renderer":"page"})");
    write_file(second.drawing, R"({"drawing":"x","afterTurn":"t"})");
    EXPECT_EQ(load_show_me_state(second).renderer, Renderer::Page);
    // Both keys of the legacy record are required.
    TempFolder third;
    auto partial = *show_me_paths(third.path(), "s-1");
    write_file(partial.drawing, R"({"drawing":"x"})");
    EXPECT_EQ(load_show_me_state(partial), show_me::State{});
}

TEST_F(ShowMeStore, TheChosenRendererIsKept) {
    // Choosing a renderer needs no view and no existing folder. The state is written with an empty
    // afterTurn, so the choice alone makes no view appear.
    set_show_me_renderer(folder, Renderer::Page);
    EXPECT_EQ(collect_show_me_view(folder).renderer, Renderer::Page);
    EXPECT_EQ(read_file(folder.folder / "state.json"), R"({"renderer":"page","afterTurn":{}})");
}

TEST_F(ShowMeStore, ForkOutcomes) {
    // No view yet: the scratch file is removed (absent is fine).
    auto fork = prepare_fork_file(folder, Renderer::Page);
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->path, folder.folder / "fork" / "page.html");
    EXPECT_FALSE(fs::exists(fork->path));
    EXPECT_TRUE(std::holds_alternative<redraw_reply::None>(accept_fork_drawing(folder, *fork, "t-1")));
    // A blank scratch file answers None just as a missing one does, but it is also removed.
    write_file(fork->path, " \n ");
    EXPECT_TRUE(std::holds_alternative<redraw_reply::None>(accept_fork_drawing(folder, *fork, "t-1")));
    EXPECT_FALSE(fs::exists(fork->path));

    write_file(fork->path, "<p>one</p>\n");
    auto drawn = accept_fork_drawing(folder, *fork, "t-1");
    // The text is kept byte for byte, trailing newline included; whitespace matters only when
    // deciding whether the file is blank.
    EXPECT_EQ(drawn, RedrawReply(redraw_reply::Drawing{.drawing = "<p>one</p>\n", .after_turn = "t-1", .usage = {}}));
    // The usage stays empty at this level and is written as null. The run that calls this adds the
    // figures to its own reply.
    EXPECT_EQ(*json::to_text(drawn), R"({"drawing":"<p>one</p>\n","afterTurn":"t-1","usage":null})");
    EXPECT_FALSE(fs::exists(fork->path));
    EXPECT_EQ(read_show_me_view(folder, Renderer::Page)->text, "<p>one</p>\n");

    // The next run starts from the current view; leaving it as it is changes only the turn.
    fork = prepare_fork_file(folder, Renderer::Page);
    EXPECT_EQ(read_file(fork->path), "<p>one</p>\n");
    auto const before = fs::last_write_time(folder.folder / "page.html");
    auto const inode_before = fs::hard_link_count(folder.folder / "page.html");
    auto unchanged = accept_fork_drawing(folder, *fork, "t-2");
    EXPECT_EQ(*json::to_text(unchanged), R"({"unchanged":true,"afterTurn":"t-2"})");
    EXPECT_EQ(fs::last_write_time(folder.folder / "page.html"), before);
    EXPECT_EQ(fs::hard_link_count(folder.folder / "page.html"), inode_before);
    // The turn moves from t-1 to t-2 in state.json while page.html keeps its old write time.
    EXPECT_EQ(read_show_me_view(folder, Renderer::Page)->after_turn, "t-2");
    EXPECT_EQ(names_in(folder.folder), (std::vector<std::string>{"fork", "page.html", "state.json"}));
}

TEST_F(ShowMeStore, AFolderThatIsALinkLeadsNowhereOutOfTheStore) {
    // A view folder elsewhere, with a page the session never drew.
    fs::path const elsewhere = temp.path() / "holder" / "s-1";
    // The outside state names both renderers and both files exist, so a reader that followed the
    // link would find complete views and the checks below would fail.
    write_file(elsewhere / "state.json", R"({"renderer":"page","afterTurn":{"page":"t-1","views":"t-1"}})");
    write_file(elsewhere / "page.html", "<p>not ours</p>");
    write_file(elsewhere / "views.md", "not ours");
    write_file(elsewhere / "fork" / "page.html", "<p>scratch</p>");
    std::vector<std::string> const names_before = names_in(elsewhere);
    struct Case {
        char const* name;
        fs::path link;
        fs::path target;
    };
    for (auto const& c : std::vector<Case>{
             {"the session's folder", folder.folder, elsewhere},
             {"the show-me folder", folder.folder.parent_path(), elsewhere.parent_path()},
             {"the fork folder", folder.folder / "fork", elsewhere / "fork"},
         }) {
        // remove_all deletes a symbolic link itself and does not follow it, so the outside folder
        // survives from one case to the next.
        fs::remove_all(store);
        // Just the parent is created, because the link needs its own name to be free.
        fs::create_directories(c.link.parent_path());
        // With only the fork folder linked, the session's own folder is real. Its page gives
        // prepare_fork_file something it would copy over the outside scratch file if it followed
        // the link.
        if (c.link == folder.folder / "fork") {
            state(R"({"renderer":"page","afterTurn":{"page":"t-0"}})");
            write_file(folder.folder / "page.html", "<p>ours</p>");
        }
        fs::create_directory_symlink(c.target, c.link);

        // In the fork case the session's own state and page are real and readable, so these checks
        // for emptiness fit the other two cases only.
        if (c.link != folder.folder / "fork") {
            EXPECT_EQ(load_show_me_state(folder), show_me::State{}) << c.name;
            EXPECT_FALSE(read_show_me_view_of(store, "s-1")) << c.name;
            EXPECT_TRUE(collect_show_me_view(folder).results.empty()) << c.name;
        }
        EXPECT_FALSE(prepare_fork_file(folder, Renderer::Page)) << c.name;
        // prepare_fork_file has refused, so the scratch path is built directly to reach
        // accept_fork_drawing anyway. The file behind the link holds text, which would be taken in
        // and then deleted if the link were followed.
        ForkFile const fork = fork_file_of(folder, Renderer::Page);
        EXPECT_TRUE(std::holds_alternative<redraw_reply::None>(accept_fork_drawing(folder, fork, "t-2"))) << c.name;
        set_show_me_renderer(folder, Renderer::Views);
        EXPECT_FALSE(write_show_me_state(folder, show_me::State{})) << c.name;
        // Nothing there was read into the store, changed or removed.
        EXPECT_EQ(names_in(elsewhere), names_before) << c.name;
        EXPECT_EQ(read_file(elsewhere / "state.json"), R"({"renderer":"page","afterTurn":{"page":"t-1","views":"t-1"}})")
            << c.name;
        EXPECT_EQ(read_file(elsewhere / "fork" / "page.html"), "<p>scratch</p>") << c.name;
    }
}

TEST_F(ShowMeStore, WritesLeaveNoTemporaryFile) {
    FaultyFiles files;
    ASSERT_TRUE(write_show_me_file(files, folder.folder / "views.md", "a"));
    EXPECT_EQ(names_in(folder.folder), std::vector<std::string>{"views.md"});
    // A rename fails after the temporary file has been written, so the writer has to delete that
    // file and leave the old "a" in place.
    files.fail_rename = [](fs::path const&) { return true; };
    EXPECT_FALSE(write_show_me_file(files, folder.folder / "views.md", "b"));
    EXPECT_EQ(names_in(folder.folder), std::vector<std::string>{"views.md"});
    // Renames work again, so the next failure comes from the write step alone.
    files.fail_rename = [](fs::path const&) { return false; };
    files.fail_write = [](fs::path const&) { return true; };
    EXPECT_FALSE(write_show_me_file(files, folder.folder / "views.md", "c"));
    EXPECT_EQ(names_in(folder.folder), std::vector<std::string>{"views.md"});
    EXPECT_EQ(read_file(folder.folder / "views.md"), "a");

    // A drawing that cannot be stored answers none and leaves the state as it was.
    ShowMeFolder faulty = folder;
    // The copy keeps the fixture's own folder free of faults. It points at the local files object,
    // which must outlive its use.
    faulty.files = &files;
    // The prefix matches the page's temporary name but not .state.json.tmp-, so a state write
    // would still succeed. The missing state.json at the end therefore shows that no entry is
    // written for a page that was not stored.
    files.fail_write = [](fs::path const& path) { return path.filename().string().starts_with(".page.html"); };
    auto fork = prepare_fork_file(faulty, Renderer::Page);
    ASSERT_TRUE(fork);
    write_file(fork->path, "<p>x</p>");
    EXPECT_TRUE(std::holds_alternative<redraw_reply::None>(accept_fork_drawing(faulty, *fork, "t")));
    EXPECT_FALSE(fs::exists(folder.folder / "state.json"));
}

TEST_F(ShowMeStore, TemporaryNamesAreTheStoreSweepsToo) {
    FaultyFiles files;
    std::vector<std::string> seen;
    // The hook sees the path that is really written first, which is the temporary name and not
    // state.json.
    files.before_write = [&](fs::path const& path) { seen.push_back(path.filename().string()); };
    ASSERT_TRUE(write_show_me_file(files, folder.folder / "state.json", "{}"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].starts_with(".state.json.tmp-")) << seen[0];
    // The name has to satisfy the store's own test for temporary files, so a change to the pattern
    // must be made on both sides.
    EXPECT_TRUE(is_temporary_name(seen[0]));
}

TEST(LookPagesRegistry, RegistersReplacesAndRemoves) {
    LookPages pages;
    auto const id = pages.register_page("<p>a</p>");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_NE(pages.register_page("<p>b</p>"), id);
    EXPECT_EQ(pages.page(id), "<p>a</p>");
    pages.set(id, "<p>c</p>");
    EXPECT_EQ(pages.page(id), "<p>c</p>");
    pages.remove(id);
    // Removing an id that is already gone does nothing, so a cleanup guard need not know whether
    // the page is still registered.
    pages.remove(id);
    EXPECT_FALSE(pages.page(id));
    std::string kept;
    {
        // This goes to the shared registry behind look_pages(), not to the local one above. The id
        // is declared outside the block so that it can be looked up after the guard has run.
        kept = register_look_page("<p>g</p>");
        ScopeExit const remove_page([&] { look_pages().remove(kept); });
        EXPECT_EQ(look_pages().page(kept), "<p>g</p>");
    }
    EXPECT_FALSE(look_pages().page(kept));
    // The guard removes its page on an exception's way out too.
    std::string leaked;
    try {
        leaked = register_look_page("<p>t</p>");
        ScopeExit const remove_page([&] { look_pages().remove(leaked); });
        // Unwinding runs the guard before the handler is entered, so the page is gone by the time
        // the test goes on.
        throw std::runtime_error("unexpected");
    } catch (std::runtime_error const&) {
    }
    EXPECT_FALSE(look_pages().page(leaked));
}

}  // namespace
}  // namespace corvane
