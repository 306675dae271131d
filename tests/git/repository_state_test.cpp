// Reading a repository's state: remote addresses, origin's branch list, short ref names, and
// whether a session worktree holds work that removing it would lose.
#include <gtest/gtest.h>

#include "git/git_test_support.hpp"
#include "git/repository_state.hpp"
#include "git/worktrees.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::git_testing;

TEST(RepositoryState, GitHubNamesFromRemoteAddresses) {
    std::string const owner101(101, 'o');
    struct Case {
        std::string address;
        std::optional<GitHubName> name;
    };
    GitHubName const me_tool{"me", "tool"};
    for (auto const& c : std::vector<Case>{
             {"git@github.com:me/tool.git", me_tool},
             {"https://github.com/me/tool/", me_tool},
             {"http://github.com/me/tool", me_tool},
             {"ssh://git@github.com/me/tool.git.git", me_tool},
             {"https://github.com/me/tool/tree/main/src", me_tool},
             {"  https://github.com/me/tool\n", me_tool},
             {"https://gitlab.com/me/tool", std::nullopt},
             {"https://GitHub.com/me/tool", std::nullopt},
             {"git@github.com/me/tool", std::nullopt},
             {"https://github.com/" + owner101 + "/tool", std::nullopt},
             {"https://github.com/" + std::string(100, 'o') + "/tool", GitHubName{std::string(100, 'o'), "tool"}},
             {"https://github.com/me/.tool", std::nullopt},
             {"https://github.com/-me/tool", std::nullopt},
             {"https://github.com/me", std::nullopt},
             {"https://github.com/me/tö", std::nullopt},
             {"https://github.com/me_1/t-o.o_l", GitHubName{"me_1", "t-o.o_l"}},
         })
        EXPECT_EQ(parse_github_remote(c.address), c.name) << c.address;

    TempFolder temp;
    make_repository(temp.path());
    EXPECT_EQ(remote_kind(temp.path(), environment()), RemoteKind::None);
    git(temp.path(), {"remote", "add", "origin", "https://github.com/" + owner101 + "/tool"});
    EXPECT_EQ(remote_kind(temp.path(), environment()), RemoteKind::Other);
    EXPECT_EQ(origin_github_name(temp.path(), environment()), std::nullopt);
    git(temp.path(), {"remote", "set-url", "origin", "git@github.com:me/tool.git"});
    EXPECT_EQ(remote_kind(temp.path(), environment()), RemoteKind::Github);
    EXPECT_EQ(origin_github_name(temp.path(), environment()), me_tool);
}

TEST(RepositoryState, RefNamesAndOriginsBranchList) {
    for (auto const& [ref, short_name] : std::vector<std::pair<std::string, std::string>>{
             {"refs/remotes/origin/main", "main"},
             {"refs/heads/claude/x", "claude/x"},
             {"refs/remotes/upstream/main", "upstream/main"},
             {"refs/tags/v1", "refs/tags/v1"},
             {"main", "main"},
         })
        EXPECT_EQ(short_ref_name(ref), short_name) << ref;

    struct Case {
        std::string label;
        std::string output;
        RemoteHeads heads;
    };
    for (auto const& c : std::vector<Case>{
             {"default and branches",
              "ref: refs/heads/main\tHEAD\nabc\tHEAD\nabc\trefs/heads/main\r\ndef\trefs/heads/dev\n",
              {{"main", "dev"}, "main"}},
             {"duplicates and invalid names",
              "a\trefs/heads/dev\nb\trefs/heads/dev\nc\trefs/heads/a..b\nd\trefs/heads/HEAD\ne\trefs/heads/\n",
              {{"dev"}, std::nullopt}},
             {"default outside heads", "ref: refs/tags/v1\tHEAD\na\trefs/heads/x\n", {{"x"}, std::nullopt}},
             {"later symbolic line wins", "ref: refs/heads/a\tHEAD\nref: refs/heads/b\tHEAD\n", {{}, "b"}},
             {"no tab, tags", "garbage\nabc\trefs/tags/v1\n", {{}, std::nullopt}},
         })
        EXPECT_EQ(parse_remote_heads(c.output), c.heads) << c.label;

    TempFolder temp;
    make_origin_and_clone(temp.path() / "origin.git", temp.path() / "clone");
    git(temp.path() / "origin.git", {"branch", "dev", "main"});
    auto const heads = ls_remote_heads(temp.path() / "clone", environment());
    ASSERT_TRUE(heads) << heads.error();
    EXPECT_EQ(*heads, (RemoteHeads{{"dev", "main"}, "main"}));
    EXPECT_EQ(origin_head_branch(temp.path() / "clone", environment()), "main");
    auto const base = repository_base_branch(temp.path() / "clone", environment());
    EXPECT_EQ(base.remote, RemoteKind::Other);
    EXPECT_EQ(base.branch, "main");
    make_repository(temp.path() / "alone");
    EXPECT_FALSE(ls_remote_heads(temp.path() / "alone", environment()));
}

TEST(RepositoryState, StartPointsFromTheFoldersHead) {
    TempFolder temp;
    std::string const commit = make_origin_and_clone(temp.path() / "origin.git", temp.path() / "clone");
    fs::path const clone = temp.path() / "clone";
    EXPECT_EQ(repository_head_state(clone, environment()),
              (StartPoint{.commit = commit, .start_ref = "refs/heads/main", .branch = "main", .local = true,
                          .origin_answered = true, .remote = RemoteKind::Other}));
    EXPECT_EQ(main_repository_folder(clone, environment()), clone);
    git(clone, {"checkout", "-q", "--detach"});
    EXPECT_EQ(repository_head_state(clone, environment()), std::nullopt);
    auto const detached = start_point_from_head(clone, environment(), RemoteKind::Other, "gone", std::nullopt, "main", false);
    EXPECT_EQ(detached, (StartPoint{.commit = commit, .gone = "gone", .default_branch = "main", .local = true,
                                    .remote = RemoteKind::Other}));

    fs::create_directories(temp.path() / "empty");
    git(temp.path() / "empty", {"init", "-q"});
    auto const empty = start_point_from_head(temp.path() / "empty", environment(), RemoteKind::None, {}, {}, {}, true);
    EXPECT_EQ(empty, std::unexpected("git rev-parse failed"));
}

TEST(RepositoryState, WorktreeStateSaysWhatRemovingItWouldLose) {
    TempFolder temp;
    fs::path const clone = temp.path() / "clone";
    std::string const base = make_origin_and_clone(temp.path() / "origin.git", clone);
    write_file(clone / ".gitignore", "cache/\n");
    git(clone, {"add", ".gitignore"});
    git(clone, {"commit", "-q", "-m", "ignore"});
    git(clone, {"push", "-q", "origin", "main"});
    fs::path const worktree = temp.path() / "wt";
    git(clone, {"worktree", "add", "-q", "-b", "s1", worktree.string(), "main"});

    auto const state = [&](std::vector<PullRequest> const& pull_requests = {}) {
        return worktree_state(clone, worktree, "s1", GitHubName{"me", "tool"}, environment(), pull_requests);
    };
    EXPECT_EQ(state(), WorktreeState::Clean);
    write_file(worktree / "cache" / "x", "ignored\n");
    EXPECT_EQ(state(), WorktreeState::Clean);
    write_file(worktree / "new.txt", "untracked\n");
    EXPECT_EQ(state(), WorktreeState::Changed);
    fs::remove(worktree / "new.txt");

    std::string const head = commit_file(worktree, "work.txt", "work\n");
    EXPECT_EQ(state(), WorktreeState::Unpushed);
    PullRequest merged{.repository = {"someone", "TOOL"}, .state = PullRequestState::Merged, .head_commit = head};
    EXPECT_EQ(state({merged}), WorktreeState::Clean);
    PullRequest other_repository = merged;
    other_repository.repository.name = "other";
    PullRequest open = merged;
    open.state = PullRequestState::Open;
    EXPECT_EQ(state({other_repository, open}), WorktreeState::Unpushed);
    EXPECT_EQ(merged_pull_request_heads({open, merged, other_repository}, {"me", "tool"}),
              std::vector<std::string>{head});
    (void)base;
}

}  // namespace
}  // namespace corvane
