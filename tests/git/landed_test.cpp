#include <gtest/gtest.h>

#include "git/diffs.hpp"
#include "git/landed.hpp"
#include "git/snapshots.hpp"
#include "git_test_support.hpp"

namespace corvane {
namespace {

using namespace git_testing;

[[nodiscard]] std::size_t count_of(std::string const& text, std::string const& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// A GitHub origin "me/tool" with a clone, and session folders holding worktrees of the clone.
struct LandedFixture {
    TempFolder temp;
    fs::path clone = temp.path() / "tool";
    GitHubOrigin origin{temp.path(), clone};
    fs::path sessions = temp.path() / "ws" / ".sessions";
    FetchCache cache;

    // A session folder with one worktree of the clone on `branch`, started from origin's main.
    fs::path session(std::string const& name, std::string const& branch) {
        fs::path const folder = sessions / name;
        fs::create_directories(folder);
        git(clone, {"worktree", "add", "-q", "-b", branch, (folder / "tool").string(), "origin/main"});
        return folder;
    }
    LandedVerdict landed(fs::path const& folder, std::string const& branch, PullRequestSource source = {},
                         std::optional<Environment> env = std::nullopt) {
        return session_landed(folder, {"tool"}, branch, source, cache, env ? *env : origin.env);
    }
    [[nodiscard]] std::string ssh_log() const { return read_file(temp.path() / "ssh.log"); }
};

PullRequest pull_request(char const* owner, PullRequestState state, std::optional<std::string> head = std::nullopt) {
    PullRequest pr;
    pr.repository = GitHubName{owner, "tool"};
    pr.number = 4;
    pr.state = state;
    pr.base = "main";
    pr.head_commit = std::move(head);
    return pr;
}

TEST(Landed, CleanPushedWorkLandsAndAnythingLeftBehindDoesNot) {
    LandedFixture f;
    fs::path const one = f.session("one", "s-one");
    fs::path const two = f.session("two", "s-two");
    std::size_t const clones = count_of(f.ssh_log(), "upload-pack");
    EXPECT_EQ(f.landed(one, "s-one"), LandedVerdict::Landed);
    EXPECT_EQ(f.landed(two, "s-two"), LandedVerdict::Landed);
    EXPECT_EQ(count_of(f.ssh_log(), "upload-pack"), clones + 1) << "one fetch per main folder per pass";

    write_file(one / "tool" / "new.txt", "x\n");
    EXPECT_EQ(f.landed(one, "s-one"), LandedVerdict::NotLanded);
    fs::remove(one / "tool" / "new.txt");
    write_file(one / ".DS_Store", "");
    EXPECT_EQ(f.landed(one, "s-one"), LandedVerdict::Landed);
    fs::create_directories(one / "stray");
    EXPECT_EQ(f.landed(one, "s-one"), LandedVerdict::NotLanded);
    fs::remove(one / "stray");
    EXPECT_EQ(f.landed(one, "bad..branch"), LandedVerdict::NotLanded);
    EXPECT_EQ(session_landed(one, {"tool", "../x"}, "s-one", *std::make_unique<PullRequestSource>(), f.cache,
                             f.origin.env),
              LandedVerdict::NotLanded);

    commit_file(two / "tool", "work.txt", "work\n");
    EXPECT_EQ(f.landed(two, "s-two"), LandedVerdict::NotLanded);
    // Every worktree folder gone: nothing is left to lose.
    fs::remove_all(two / "tool");
    EXPECT_EQ(f.landed(two, "s-two"), LandedVerdict::Landed);
}

// What one pass asks git, seen through a git on PATH that logs each run's arguments.
TEST(Landed, APassAsksEachRepositoryItsMainFolderAndOriginOnce) {
    LandedFixture f;
    fs::path const one = f.session("one", "s-one");
    fs::path const two = f.session("two", "s-two");
    // A worktree whose branch is gone (its HEAD detached on origin's main) is judged by HEAD alone.
    fs::path const three = f.session("three", "s-three");
    git(three / "tool", {"checkout", "-q", "--detach"});
    git(f.clone, {"branch", "-q", "-D", "s-three"});

    fs::path const log = f.temp.path() / "git.log";
    auto const real = find_tool(environment(), "git");
    ASSERT_TRUE(real);
    write_script(f.temp.path() / "bin" / "git", "echo \"$*\" >> '" + log.string() + "'\nexec '" + real->string() +
                                                    "' \"$@\"\n");
    std::string path = (f.temp.path() / "bin").string();
    for (auto const& [name, value] : environment())
        if (name == "PATH") path += ":" + value;
    Environment const logged = with_path(path, f.origin.env);

    for (auto const& [folder, branch] : {std::pair{one, "s-one"}, std::pair{two, "s-two"}, std::pair{three, "s-three"}})
        EXPECT_EQ(f.landed(folder, branch, {}, logged), LandedVerdict::Landed) << branch;
    std::string const runs = read_file(log);
    EXPECT_EQ(count_of(runs, "--git-common-dir"), 1u) << runs;
    EXPECT_EQ(count_of(runs, "remote get-url origin"), 1u) << runs;
    EXPECT_EQ(count_of(runs, "fetch --quiet"), 1u) << runs;
    EXPECT_EQ(count_of(runs, "status --porcelain"), 3u) << runs;
    // The branch is verified by rev-list itself; only the missing one is looked up on its own.
    EXPECT_EQ(count_of(runs, "rev-parse --verify"), 1u) << runs;
    EXPECT_EQ(count_of(runs, "rev-list"), 4u) << runs;

    // A new pass asks again.
    FetchCache next;
    PullRequestSource source;
    EXPECT_EQ(session_landed(one, {"tool"}, "s-one", source, next, logged), LandedVerdict::Landed);
    EXPECT_EQ(count_of(read_file(log), "--git-common-dir"), 2u);
}

TEST(Landed, SquashMergedAndDeletedBranchNeedsTheMergedPullRequest) {
    LandedFixture f;
    fs::path const folder = f.session("one", "s-one");
    std::string const head = commit_file(folder / "tool", "work.txt", "work\n");
    f.origin.run(folder / "tool", {"push", "-q", "origin", "s-one"});
    f.origin.run(f.origin.writer, {"push", "-q", "origin", "--delete", "s-one"});

    for (char const* owner : {"me", "fork"}) {
        SCOPED_TRACE(owner);
        int refreshed = 0;
        PullRequestSource with{{pull_request(owner, PullRequestState::Open)}, [&] {
                                   ++refreshed;
                                   return std::optional(std::vector{pull_request(owner, PullRequestState::Merged, head)});
                               }};
        FetchCache fresh;
        EXPECT_EQ(session_landed(folder, {"tool"}, "s-one", with, fresh, f.origin.env), LandedVerdict::Landed);
        EXPECT_EQ(refreshed, 1);
        EXPECT_FALSE(with.refresher);
        PullRequestSource without{{pull_request(owner, PullRequestState::Open)}, nullptr};
        EXPECT_EQ(session_landed(folder, {"tool"}, "s-one", without, fresh, f.origin.env), LandedVerdict::NotLanded);
        PullRequestSource recorded{{pull_request(owner, PullRequestState::Merged, head)}, nullptr};
        EXPECT_EQ(session_landed(folder, {"tool"}, "s-one", recorded, fresh, f.origin.env), LandedVerdict::Landed);
    }
}

TEST(Landed, UnreachableOriginOrUnreadableWorktreeIsUnknown) {
    LandedFixture f;
    fs::path const folder = f.session("one", "s-one");
    // A second repository with a local origin, landed.
    fs::path const local = f.temp.path() / "local";
    make_origin_and_clone(f.temp.path() / "local.git", local);
    git(local, {"worktree", "add", "-q", "-b", "s-one", (folder / "local").string(), "origin/main"});
    PullRequestSource source;
    EXPECT_EQ(session_landed(folder, {"local", "tool"}, "s-one", source, f.cache, f.origin.unreachable()),
              LandedVerdict::Unknown);
    EXPECT_EQ(f.cache.unreached(), std::vector<std::string>{"tool"});

    // A worktree path whose metadata fails for another reason than "does not exist".
    fs::path const looped = f.sessions / "looped";
    fs::create_directories(looped);
    fs::create_symlink(looped / "tool", looped / "tool");
    FetchCache cache;
    EXPECT_EQ(session_landed(looped, {"tool"}, "s-one", source, cache, f.origin.env), LandedVerdict::Unknown);
    EXPECT_FALSE(remove_session_worktree(looped, {"tool"}, "s-one", source, cache, f.origin.env));
    EXPECT_TRUE(fs::is_symlink(looped / "tool"));
}

TEST(Landed, RemovalTakesOnlyLandedWorktreesAndAnEmptySessionFolder) {
    LandedFixture f;
    fs::path const folder = f.session("one", "s-one");
    fs::path const local = f.temp.path() / "local";
    make_origin_and_clone(f.temp.path() / "local.git", local);
    git(local, {"worktree", "add", "-q", "-b", "s-one", (folder / "local").string(), "origin/main"});
    write_file(folder / "local" / "dirty.txt", "x\n");
    PullRequestSource source;

    EXPECT_FALSE(remove_session_worktree(folder, {"tool", "local"}, "--bad", source, f.cache, f.origin.env));
    EXPECT_TRUE(fs::exists(folder / "tool"));

    EXPECT_FALSE(remove_session_worktree(folder, {"tool", "local"}, "s-one", source, f.cache, f.origin.env));
    EXPECT_FALSE(fs::exists(folder / "tool"));
    EXPECT_FALSE(resolve_commit(f.clone, environment(), "refs/heads/s-one"));
    EXPECT_TRUE(fs::exists(folder / "local" / "dirty.txt"));
    EXPECT_TRUE(resolve_commit(local, environment(), "refs/heads/s-one"));

    // Unpushed work stays until it reaches origin.
    fs::path const two = f.session("two", "s-two");
    commit_file(two / "tool", "work.txt", "work\n");
    FetchCache first;
    EXPECT_FALSE(remove_session_worktree(two, {"tool"}, "s-two", source, first, f.origin.env));
    EXPECT_TRUE(fs::exists(two / "tool" / "work.txt"));
    f.origin.run(two / "tool", {"push", "-q", "origin", "s-two"});
    write_file(two / ".DS_Store", "");
    write_file(two / "notes.txt", "mine\n");
    FetchCache second;
    EXPECT_FALSE(remove_session_worktree(two, {"tool"}, "s-two", source, second, f.origin.env));
    EXPECT_FALSE(fs::exists(two / "tool"));
    EXPECT_TRUE(fs::exists(two / "notes.txt"));
    fs::remove(two / "notes.txt");
    FetchCache third;
    EXPECT_TRUE(remove_session_worktree(two, {"tool"}, "s-two", source, third, f.origin.env));
    EXPECT_FALSE(fs::exists(two));
}

struct SweepFixture {
    TempFolder temp;
    fs::path session = temp.path() / "s";
    fs::path repo = session / "app";
    int checks = 0;
    SweepContext context{[this] {
        ++checks;
        return true;
    }};

    SweepFixture() {
        make_repository(repo);
        write_file(repo / ".gitignore", "node_modules/\ncache/\nother/\n:top/\n");
        git(repo, {"add", ".gitignore"});
        git(repo, {"commit", "-q", "-m", "ignore"});
    }
    bool sweep(Environment const& env = environment()) {
        return sweep_idle_repositories(session, {"app"}, context, env);
    }
};

TEST(IdleSweep, DeletesOnlyIgnoredUntrackedCacheFolders) {
    SweepFixture f;
    write_file(f.repo / "node_modules" / "pkg" / "index.js", "x\n");
    write_file(f.repo / "tracked" / "node_modules" / "keep.js", "x\n");
    git(f.repo, {"add", "-f", "tracked/node_modules/keep.js"});
    git(f.repo, {"commit", "-q", "-m", "tracked"});
    write_file(f.repo / "src" / "node_modules" / "visible.js", "x\n");  // not ignored: "node_modules/" matches any depth
    write_file(f.repo / ".gitignore", "/node_modules/\ncache/\nother/\n:top/\ntracked/\n");
    write_file(f.repo / "cache" / "CACHEDIR.TAG", std::string(cache_dir_signature) + "\n# a cache\n");
    write_file(f.repo / "cache" / "blob", "x\n");
    write_file(f.repo / "other" / "CACHEDIR.TAG", "Signature: something else\n");
    write_file(f.repo / "other" / "inner" / "node_modules" / "x.js", "x\n");
    make_repository(f.repo / "vendor" / "node_modules");
    write_file(f.repo / ":top" / "node_modules" / "held.js", "x\n");
    git(f.repo, {"add", "-f", "--", ":(literal):top/node_modules/held.js"});
    git(f.repo, {"commit", "-q", "-m", "colon"});
    write_file(f.temp.path() / "elsewhere" / "node_modules" / "far.js", "x\n");
    fs::create_symlink(f.temp.path() / "elsewhere", f.repo / "linked");

    EXPECT_TRUE(f.sweep());
    EXPECT_FALSE(fs::exists(f.repo / "node_modules"));
    EXPECT_FALSE(fs::exists(f.repo / "cache"));
    EXPECT_FALSE(fs::exists(f.repo / "other" / "inner" / "node_modules"));
    EXPECT_TRUE(fs::exists(f.repo / "other" / "CACHEDIR.TAG"));
    EXPECT_TRUE(fs::exists(f.repo / "tracked" / "node_modules" / "keep.js"));
    EXPECT_TRUE(fs::exists(f.repo / "src" / "node_modules" / "visible.js"));
    EXPECT_TRUE(fs::exists(f.repo / "vendor" / "node_modules" / "README"));
    EXPECT_TRUE(fs::exists(f.repo / ":top" / "node_modules" / "held.js"));
    EXPECT_TRUE(fs::exists(f.temp.path() / "elsewhere" / "node_modules" / "far.js"));
}

TEST(IdleSweep, StopsWhenTheSessionMovesOnAndFailsWithoutGit) {
    SweepFixture f;
    write_file(f.repo / "a" / "node_modules" / "x.js", "x\n");
    write_file(f.repo / "b" / "node_modules" / "x.js", "x\n");
    EXPECT_FALSE(f.sweep(with_path((f.temp.path() / "no-git").string())));
    EXPECT_TRUE(fs::exists(f.repo / "a" / "node_modules"));
    EXPECT_TRUE(fs::exists(f.repo / "b" / "node_modules"));

    int allowed = 1;
    f.context.still_idle = [&] { return allowed-- > 0; };
    EXPECT_FALSE(f.sweep());
    EXPECT_NE(fs::exists(f.repo / "a" / "node_modules"), fs::exists(f.repo / "b" / "node_modules"))
        << "one deleted, then the sweep stopped";
}

TEST(BackgroundGit, NoHookOrFileSystemMonitorRuns) {
    LandedFixture f;
    fs::path const folder = f.session("one", "s-one");
    fs::path const markers = f.temp.path() / "markers";
    fs::create_directories(markers);
    fs::path const hooks = f.temp.path() / "hooks";
    for (char const* hook : {"reference-transaction", "post-checkout"})
        write_script(hooks / hook, "touch '" + (markers / hook).string() + "'\nexit 0\n");
    write_script(hooks / "fsmonitor", "touch '" + (markers / "fsmonitor").string() + "'\nexit 1\n");
    git(f.clone, {"config", "core.hooksPath", hooks.string()});
    git(f.clone, {"config", "core.fsmonitor", (hooks / "fsmonitor").string()});
    write_file(f.clone / "node_modules" / "x.js", "x\n");
    write_file(f.clone / ".git" / "info" / "exclude", "node_modules/\n");

    std::string const base = git(f.clone, {"rev-parse", "HEAD"});
    EXPECT_TRUE(list_changes(folder / "tool", base, f.origin.env));
    EXPECT_TRUE(snapshot_diff(folder / "tool", base, f.origin.env));
    EXPECT_EQ(f.landed(folder, "s-one"), LandedVerdict::Landed);
    SweepContext const context{[] { return true; }};
    EXPECT_TRUE(sweep_idle_repositories(f.temp.path(), {"tool"}, context, f.origin.env));
    EXPECT_FALSE(fs::exists(f.clone / "node_modules"));
    PullRequestSource source;
    FetchCache cache;
    EXPECT_TRUE(remove_session_worktree(folder, {"tool"}, "s-one", source, cache, f.origin.env));
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(markers)) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    // The hooks do run for the person's own git.
    git(f.clone, {"branch", "probe"});
    EXPECT_TRUE(fs::exists(markers / "reference-transaction"));
}

}  // namespace
}  // namespace corvane
