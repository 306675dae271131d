// The git runner and session worktrees, against real git in temporary repositories.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "git/git_runner.hpp"
#include "git/git_test_support.hpp"
#include "git/session_folders.hpp"
#include "git/worktrees.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace corvane::git_testing;

TEST(RunGit, AnswersTrimmedOutputOrOneSentence) {
    TempFolder temp;
    std::string const commit = make_repository(temp.path());
    EXPECT_EQ(commit.size(), 40u);

    // Warnings on standard error of a run that succeeds are dropped.
    auto const head = run_git(temp.path(), environment(), {"rev-parse", "--abbrev-ref", "HEAD"}, 15s);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(*head, "main");

    struct Case {
        std::vector<std::string> args;
        Environment environment;
        std::string error;
    };
    Environment no_git = environment();
    no_git.emplace_back("PATH", temp.path().string());
    for (auto const& c : std::vector<Case>{
             // git's own message.
             {{"checkout", "-q", "no-such-branch"}, environment(), "error: pathspec 'no-such-branch' did not match any file(s) known to git"},
             // A failure without a message names the command.
             {{"rev-parse", "--verify", "--quiet", "nothing^{commit}"}, environment(), "git rev-parse failed"},
             // PATH (the last one) holds no git.
             {{"status"}, no_git, "Git is not installed on this PC."},
             // No PATH: the program cannot be found, and nothing says why.
             {{"status"}, {}, "git status did not finish"},
             // Whatever an address carries before "@" stays out of the sentence.
             {{"fetch", "https://u:tok@127.0.0.1:9/x.git"}, environment(), ""},
         }) {
        auto const ran = run_git(temp.path(), c.environment, c.args, 15s);
        ASSERT_FALSE(ran) << c.args.front();
        if (c.error.empty()) {
            EXPECT_EQ(ran.error().find("u:tok"), std::string::npos) << ran.error();
            EXPECT_NE(ran.error().find("https://127.0.0.1:9/x.git"), std::string::npos) << ran.error();
        } else {
            EXPECT_EQ(ran.error(), c.error) << c.args.front();
        }
    }

    // The byte runners: output unchanged, and one accepted exit code besides 0.
    fs::path const bin = temp.path() / "bin";
    write_script(bin / "git", "case \"$FAKE_GIT\" in\n"
                              "exit1) printf ' out\\n'; exit 1;;\n"
                              "exit2) printf ' out\\n'; echo 'fatal: two' >&2; exit 2;;\n"
                              "*) printf ' out\\n'; echo 'warning: noise' >&2;;\n"
                              "esac\n");
    Environment const fake = with_path(bin.string() + ":/usr/bin:/bin");
    auto with_mode = [&](char const* mode) {
        Environment env = fake;
        env.emplace_back("FAKE_GIT", mode);
        return env;
    };
    struct BytesCase {
        char const* mode;
        std::optional<std::uint32_t> accepted;
        GitResult bytes;
        GitResult text;
    };
    for (auto const& c : std::vector<BytesCase>{
             {"ok", std::nullopt, " out\n", "out"},
             {"exit1", 1, " out\n", std::unexpected("git diff failed")},
             {"exit1", std::nullopt, std::unexpected("git diff failed"), std::unexpected("git diff failed")},
             {"exit2", 1, std::unexpected("fatal: two"), std::unexpected("fatal: two")},
         }) {
        EXPECT_EQ(run_git_bytes(temp.path(), with_mode(c.mode), {"diff"}, c.accepted), c.bytes) << c.mode;
        if (!c.accepted) {
            EXPECT_EQ(run_git_text(temp.path(), with_mode(c.mode), {"diff"}), c.text) << c.mode;
        }
    }
    EXPECT_EQ(resolve_commit(temp.path(), environment(), "HEAD"), commit);
    EXPECT_EQ(resolve_commit(temp.path(), environment(), "nothing"), std::unexpected("git rev-parse failed"));
}

TEST(RepositoryLock, OneLockPerFolderHoweverItIsWritten) {
    TempFolder temp;
    fs::create_directories(temp.path() / "repo");
    auto const plain = repository_lock(temp.path() / "repo");
    EXPECT_EQ(repository_lock(temp.path() / "repo" / ".." / "repo"), plain);
    EXPECT_NE(repository_lock(temp.path()), plain);
}

TEST(SessionBranchName, SlugOfTheCardOrThePromptAndFourDigits) {
    struct Case {
        std::optional<std::string_view> card;
        std::string_view prompt;
        std::string slug;
    };
    for (auto const& c : std::vector<Case>{
             {"ABC-123", "ignored", "abc-123"},
             {"fix login page now", "ignored", "fix-login"},
             {std::nullopt, "Fix the Login page, then test it and ship", "fix-the-login-page-then"},
             // The word that would pass 32 characters stops the slug.
             {std::nullopt, "abcdefghijklmnop qrstuvwxyzabcdef ghij", "abcdefghijklmnop-qrstuvwxyzabcdef"},
             {std::nullopt, "abcdefghijklmnopqrstuvwxyzabcdefg", ""},
             {std::nullopt, "Ändere über Größe", "ndere-ber-gr-e"},
             {std::nullopt, "日本語のみ", ""},
         }) {
        std::string const name = session_branch_name(c.card, c.prompt);
        std::string const expected_start = c.slug.empty() ? "session-" : c.slug + "-";
        EXPECT_TRUE(name.starts_with(expected_start)) << name;
        EXPECT_EQ(name.size(), expected_start.size() + 4) << name;
        EXPECT_LE(name.size(), 38u);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << name;
    }
}

TEST(SessionWorktree, OneWorktreePerRepositoryOnTheNewBranch) {
    TempFolder temp;
    std::string const web = make_repository(temp.path() / "web");
    std::string const api = make_repository(temp.path() / "my api");
    fs::path const workspace = temp.path() / "workspace";

    auto const folder = add_session_worktree(
        workspace, "fix-login-3f2a", "fix-login-3f2a",
        {{"web", temp.path() / "web", web}, {"my api", temp.path() / "my api", api}}, environment());
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, workspace / ".sessions" / "fix-login-3f2a");
    for (std::string const name : {"web", "my api"}) {
        EXPECT_EQ(git(*folder / name, {"rev-parse", "--abbrev-ref", "HEAD"}), "fix-login-3f2a") << name;
        EXPECT_TRUE(fs::exists(*folder / name / "README")) << name;
    }
    std::ifstream ignore(workspace / ".sessions" / ".gitignore");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ignore), {}), "*\n");

    // The same folder again.
    auto const again = add_session_worktree(workspace, "fix-login-3f2a", "other", {}, environment());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().ends_with("fix-login-3f2a already exists")) << again.error();

    // Two starts racing for one folder name: exactly one gets it.
    for (int race = 0; race < 5; ++race) {
        std::string const name = "race-" + std::to_string(race);
        std::expected<fs::path, std::string> first, second;
        {
            std::jthread a([&] { first = add_session_worktree(workspace, name, name + "-a", {}, environment()); });
            std::jthread b([&] { second = add_session_worktree(workspace, name, name + "-b", {}, environment()); });
        }
        ASSERT_NE(first.has_value(), second.has_value()) << name;
        auto const& lost = first ? second : first;
        EXPECT_TRUE(lost.error().ends_with(name + " already exists")) << lost.error();
    }
}

TEST(SessionWorktree, TheIgnoreFileIsNeverWrittenThroughALinkNorOverAFileThatStands) {
    TempFolder temp;
    fs::path const outside = temp.path() / "outside";
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> plant;
    };
    for (auto const& c : std::vector<Case>{
             {"a dangling link", [&](fs::path const& ignore) { fs::create_symlink(outside, ignore); }},
             {"a link to a file", [&](fs::path const& ignore) {
                  write_file(outside, "mine\n");
                  fs::create_symlink(outside, ignore);
              }},
             {"the person's own file", [&](fs::path const& ignore) { write_file(ignore, "mine\n"); }},
         }) {
        fs::remove_all(temp.path() / "workspace");
        fs::remove(outside);
        fs::path const sessions = temp.path() / "workspace" / ".sessions";
        fs::create_directories(sessions);
        c.plant(sessions / ".gitignore");
        bool const was_link = fs::is_symlink(sessions / ".gitignore");
        bool const outside_there = fs::exists(outside);
        auto const folder = add_session_worktree(temp.path() / "workspace", "s-1", "s-1", {}, environment());
        ASSERT_TRUE(folder) << c.name << ": " << folder.error();
        EXPECT_EQ(fs::is_symlink(sessions / ".gitignore"), was_link) << c.name;
        // A dangling link stays dangling: nothing appears outside the workspace.
        EXPECT_EQ(fs::exists(outside), outside_there) << c.name;
        if (outside_there) {
            EXPECT_EQ(read_file(outside), "mine\n") << c.name;
        }
        if (!was_link) {
            EXPECT_EQ(read_file(sessions / ".gitignore"), "mine\n") << c.name;
        }
    }
}

TEST(SessionWorktree, AFailureHalfwayLeavesNothingBehind) {
    TempFolder temp;
    std::string const first = make_repository(temp.path() / "first");
    std::string const second = make_repository(temp.path() / "second");
    std::string const third = make_repository(temp.path() / "third");
    fs::path const workspace = temp.path() / "workspace";
    auto const branches = [&](std::string const& repo) {
        return git(temp.path() / repo, {"branch", "--list", "s-1"});
    };

    struct Case {
        std::vector<WorktreeItem> items;
        std::string error_start;
        std::string error_part;  // for a failed git run, git's own message
    };
    for (auto const& c : std::vector<Case>{
             {{{"first", temp.path() / "first", first},
               {"second", temp.path() / "second", std::string(40, '0')},
               {"third", temp.path() / "third", third}},
              "second: ", "fatal: "},
             {{{"first", temp.path() / "first", first}, {".hidden", temp.path() / "second", second}},
              "\".hidden\" is not a repository folder name", ""},
         }) {
        auto const made = add_session_worktree(workspace, "s-1", "s-1", c.items, environment());
        ASSERT_FALSE(made);
        EXPECT_TRUE(made.error().starts_with(c.error_start)) << made.error();
        EXPECT_NE(made.error().find(c.error_part), std::string::npos) << made.error();
        EXPECT_FALSE(fs::exists(workspace / ".sessions" / "s-1"));
        EXPECT_EQ(branches("first"), "");
        EXPECT_EQ(git(temp.path() / "first", {"worktree", "list", "--porcelain"}).find("s-1"), std::string::npos);
    }

    auto const bad = add_session_worktree(workspace, "../out", "b", {}, environment());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "\"../out\" is not a session folder name");
}

// A repository whose checkout runs a smudge filter on "*.txt": `smudge` is the filter's command.
std::string make_filtered_repository(fs::path const& folder, std::string const& smudge) {
    make_repository(folder);
    write_file(folder / ".gitattributes", "*.txt filter=slow\n");
    write_file(folder / "a.txt", "hello\n");
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "filtered"});
    git(folder, {"config", "filter.slow.smudge", smudge});
    git(folder, {"config", "filter.slow.required", "true"});
    return git(folder, {"rev-parse", "HEAD"});
}

// What the session's start left in the repository: a worktree other than the main one, a lock
// on one, the branch.
// Asked with git itself (not through the runs' stop, which a quit in the test has asked).
std::string leftovers(fs::path const& repository, std::string const& branch) {
    auto const git = [](fs::path const& folder, std::vector<std::string> args) {
        args.insert(args.begin(), {"-C", folder.string()});
        auto const out = run_captured(Command{.program = "git", .args = std::move(args), .environment = environment()},
                                      60s);
        if (!out || out->exit_code != 0) throw std::runtime_error("git failed");
        return out->out;
    };
    std::string found;
    auto const list = git(repository, {"worktree", "list", "--porcelain"});
    if (list.find(".sessions") != std::string::npos) found += "worktree ";
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(repository / ".git" / "worktrees", error))
        if (fs::exists(entry.path() / "locked")) found += "lock ";
    if (!git(repository, {"branch", "--list", branch}).empty()) found += "branch ";
    return found;
}

TEST(SessionWorktree, AnAddThatFailsInItsCheckoutTakesTheBranchItMadeAndNoOther) {
    TempFolder temp;
    fs::path const workspace = temp.path() / "workspace";
    struct Case {
        char const* name;
        bool branch_there;  // the person's branch of that name was there before
    };
    for (auto const& c : {Case{"new branch", false}, Case{"the person's branch", true}}) {
        SCOPED_TRACE(c.name);
        fs::path const repository = temp.path() / (c.branch_there ? "kept" : "made");
        // The checkout fails after git made the branch and the worktree's record.
        std::string const commit = make_filtered_repository(repository, "false");
        if (c.branch_there) git(repository, {"branch", "s-1"});
        auto const made = add_session_worktree(workspace, c.branch_there ? "s-2" : "s-1", "s-1",
                                               {{"repo", repository, commit}}, environment());
        ASSERT_FALSE(made);
        EXPECT_FALSE(fs::exists(workspace / ".sessions" / (c.branch_there ? "s-2" : "s-1")));
        EXPECT_EQ(leftovers(repository, "s-1"), c.branch_there ? "branch " : "");
    }
}

TEST(SessionWorktree, AnAddCutShortByTheQuitLeavesNoLockedWorktreeNorBranch) {
    TempFolder temp;
    fs::path const repository = temp.path() / "repo";
    fs::path const first = temp.path() / "first";
    fs::path const started = temp.path() / "checkout-started";
    std::string const first_commit = make_repository(first);
    // The second repository's checkout never ends: the quit comes in the middle of it.
    std::string const commit =
        make_filtered_repository(repository, "touch '" + started.string() + "'; exec sleep 600");
    fs::path const workspace = temp.path() / "workspace";
    fs::path const folder = workspace / ".sessions" / "s-1";

    RunsStop runs;
    std::expected<fs::path, std::string> made;
    std::jthread start([&] {
        made = add_session_worktree(workspace, "s-1", "s-1",
                                    {{"first", first, first_commit}, {"repo", repository, commit}}, environment());
    });
    ASSERT_TRUE(wait_for_file(started)) << "the checkout did not start";
    ASSERT_EQ(leftovers(repository, "s-1"), "worktree lock branch ");
    runs.quit.request_stop();
    start.join();
    ASSERT_FALSE(made);
    // What the start began goes, without the start waiting for it; git's own commands could
    // not remove a locked, half-made worktree.
    EXPECT_TRUE(tests::eventually(
        [&] { return leftovers(repository, "s-1").empty() && leftovers(first, "s-1").empty() && !fs::exists(folder); },
        tests::hang_guard, 20ms))
        << leftovers(repository, "s-1") << "| first: " << leftovers(first, "s-1");
}

TEST(SessionWorktree, AQuitDuringTheUndoLeavesTheCheckoutToTheCleanUp) {
    TempFolder temp;
    fs::path const repository = temp.path() / "repo";
    std::string const commit = make_repository(repository);
    fs::path const folder = temp.path() / "workspace" / ".sessions" / "s-1";
    fs::path const tree = folder / "repo";
    git(repository, {"worktree", "add", "-q", "--no-track", "-b", "s-1", tree.string(), commit});

    // git, except that the undo's `worktree remove` hangs until the quit stops it, and the
    // clean-up's first step waits for the test's word, so what the undo itself deleted shows.
    fs::path const marks = temp.path() / "marks";
    fs::create_directories(marks);
    auto const found = find_executable(environment(), "git");
    ASSERT_TRUE(found);
    std::string const real_git = found->string();
    fs::path const bin = temp.path() / "bin";
    std::string const m = "'" + marks.string() + "'";
    write_script(bin / "git", "case \"$3 $4\" in\n"
                              "  \"worktree remove\") if mkdir " + m + "/remove 2>/dev/null; then touch " + m +
                                  "/remove-started; exec sleep 600; fi ;;\n"
                              "  \"worktree unlock\") if [ -e " + m + "/remove-started ]; then while [ ! -e " + m +
                                  "/go ]; do sleep 0.02; done; fi ;;\n"
                              "esac\nexec '" + real_git + "' \"$@\"\n");
    Environment held = environment();
    std::erase_if(held, [](auto const& item) { return item.first == "PATH"; });
    held.emplace_back("PATH", bin.string() + ":" + std::string(environment_value(environment(), "PATH").value_or("")));

    RunsStop runs;
    std::jthread undo([&] { undo_session_worktrees({MadeWorktree{repository, tree, true}}, "s-1", folder, held); });
    ASSERT_TRUE(wait_for_file(marks / "remove-started")) << "the undo's removal did not start";
    runs.quit.request_stop();
    undo.join();
    // Nothing of the checkout was deleted by the undo: all of it is the clean-up's.
    EXPECT_TRUE(fs::exists(tree / "README"));
    write_file(marks / "go", "");
    EXPECT_TRUE(tests::eventually([&] { return leftovers(repository, "s-1").empty() && !fs::exists(folder); },
                                  tests::hang_guard, 20ms))
        << leftovers(repository, "s-1");
}

// While a test notes the adds' notes in a folder; none after it.
struct NotesIn {
    explicit NotesIn(fs::path const& folder) { note_worktree_adds_in(folder); }
    ~NotesIn() { note_worktree_adds_in(std::nullopt); }
    NotesIn(NotesIn const&) = delete;
    NotesIn& operator=(NotesIn const&) = delete;
};

std::size_t note_files(fs::path const& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(folder, error)) count += entry.path().extension() == ".json";
    return count;
}

TEST(SessionWorktree, AnAddNotesWhatItBeginsUntilItIsKeptOrUndone) {
    TempFolder temp;
    fs::path const notes = temp.path() / "notes";
    NotesIn const noting(notes);
    fs::path const first = temp.path() / "first";
    std::string const first_commit = make_repository(first);
    fs::path const workspace = temp.path() / "workspace";

    // Kept: no note stays.
    ASSERT_TRUE(add_session_worktree(workspace, "kept-1", "kept-1", {{"first", first, first_commit}}, environment()));
    EXPECT_EQ(note_files(notes), 0u);

    // Under way: the note names everything begun, the half-made worktree included.
    fs::path const repository = temp.path() / "repo";
    fs::path const started = temp.path() / "checkout-started";
    std::string const commit =
        make_filtered_repository(repository, "touch '" + started.string() + "'; exec sleep 600");
    RunsStop runs;
    std::expected<fs::path, std::string> made;
    std::jthread start([&] {
        made = add_session_worktree(workspace, "s-1", "s-1", {{"first", first, first_commit}, {"repo", repository, commit}},
                                    environment());
    });
    ASSERT_TRUE(wait_for_file(started)) << "the checkout did not start";
    auto const pending = pending_worktree_adds(notes);
    ASSERT_EQ(pending.size(), 1u);
    PendingWorktreeAdd const& add = pending[0].add;
    fs::path const folder = fs::absolute(workspace / ".sessions" / "s-1").lexically_normal();
    EXPECT_EQ(add.session_folder, folder);
    EXPECT_EQ(add.branch, "s-1");
    EXPECT_EQ(add.repositories, 2u);
    ASSERT_EQ(add.worktrees.size(), 2u);
    EXPECT_EQ(add.worktrees[0].repository, first);
    EXPECT_EQ(add.worktrees[0].worktree, folder / "first");
    EXPECT_EQ(add.worktrees[1].repository, repository);
    EXPECT_EQ(add.worktrees[1].worktree, folder / "repo");
    EXPECT_TRUE(add.worktrees[1].branch_made);

    // Undone (at a quit, by the clean-up that outlives the program): the note goes with the rest.
    runs.quit.request_stop();
    start.join();
    ASSERT_FALSE(made);
    EXPECT_TRUE(tests::eventually(
        [&] { return note_files(notes) == 0 && leftovers(repository, "s-1").empty() && !fs::exists(folder); },
        tests::hang_guard, 20ms))
        << note_files(notes) << " notes; " << leftovers(repository, "s-1");
}

// A `git worktree add` of `branch` at `worktree`, killed outright in the middle of its checkout
// (which never ends: the repository's smudge filter notes its start in `started` and hangs), with
// every process it started.
void add_killed_in_its_checkout(fs::path const& repository, fs::path const& worktree, std::string const& branch,
                                std::string const& commit, fs::path const& started) {
    fs::path const group = started.parent_path() / (started.filename().string() + ".group");
    std::string const command = "setsid sh -c 'echo $$ > \"$0\"; exec git -C \"$1\" worktree add --no-track -b \"$2\" "
                                "\"$3\" \"$4\"' '" + group.string() + "' '" + repository.string() + "' '" + branch +
                                "' '" + worktree.string() + "' " + commit + " >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(wait_for_file(started)) << "the checkout did not start";
    std::string pid;
    ASSERT_TRUE(tests::eventually([&] { return !(pid = read_file(group)).empty(); }, tests::hang_guard, 20ms));
    ASSERT_EQ(::kill(-std::stoi(pid), SIGKILL), 0);
}

TEST(SessionWorktree, WhatAKilledRunLeftIsUndoneAtTheNextStartUpAndAKeptAddIsNot) {
    TempFolder temp;
    fs::path const notes = temp.path() / "notes";
    fs::path const workspace = temp.path() / "workspace";
    fs::path const sessions = fs::absolute(workspace / ".sessions").lexically_normal();
    fs::path const plain = temp.path() / "plain";
    std::string const plain_commit = make_repository(plain);

    struct Case {
        char const* name;
        std::string branch;
        // Leaves the repository as the killed run did; the add's note.
        std::function<PendingWorktreeAdd()> leave;
        std::string before;  // what the repository holds then (see `leftovers`)
        bool kept;
    };
    std::vector<Case> const cases{
        {"killed in its checkout: a locked, half-made worktree and its branch", "cut-1",
         [&] {
             fs::path const repository = temp.path() / "filtered";
             fs::path const started = temp.path() / "started";
             std::string const commit =
                 make_filtered_repository(repository, "echo $$ > '" + started.string() + "'; exec sleep 600");
             add_killed_in_its_checkout(repository, sessions / "cut-1" / "repo", "cut-1", commit, started);
             return PendingWorktreeAdd{sessions / "cut-1", "cut-1", 1, {{repository, sessions / "cut-1" / "repo", true}}};
         },
         "worktree lock branch ", false},
        {"killed before its second add: the first, whole, goes too", "cut-2",
         [&] {
             git(plain, {"worktree", "add", "--no-track", "-b", "cut-2", (sessions / "cut-2" / "plain").string(),
                         plain_commit});
             return PendingWorktreeAdd{sessions / "cut-2", "cut-2", 2, {{plain, sessions / "cut-2" / "plain", true}}};
         },
         "worktree branch ", false},
        {"killed after its last add, before the note went: the session's worktrees stay", "kept-1",
         [&] {
             auto const made =
                 add_session_worktree(workspace, "kept-1", "kept-1", {{"plain", plain, plain_commit}}, environment());
             EXPECT_TRUE(made) << made.error();
             return PendingWorktreeAdd{sessions / "kept-1", "kept-1", 1, {{plain, sessions / "kept-1" / "plain", true}}};
         },
         "worktree branch ", true},
    };
    // The person's own worktree, whose folder is away (an unmounted drive).
    git(plain, {"worktree", "add", "-q", "-b", "own", (temp.path() / "own").string()});
    fs::rename(temp.path() / "own", temp.path() / "own-away");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PendingWorktreeAdd const add = c.leave();
        fs::path const repository = add.worktrees.front().repository;
        ASSERT_EQ(leftovers(repository, c.branch), c.before);
        ASSERT_TRUE(write_worktree_note(notes, add));

        // The next start-up.
        undo_pending_worktree_adds(pending_worktree_adds(notes), environment());
        EXPECT_EQ(note_files(notes), 0u);
        if (c.kept) {
            EXPECT_EQ(leftovers(repository, c.branch), c.before);
            EXPECT_EQ(git(add.worktrees.front().worktree, {"rev-parse", "--abbrev-ref", "HEAD"}), c.branch);
            EXPECT_TRUE(fs::exists(add.worktrees.front().worktree / "README"));
        } else {
            EXPECT_EQ(leftovers(repository, c.branch), "");
            EXPECT_FALSE(fs::exists(add.session_folder));
        }
    }
    // Never a sweep: git keeps its record of the person's worktree.
    EXPECT_NE(git(plain, {"worktree", "list", "--porcelain"}).find((temp.path() / "own").string() + "\n"),
              std::string::npos);
}

TEST(SessionWorktree, ANoteThatNamesNoSessionsWorktreesIsLeftAsItIs) {
    TempFolder temp;
    fs::path const notes = temp.path() / "notes";
    fs::path const mine = temp.path() / "mine";
    write_file(mine / "keep" / "file", "mine\n");
    fs::path const sessions = temp.path() / "workspace" / ".sessions";
    for (auto const& add : std::vector<PendingWorktreeAdd>{
             {mine, "b-1", 1, {{mine, mine / "keep", true}}},                                 // not under ".sessions"
             {sessions / "s-1", "b-1", 1, {{mine, mine / "keep", true}}},                     // a worktree elsewhere
             {sessions / "s-1" / ".." / ".." / "..", "b-1", 1, {{mine, sessions / "s-1" / "keep", true}}},
             {sessions / "s-1", "b..1", 1, {{mine, sessions / "s-1" / "keep", true}}},        // no branch name
         })
        ASSERT_TRUE(write_worktree_note(notes, add));
    write_file(notes / "torn.json", "{\"sessionFolder\":");
    EXPECT_TRUE(pending_worktree_adds(notes).empty());
    EXPECT_EQ(note_files(notes), 5u);
    EXPECT_EQ(read_file(mine / "keep" / "file"), "mine\n");
}
TEST(SessionFolders, ResolvedFromTheRecordAndCheckedAgainstTheDisk) {
    TempFolder temp;
    fs::path const root = temp.path() / "workspace";
    fs::path const sessions = root / ".sessions";
    fs::create_directories(sessions / "s1" / "web");
    fs::create_directories(sessions / "s2");
    fs::create_directories(root / "sibling");
    fs::create_directories(temp.path() / "outside");
    fs::create_directory_symlink(temp.path() / "outside", sessions / "escaped");

    auto const session = [](std::optional<std::string> name, std::vector<std::string> repositories = {}) {
        Session record;
        record.folder.name = std::move(name);
        for (auto& repository : repositories) record.folder.repositories.push_back({"id-" + repository, repository});
        return record;
    };
    struct Case {
        std::string label;
        fs::path root;
        Session session;
        std::optional<fs::path> recorded;
        std::expected<fs::path, std::pair<ErrorCode, std::string>> folder;  // of the session
        std::expected<fs::path, std::pair<ErrorCode, std::string>> working;
    };
    auto const fail = [](ErrorCode code, std::string message) { return std::unexpected(std::pair{code, message}); };
    std::string const not_ours = "This session's folder is not one corvane made.";
    std::string const unknown = "This session's working folder is not known on this PC.";
    for (auto const& c : std::vector<Case>{
             {"no root", "", session("s1"), std::nullopt, fail(ErrorCode::NoWorkspace, unknown),
              fail(ErrorCode::NoWorkspace, unknown)},
             {"no name, missing root", temp.path() / "gone", session(std::nullopt), std::nullopt,
              temp.path() / "gone", temp.path() / "gone"},
             {"name of 129", root, session(std::string(129, 'a')), std::nullopt, fail(ErrorCode::Internal, not_ours),
              fail(ErrorCode::Internal, not_ours)},
             {"dotted name", root, session("a.b"), std::nullopt, fail(ErrorCode::Internal, not_ours),
              fail(ErrorCode::Internal, not_ours)},
             {"missing", root, session("s9"), std::nullopt,
              fail(ErrorCode::Git, (sessions / "s9").string() + " is gone."),
              fail(ErrorCode::Git, (sessions / "s9").string() + " is gone.")},
             {"link outside", root, session("escaped"), std::nullopt,
              fail(ErrorCode::Git, (sessions / "escaped").string() + " is gone."),
              fail(ErrorCode::Git, (sessions / "escaped").string() + " is gone.")},
             {"one repository", root, session("s1", {"web"}), std::nullopt, sessions / "s1", sessions / "s1" / "web"},
             {"two repositories", root, session("s1", {"web", "api"}), std::nullopt, sessions / "s1", sessions / "s1"},
             {"hidden repository", root, session("s1", {".web"}), std::nullopt, sessions / "s1", sessions / "s1"},
             {"repository gone", root, session("s2", {"web"}), std::nullopt, sessions / "s2",
              fail(ErrorCode::Git, (sessions / "s2" / "web").string() + " is gone.")},
             {"recorded inside", root, session("s1", {"web"}), sessions / "s1" / "web" / ".." / "web", sessions / "s1",
              sessions / "s1" / "web" / ".." / "web"},
             {"recorded sibling", root, session("s1"), root / "sibling", sessions / "s1",
              fail(ErrorCode::Internal, not_ours)},
             {"recorded deleted", root, session("s1"), sessions / "s1" / "old", sessions / "s1",
              fail(ErrorCode::Git, (sessions / "s1" / "old").string() + " is gone.")},
         }) {
        auto const compare = [&](auto const& got, auto const& want, char const* which) {
            ASSERT_EQ(got.has_value(), want.has_value()) << c.label << " " << which;
            if (got) {
                EXPECT_EQ(*got, *want) << c.label << " " << which;
            } else {
                EXPECT_EQ(got.error().code, want.error().first) << c.label << " " << which;
                EXPECT_EQ(got.error().message, want.error().second) << c.label << " " << which;
            }
        };
        compare(session_folder_path(c.root, c.session), c.folder, "folder");
        compare(session_working_folder(c.root, c.session, c.recorded), c.working, "working");
    }
}

TEST(BranchName, GitsRulesForABranchName) {
    struct Case {
        char const* name;
        bool valid;
    };
    Case const cases[] = {
        {"main", true},          {"claude/fix-login-3f2a", true}, {"release/1.2", true}, {"", false},
        {"a..b", false},         {"-x", false},                   {"/x", false},         {"x/", false},
        {"x.", false},           {"a b", false},                  {"a~b", false},        {"a^b", false},
        {"a:b", false},          {"a?b", false},                  {"a*b", false},        {"a[b", false},
        {"a\\b", false},         {"a@{b", false},                 {"@", false},          {"a//b", false},
        {"x/.hidden", false},    {"x.lock", false},               {"x.lock/y", false},   {"a\tb", false},
        {"HEAD", false},         {"HEADS", true},                 {"a.b/c", true},       {"@x", true},
        {"a\x7f", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_valid_branch_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace corvane
