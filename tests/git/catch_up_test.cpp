// The catch-up before a session starts, against an origin on GitHub's host reached through a fake
// ssh: which branch and commit the session starts from, what was asked and could not be used, and
// when the person's own branch is moved.
#include <gtest/gtest.h>

#include "git/git_test_support.hpp"
#include "git/worktrees.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::git_testing;

TEST(CatchUp, StartsFromOriginAndMovesTheLocalBranchOnlyWhenSafe) {
    TempFolder temp;
    fs::path const clone = temp.path() / "clone";
    GitHubOrigin const origin(temp.path(), clone);
    std::string const dev = origin.push_commit("dev", "dev.txt");
    std::string const first = git(clone, {"rev-parse", "HEAD"});
    // A hook that would leave a marker: the catch-up's merge never runs it.
    write_script(clone / ".git" / "hooks" / "post-merge", "touch " + (temp.path() / "hook-ran").string() + "\n");

    // Listed: the requested branch as origin has it.
    auto listed = catch_up_repository(clone, origin.env, "dev");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (StartPoint{.commit = dev, .start_ref = "refs/remotes/origin/dev", .branch = "dev",
                                   .default_branch = "main", .origin_answered = true, .remote = RemoteKind::Github}));

    // Origin moved on; main is checked out and clean: fast-forwarded, without hooks.
    std::string const second = origin.push_commit("main", "two.txt");
    auto gone = catch_up_repository(clone, origin.env, "vanished");
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->branch, "main");
    EXPECT_EQ(gone->gone, "vanished");
    EXPECT_EQ(gone->commit, second);
    EXPECT_EQ(git(clone, {"rev-parse", "HEAD"}), second);
    EXPECT_FALSE(fs::exists(temp.path() / "hook-ran"));

    // Tracked changes in the checkout: the start is origin's, the person's branch stays.
    std::string const third = origin.push_commit("main", "three.txt");
    write_file(clone / "README", "edited\n");
    auto changed = catch_up_repository(clone, origin.env, std::nullopt);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->commit, third);
    EXPECT_EQ(git(clone, {"rev-parse", "main"}), second);
    git(clone, {"checkout", "-q", "--", "README"});

    // Another branch checked out: main moves by the local fetch (a fast-forward), HEAD stays.
    git(clone, {"checkout", "-q", "-b", "mine"});
    std::string const fourth = origin.push_commit("main", "four.txt");
    ASSERT_TRUE(catch_up_repository(clone, origin.env, std::nullopt));
    EXPECT_EQ(git(clone, {"rev-parse", "main"}), fourth);
    EXPECT_EQ(git(clone, {"symbolic-ref", "--short", "HEAD"}), "mine");

    // Origin unreachable: the stale remote-tracking ref, no local move, the caller's default.
    std::string const fifth = origin.push_commit("main", "five.txt");
    auto stale = catch_up_repository(clone, origin.unreachable(), std::nullopt, "main");
    ASSERT_TRUE(stale);
    EXPECT_EQ(*stale, (StartPoint{.commit = fourth, .start_ref = "refs/remotes/origin/main", .branch = "main",
                                  .default_branch = "main", .origin_answered = false, .remote = RemoteKind::Github}));
    EXPECT_EQ(git(clone, {"rev-parse", "main"}), fourth);
    auto unfetched = catch_up_repository(clone, origin.unreachable(), "never-fetched", "main");
    ASSERT_TRUE(unfetched);
    EXPECT_EQ(unfetched->unfetched, "never-fetched");
    EXPECT_EQ(unfetched->branch, "main");
    (void)fifth;
    (void)first;

    // A requested name git would refuse counts as none.
    auto refused = catch_up_repository(clone, origin.env, "a..b");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->gone, std::nullopt);
    EXPECT_EQ(refused->branch, "main");
}

TEST(CatchUp, WithoutOriginTheFoldersOwnBranches) {
    TempFolder temp;
    std::string const main = make_repository(temp.path() / "repo");
    git(temp.path() / "repo", {"branch", "dev"});
    struct Case {
        std::optional<std::string> requested;
        std::expected<StartPoint, std::string> point;
    };
    StartPoint const head{.commit = main, .start_ref = "refs/heads/main", .branch = "main",
                          .default_branch = "main", .origin_answered = true, .remote = RemoteKind::None};
    StartPoint dev = head;
    dev.start_ref = "refs/heads/dev";
    dev.branch = "dev";
    StartPoint missing = head;
    missing.gone = "nope";
    for (auto const& c : std::vector<Case>{{std::nullopt, head}, {"dev", dev}, {"nope", missing}})
        EXPECT_EQ(catch_up_repository(temp.path() / "repo", environment(), c.requested), c.point)
            << c.requested.value_or("-");

    fs::create_directories(temp.path() / "empty");
    git(temp.path() / "empty", {"init", "-q"});
    EXPECT_EQ(catch_up_repository(temp.path() / "empty", environment(), std::nullopt),
              std::unexpected("git rev-parse failed"));
}

}  // namespace
}  // namespace corvane
