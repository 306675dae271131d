// Branch lists against an origin on GitHub's host (through the fake ssh) and without origin.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "git/branches.hpp"
#include "git/git_test_support.hpp"
#include "platform/process/process_probe.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::git_testing;

std::vector<std::string> names_of(std::vector<BranchItem> const& items) {
    std::vector<std::string> names;
    for (auto const& item : items) names.push_back(item.name);
    return names;
}

TEST(BranchLists, WhatOriginHasNewestFirstOrTheLocalBranches) {
    TempFolder temp;
    fs::path const clone = temp.path() / "clone";
    GitHubOrigin const origin(temp.path(), clone);
    origin.push_commit("old", "old.txt");
    origin.push_commit("doomed", "doomed.txt");
    (void)origin.run(clone, {"fetch", "-q", "origin"});
    git(origin.bare, {"branch", "-D", "doomed"});                  // deleted on origin, not yet pruned here
    git(origin.bare, {"branch", "late", "main"});                  // never fetched before the listing
    origin.push_commit("newest", "newest.txt");
    // Commit times are whole seconds and every commit above can fall in one: "newest" is moved an hour on.
    Environment later = environment();
    later.emplace_back("GIT_COMMITTER_DATE", std::to_string(std::time(nullptr) + 3600) + " +0000");
    ASSERT_TRUE(run_git(origin.writer, later, {"commit", "-q", "--amend", "--no-edit"}, std::chrono::seconds(60)));
    (void)origin.run(origin.writer, {"push", "-q", "-f", "origin", "newest"});

    // The listing fetches: "late" then has a date too; the branch deleted on origin is gone.
    auto reached = list_branches(clone, std::nullopt, origin.env);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_TRUE(reached->reached);
    EXPECT_EQ(reached->remote, RemoteKind::Github);
    EXPECT_EQ(reached->default_branch, "main");
    EXPECT_EQ(names_of(reached->branches).front(), "newest");
    auto sorted = names_of(reached->branches);
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, (std::vector<std::string>{"late", "main", "newest", "old"})) << "no HEAD, no pruned branch";

    // A branch origin lists that the fetch could not bring (the fetch fails) is last, undated.
    git(origin.bare, {"branch", "unfetched", "main"});
    Environment failing_fetch = origin.env;
    failing_fetch.emplace_back("GIT_CONFIG_COUNT", "1");
    failing_fetch.emplace_back("GIT_CONFIG_KEY_0", "remote.origin.fetch");
    failing_fetch.emplace_back("GIT_CONFIG_VALUE_0", "refs/heads/nothing:refs/remotes/origin/nothing");
    auto partial = list_branches(clone, std::nullopt, failing_fetch);
    ASSERT_TRUE(partial) << partial.error();
    ASSERT_FALSE(partial->branches.empty());
    EXPECT_EQ(partial->branches.back().name, "unfetched");
    EXPECT_EQ(partial->branches.back().committed_at, std::nullopt);

    // Origin unreachable: the last fetch's branches, not reached, the stored default.
    auto stale = list_branches(clone, "trunk", origin.unreachable());
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->reached);
    EXPECT_EQ(stale->default_branch, "trunk");
    EXPECT_EQ(std::ranges::count(names_of(stale->branches), "HEAD"), 0);

    // Without origin: the local branches, the current one as default.
    make_repository(temp.path() / "plain");
    git(temp.path() / "plain", {"branch", "topic"});
    auto local = list_branches(temp.path() / "plain", "ignored", environment());
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->reached);
    EXPECT_EQ(local->default_branch, "main");
    auto local_names = names_of(local->branches);
    std::ranges::sort(local_names);
    EXPECT_EQ(local_names, (std::vector<std::string>{"main", "topic"}));
    ASSERT_TRUE(local->branches.front().committed_at);
    EXPECT_NE(local->branches.front().committed_at->find('T'), std::string::npos) << "strict ISO 8601";

    EXPECT_FALSE(list_branches(temp.path() / "missing", std::nullopt, environment()));
}


// Listings of one repository asked while it is busy (its lock held) do not list one after another
// once it is free: the callers waiting together share a listing, and each gets the whole answer.
TEST(BranchLists, ListingsAskedWhileTheRepositoryIsBusyShareOne) {
    using namespace std::chrono_literals;
    TempFolder temp;
    fs::path const repo = temp.path() / "plain";
    make_repository(repo);
    git(repo, {"branch", "topic"});
    fs::path const runs = temp.path() / "git-runs";
    auto const real = find_executable(environment(), "git");
    ASSERT_TRUE(real);
    write_script(temp.path() / "bin" / "git", "echo >> '" + runs.string() + "'\nexec '" + real->string() + "' \"$@\"\n");
    Environment const env = with_path((temp.path() / "bin").string() + ":/usr/bin:/bin");
    auto const runs_so_far = [&] { return std::ranges::count(read_file(runs), '\n'); };
    ASSERT_TRUE(list_branches(repo, std::nullopt, env));
    auto const one_listing = runs_so_far();
    ASSERT_GT(one_listing, 0);
    fs::remove(runs);

    constexpr int callers = 8;
    std::vector<std::future<std::expected<BranchListing, std::string>>> listings;
    {
        auto const lock = repository_lock(repo);
        std::lock_guard held(*lock);
        for (int i = 0; i < callers; ++i)
            listings.push_back(std::async(std::launch::async, [&] { return list_branches(repo, std::nullopt, env); }));
        std::this_thread::sleep_for(200ms);  // they gather; one arriving late only lists again
    }
    for (auto& listing : listings) {
        ASSERT_EQ(listing.wait_for(tests::hang_guard), std::future_status::ready) << "a caller was never answered";
        auto answer = listing.get();
        ASSERT_TRUE(answer) << answer.error();
        auto names = names_of(answer->branches);
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"main", "topic"}));
        EXPECT_EQ(answer->default_branch, "main");
    }
    EXPECT_LE(runs_so_far(), one_listing * (callers / 2)) << "one listing after another";
}


// The listing's fetch from an origin that takes the connection and never answers ends with the
// runs' stop (what a quit requests), not at the fetch's limit, and takes its ssh with it.
TEST(BranchLists, AFetchFromASilentOriginEndsAtTheRunsStop) {
    using namespace std::chrono_literals;
    TempFolder temp;
    fs::path const clone = temp.path() / "clone";
    GitHubOrigin const origin(temp.path(), clone);
    // The listing's first run (ls-remote) reaches origin; the next one, the fetch, is held.
    fs::path const calls = temp.path() / "silent-calls";
    fs::path const held = temp.path() / "held-pid";
    fs::path const silent = temp.path() / "silent-ssh";
    write_script(silent, "if [ -e '" + calls.string() + "' ]; then echo $$ > '" + held.string() + ".part'; mv '" +
                             held.string() + ".part' '" + held.string() + "'; exec sleep 600; fi\n: > '" +
                             calls.string() + "'\nexec '" + (temp.path() / "fake-ssh").string() + "' \"$@\"\n");
    Environment env = origin.env;
    env.emplace_back("GIT_SSH_COMMAND", silent.string());

    RunsStop runs;
    auto listing = std::async(std::launch::async, [&] { return list_branches(clone, std::nullopt, env); });
    ASSERT_TRUE(wait_for_file(held)) << "the fetch never reached origin";
    pid_t const ssh = std::stoi(read_file(held));

    runs.quit.request_stop();
    ASSERT_EQ(listing.wait_for(20s), std::future_status::ready) << "the fetch went on to its limit";
    EXPECT_TRUE(corvane::testing::wait_until_gone(ssh));
}

}  // namespace
}  // namespace corvane
