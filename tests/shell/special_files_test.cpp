// What stands at a path the program reads is not always a file it wrote: a FIFO (which blocks an
// ordinary open until someone writes), a link to /dev/zero (which never ends) or a link out of its
// folder. Every read path of the program answers at once, reads only regular files, and follows a
// link only where the folder may hold the person's own links (never in the kept images, which the
// store alone writes).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/person_files.hpp"
#include "agents/runner_spec.hpp"
#include "conversation/running_commands.hpp"
#include "git/diffs.hpp"
#include "previews/listeners.hpp"
#include "shell/uri_schemes.hpp"
#include "shell/windows.hpp"
#include "side_chat/fork/fork_answers.hpp"
#include "side_chat/side_chat_texts.hpp"
#include "store/kept_images.hpp"
#include "store/session_store.hpp"
#include "store/side_chat_files.hpp"
#include "store/store_files.hpp"
#include "util/usage.hpp"
#include "../store/store_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;
using testing_support::answers_in_child;

enum class Special { Fifo, LinkToZero, LinkOut };

char const* describe(Special kind) {
    switch (kind) {
        case Special::Fifo: return " as a FIFO";
        case Special::LinkToZero: return " as a link to /dev/zero";
        case Special::LinkOut: return " as a link out of its folder";
    }
    return "";
}

std::string const image_id(64, 'a');
std::string const png_bytes("\x89PNG\r\n\x1a\nfrom elsewhere", 22);

struct Case {
    char const* name;
    fs::path where;       // under the test's folder
    std::string outside;  // what the regular file a link out of the folder leads to holds
    // Reads through the program's own path and checks the answer; `root` is the test's folder.
    std::function<void(fs::path const& root, Special kind)> read;
};

std::vector<Case> read_paths() {
    auto store_at = [](fs::path const& root) { return SessionStore::open(root / "data"); };
    auto refused = [](Special kind) { return kind != Special::LinkOut; };
    return {
        // The data folder: the person may keep a file elsewhere through a link.
        {"index", "data/sessions/index.json", "",
         [=](fs::path const& root, Special kind) {
             auto const sessions = store_at(root).read_index();
             if (refused(kind)) EXPECT_TRUE(sessions.empty());
             else {
                 ASSERT_EQ(sessions.size(), 1u);
                 EXPECT_EQ(sessions[0].session.id, "s-linked");
             }
         }},
        {"workspaces", "data/sessions/workspaces.json", "[]",
         [=](fs::path const& root, Special) { EXPECT_TRUE(store_at(root).read_workspaces().empty()); }},
        {"agents", "data/sessions/agents.json", "{}",
         [=](fs::path const& root, Special) { (void)store_at(root).read_agents_record(); }},
        {"transcript", "data/sessions/transcripts/s1.json", "[]",
         [=](fs::path const& root, Special) { EXPECT_TRUE(store_at(root).read_transcript("s1").empty()); }},
        {"side transcript", "data/sessions/transcripts/s1.side.json", "[]",
         [=](fs::path const& root, Special) { EXPECT_TRUE(store_at(root).read_side_transcript("s1").empty()); }},
        {"commands", "data/sessions/transcripts/s1.commands.json", "[]",
         [=](fs::path const& root, Special) { EXPECT_TRUE(store_at(root).read_commands("s1").empty()); }},
        {"subagents", "data/sessions/transcripts/s1.subagents.json", "[]",
         [=](fs::path const& root, Special) { EXPECT_TRUE(store_at(root).read_subagents("s1").empty()); }},
        {"side chat state", "data/sessions/side-chat/s1/state.json", "",
         [=](fs::path const& root, Special kind) {
             EXPECT_EQ(store_at(root).read_side_chat_state("s1").has_value(), !refused(kind));
         }},
        {"side chat name", "data/sessions/side-chat/s1/name", "old",
         [=](fs::path const& root, Special kind) {
             SideChat side;
             side.name = "n";
             store_at(root).write_side_chat_state("s1", side);
             auto const name = root / "data/sessions/side-chat/s1/name";
             if (kind == Special::LinkOut) {
                 // Written where the file lives: the link stays.
                 EXPECT_TRUE(fs::is_symlink(name));
                 EXPECT_EQ(testing_support::read_file(root / "outside"), side_chat_name_text("n"));
             } else {
                 EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
                 EXPECT_EQ(testing_support::read_file(name), side_chat_name_text("n"));
             }
         }},
        {"windows.json", "data/windows.json", R"([{"label":"main","lastProject":"/p"}])",
         [=](fs::path const& root, Special kind) {
             auto const text = shell::read_utf8_file(root / "data/windows.json");
             EXPECT_EQ(text.has_value(), !refused(kind));
         }},
        {"last-project.txt", "data/last-project.txt", "/projects/one",
         [=](fs::path const& root, Special kind) {
             auto const text = shell::read_utf8_file(root / "data/last-project.txt");
             if (refused(kind)) EXPECT_FALSE(text.has_value());
             else EXPECT_EQ(text, "/projects/one");
         }},
        // The kept images: only the store writes there, so no link is followed out of the folder.
        {"image scheme", "data/sessions/images/" + image_id + ".png", png_bytes,
         [=](fs::path const& root, Special) {
             auto const response = shell::serve_image(root / "data/sessions", "corvane-image://localhost/" + image_id);
             EXPECT_EQ(response.status, 404);
             EXPECT_TRUE(response.body.empty());
         }},
        {"kept image", "data/sessions/images/" + image_id + ".png", png_bytes,
         [=](fs::path const& root, Special) {
             auto const store = store_at(root);
             EXPECT_FALSE(read_kept_image_file(store.images_folder(), image_id, ImageType{"image/png", "png"}));
             MessageImage image;
             image.id = image_id;
             image.mime_type = "image/png";
             EXPECT_FALSE(load_message_image(store.images_folder(), image));
         }},
        // An image an agent names: links are followed to a regular file.
        {"named image", "named/shot.png", png_bytes,
         [=](fs::path const& root, Special kind) {
             auto const kept = keep_named_image(root / "kept", (root / "named/shot.png").string());
             EXPECT_EQ(kept.has_value(), !refused(kind));
         }},
        // The person's own files, read where they live.
        {"person's file", "home/.claude.json", "{}",
         [=](fs::path const& root, Special kind) {
             EXPECT_EQ(read_whole_file(root / "home/.claude.json").has_value(), !refused(kind));
         }},
        {"fork settings", "home/.claude/settings.json", R"({"disableAllHooks":true})",
         [=](fs::path const& root, Special kind) {
             RunnerSpec start;
             start.fork = ForkDescription{"c"};
             start.fork_kind = 2;
             start.read_only_by_hook = true;
             auto const refusal = check_hooks_enabled(start, root / "work", root / "home", root / "none.json");
             EXPECT_EQ(refusal.has_value(), !refused(kind));
         }},
        {"untracked file", "repo/new.txt", "one\ntwo\n",
         [=](fs::path const& root, Special kind) {
             auto const change = untracked_change(root / "repo", "new.txt", {});
             // A link is one added line, never read; a FIFO or device is no change to count.
             if (kind == Special::Fifo) EXPECT_FALSE(change.has_value());
             else {
                 ASSERT_TRUE(change.has_value());
                 EXPECT_EQ(change->added, 1u);
             }
         }},
        // What agents write: their output files and transcripts.
        {"command output", "work/out.log", "secret\n",
         [=](fs::path const& root, Special) {
             auto const work = (root / "work").string();
             EXPECT_FALSE(read_output_file((root / "work/out.log").string(), work, std::nullopt).has_value());
         }},
        {"output tail", "logs/server.log", "Local: http://localhost:5173/\n",
         [=](fs::path const& root, Special kind) {
             auto const found = previews::read_output_tail(root / "logs/server.log", 42);
             EXPECT_EQ(found.has_value(), !refused(kind));
         }},
        {"conversation start", "projects/p/c1.jsonl", "{}\n{\"uuid\":\"u1\"}\n",
         [=](fs::path const& root, Special kind) {
             auto const start = find_conversation_start(root / "projects", "c1", "u1");
             if (refused(kind)) EXPECT_FALSE(start.has_value());
             else {
                 ASSERT_TRUE(start.has_value());
                 EXPECT_EQ(start->line, 2u);
             }
         }},
        {"cost state", "projects/p/c1.jsonl", "{\"type\":\"cost-state\",\"totalCostUSD\":1.5}\n",
         [=](fs::path const& root, Special kind) {
             auto const cost = read_cost_state(root / "projects", "c1");
             if (refused(kind)) EXPECT_FALSE(cost.has_value());
             else EXPECT_EQ(cost, 1.5);
         }},
    };
}

void make_special(fs::path const& root, Case const& c, Special kind) {
    auto const path = root / c.where;
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Special::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case Special::LinkToZero:
            fs::create_symlink("/dev/zero", path);
            break;
        case Special::LinkOut:
            if (c.where.filename() == "index.json") {
                // A whole index, written by a store of its own elsewhere.
                auto const elsewhere = SessionStore::open(root / "elsewhere");
                ASSERT_TRUE(elsewhere.write_index({testing_support::make_indexed("s-linked")}));
                fs::rename(root / "elsewhere/sessions/index.json", root / "outside");
            } else if (c.where.filename() == "state.json") {
                auto const elsewhere = SessionStore::open(root / "elsewhere");
                SideChat side;
                side.name = "linked";
                elsewhere.write_side_chat_state("s1", side);
                fs::rename(root / "elsewhere/sessions/side-chat/s1/state.json", root / "outside");
            } else {
                testing_support::write_file(root / "outside", c.outside);
            }
            fs::create_symlink(root / "outside", path);
            break;
    }
}

TEST(SpecialFiles, EveryReadPathAnswersAtOnceAndReadsOnlyRegularFiles) {
    for (auto const& c : read_paths()) {
        for (auto const kind : {Special::Fifo, Special::LinkToZero, Special::LinkOut}) {
            SCOPED_TRACE(std::string(c.name) + describe(kind));
            TempFolder root;
            fs::create_directories(root.path() / "data/sessions");
            make_special(root.path(), c, kind);
            // In a child, so that a read that hangs or grows without end fails the case instead of
            // the whole run.
            EXPECT_TRUE(answers_in_child([&] { c.read(root.path(), kind); }))
                << "the read did not answer, or answered wrongly (see the child's lines above)";
        }
    }
}

TEST(SpecialFiles, TheStoreGoesOnWritingOverWhatItRefused) {
    for (auto const kind : {Special::Fifo, Special::LinkToZero}) {
        SCOPED_TRACE(describe(kind));
        TempFolder root;
        Case const index{"index", "data/sessions/index.json", "", {}};
        make_special(root.path(), index, kind);
        auto const store = SessionStore::open(root.path() / "data");
        EXPECT_TRUE(store.read_index().empty());
        EXPECT_TRUE(store.write_index({}));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root.path() / index.where)));
    }
}

TEST(SpecialFiles, AnIndexKeptElsewhereThroughALinkIsReadAndWrittenWhereItLives) {
    TempFolder root;
    Case const index{"index", "data/sessions/index.json", "", {}};
    make_special(root.path(), index, Special::LinkOut);
    auto const store = SessionStore::open(root.path() / "data");
    ASSERT_EQ(store.read_index().size(), 1u);
    ASSERT_TRUE(store.write_index({testing_support::make_indexed("s-one"), testing_support::make_indexed("s-two")}));
    EXPECT_TRUE(fs::is_symlink(root.path() / index.where));
    EXPECT_EQ(store.read_index().size(), 2u);
    // Nothing of the writes is left beside the link or beside its target.
    for (auto const& folder : {root.path() / "data/sessions", root.path()})
        for (char const* left : {".tmp-", ".spare-"})
            EXPECT_FALSE(testing_support::any_name_contains(folder, left)) << folder << " " << left;
}

}  // namespace
}  // namespace corvane
