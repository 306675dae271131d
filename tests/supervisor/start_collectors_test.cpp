// The collectors of a session start stop at the first failing item and leave the rest untouched.
#include "supervisor/start/start_collectors.hpp"

#include <gtest/gtest.h>

#include "../store/store_test_support.hpp"
#include "git/git_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::vector<RepositoryRecord> three_repositories() {
    std::vector<RepositoryRecord> repositories(3);
    for (std::size_t i = 0; i < 3; ++i) {
        repositories[i].id = "id-" + std::to_string(i);
        repositories[i].name = "repo-" + std::to_string(i);
    }
    return repositories;
}

TEST(StartCollectors, WorktreesStopAtTheFirstFailureNamingItsRepository) {
    std::vector<std::string> made;
    auto const make = [&](RepositoryRecord const& r) -> std::expected<std::string, std::string> {
        made.push_back(r.id);
        if (r.id == "id-1") return std::unexpected(std::string("the branch exists"));
        return "/w/" + r.id;
    };
    auto const failed = collect_worktree_results(three_repositories(), make);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "repo-1: the branch exists");
    EXPECT_EQ(made, (std::vector<std::string>{"id-0", "id-1"}));

    auto repositories = three_repositories();
    repositories.erase(repositories.begin() + 1);
    auto const all = collect_worktree_results(repositories, make);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"/w/id-0", "/w/id-2"}));
}

TEST(StartCollectors, ImagesAreKeptInOrderUntilOneCannotBe) {
    testing_support::TempFolder data;
    auto const images = data.path() / "images";
    auto const none = keep_message_images(images, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(std::filesystem::exists(images));

    MessageImage const good{.id = "", .mime_type = "image/png", .data = std::string("YWJj")};
    MessageImage const bad{.id = "", .mime_type = "image/png", .data = std::nullopt};
    MessageImage const later{.id = "", .mime_type = "image/png", .data = std::string("ZGVm")};
    auto const failed = keep_message_images(images, {good, bad, later});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::Internal);
    EXPECT_EQ(failed.error().message, "an image came without its bytes");
    // Only the first was kept; the one after the failure never reached the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(images), std::filesystem::directory_iterator()), 1);

    auto const kept = keep_message_images(images, {good, later});
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_NE((*kept)[0].id, (*kept)[1].id);
    EXPECT_FALSE((*kept)[0].data);
}

TEST(StartCollectors, ContinuedHeadsStopAtARepositoryNotOnABranch) {
    std::vector<std::filesystem::path> read;
    auto const reader = [&](std::filesystem::path const& folder) -> std::optional<RepositoryHead> {
        read.push_back(folder);
        if (folder.filename() == "repo-1") return std::nullopt;
        return RepositoryHead{"main", std::string("abc"), std::string("git@x:o/r.git")};
    };
    auto const failed = continued_repository_heads("/base", three_repositories(), reader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::NotPending);
    EXPECT_EQ(failed.error().message, "Couldn't start a session: repo-1 is not on a branch in its folder.");
    EXPECT_EQ(read, (std::vector<std::filesystem::path>{"/base/repo-0", "/base/repo-1"})) << "worktrees are named after their repositories";

    auto const heads = continued_repository_heads("/base", {three_repositories()[0]}, reader);
    ASSERT_TRUE(heads);
    EXPECT_EQ(heads->at(0).branch, "main");
}

TEST(StartCollectors, TheHeadReaderReadsRealRepositories) {
    git_testing::TempFolder temp;
    fs::path const base = temp.path();
    std::string const origin_commit = git_testing::make_origin_and_clone(base / "origin.git", base / "repo-0");
    std::string const plain_commit = git_testing::make_repository(base / "repo-1");
    git_testing::make_repository(base / "repo-2");
    git_testing::git(base / "repo-2", {"checkout", "-q", "--detach"});
    auto const reader = read_repository_head(git_testing::environment());
    auto repositories = three_repositories();

    auto const heads = continued_repository_heads(base, {repositories[0], repositories[1]}, reader);
    ASSERT_TRUE(heads) << heads.error().message;
    EXPECT_EQ(*heads, (std::vector<RepositoryHead>{{"main", origin_commit, (base / "origin.git").string()},
                                                   {"main", plain_commit, std::nullopt}}));
    auto const detached = continued_repository_heads(base, repositories, reader);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message, "Couldn't start a session: repo-2 is not on a branch in its folder.");
}

}  // namespace
}  // namespace corvane
