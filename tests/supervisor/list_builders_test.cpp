/*
 * Feeds small inputs to the helpers that build the lists and environments an agent is started
 * with, and compares what comes back, order included. Three of the tests run a table of cases
 * through a single call; the git folder test builds real folders in a temporary place. An
 * environment is an ordered list of pairs in which a name may repeat, so order and duplicates are
 * part of the expected values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../store/store_test_support.hpp"
#include "supervisor/runner/agent_environment.hpp"
#include "supervisor/list_builders.hpp"

namespace corvane {
namespace {

using platform::Environment;

TEST(AgentEnvironmentList, BuiltPairsComeFirstAndNothingIsMergedOrDropped) {
    struct Case {
        Environment built;
        Environment runner;
        Environment expected;
    };
    // The last case joins two built pairs and three runner pairs into five. "PATH" stays three
    // times, and even the pair with an empty name is kept.
    Case const cases[] = {
        {{}, {}, {}},
        {{{"A", "1"}}, {}, {{"A", "1"}}},
        {{}, {{"B", "2"}}, {{"B", "2"}}},
        // A runner pair of a name the built list already has comes after it, so the spawn lets it win.
        {{{"PATH", "/usr/bin"}, {"HOME", "/h"}},
         {{"PATH", "/opt/bin"}, {"PATH", "/last"}, {"", ""}},
         {{"PATH", "/usr/bin"}, {"HOME", "/h"}, {"PATH", "/opt/bin"}, {"PATH", "/last"}, {"", ""}}},
    };
    for (auto const& c : cases) {
        Environment const runner = c.runner;
        EXPECT_EQ(agent_environment_list(c.built, runner), c.expected);
        EXPECT_EQ(runner, c.runner);  // read, not taken
    }
}


TEST(CollectGitFolders, OnlyPlainNamesWhoseFolderHoldsAGitEntryInTheirOrder) {
    testing_support::TempFolder base;
    auto const git_folder = [&](std::string const& name) {
        std::filesystem::create_directories(base.path() / name / ".git");
    };
    git_folder("web");
    git_folder(".hidden");
    git_folder("no git");
    // Leaves the folder itself in place without its git entry, which is a different case from
    // "gone", whose folder was never made.
    std::filesystem::remove(base.path() / "no git" / ".git");
    std::filesystem::create_directories(base.path() / "with space");
    std::ofstream(base.path() / "with space" / ".git") << "gitdir: elsewhere\n";  // a worktree's link file
    git_folder("api");
    std::string const long_name(129, 'a');
    std::vector<std::string> const names{"api", ".hidden", "a/b", long_name, "", "no git", "with space", "web", "gone"};
    // The result follows `names`, not the order of creation: "web" was made first but comes last.
    // ".hidden" is left out although it does hold a git entry, because of its name.
    EXPECT_EQ(collect_git_folders(base.path(), names),
              (std::vector<std::filesystem::path>{base.path() / "api", base.path() / "with space", base.path() / "web"}));
}

TEST(StartLists, CardsRepositoriesAndStartsFollowTheirInputs) {
    // Without a card id there is nothing to make a card from.
    EXPECT_TRUE(initial_cards("p", "t", std::nullopt).empty());
    auto const cards = initial_cards("p", "2026-01-01T00:00:00Z", "c1");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards[0].holding && cards[0].watching && !cards[0].filed);
    EXPECT_EQ(cards[0].at, "2026-01-01T00:00:00Z");

    std::vector<RepositoryRecord> repositories(3);
    repositories[0].name = "a";
    repositories[0].last_branch = "gone-branch";
    // Marks the remembered branch as gone, so it is cleared, while "b" keeps its branch.
    repositories[0].last_gone = true;
    repositories[1].name = "b";
    repositories[1].last_branch = "kept";
    repositories[2].name = "c";
    auto const without = repositories_without_gone_branches(repositories);
    EXPECT_FALSE(without[0].last_branch);
    EXPECT_EQ(without[1].last_branch, "kept");

    // Two prepared entries stand against three repositories. They are paired by position, so "b"
    // gets "abc" and "c" gets no start.
    std::vector<RepositoryStart> prepared(2);
    prepared[1].commit = "abc";
    auto const starts = repository_starts(repositories, prepared);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].repository, "b");
    EXPECT_EQ(starts[1].commit, "abc");
}

TEST(AgentPathEnv, PathTakesTheLastSpellingMovedLastWithTheNewValue) {
    struct Case {
        Environment given;
        Environment expected;
    };
    // In the second case "Path", "PATH" and "pAtH" are one variable: the last spelling stays and
    // moves to the end with the new value. "PATHS" is a different name and is left alone.
    Case const cases[] = {
        {{}, {{"PATH", "/new"}}},
        {{{"Path", "/a"}, {"HOME", "/h"}, {"PATH", "/b"}, {"pAtH", "/c"}, {"X", "1"}},
         {{"HOME", "/h"}, {"X", "1"}, {"pAtH", "/new"}}},
        {{{"PATHS", "/x"}}, {{"PATHS", "/x"}, {"PATH", "/new"}}},
    };
    for (auto const& c : cases) EXPECT_EQ(agent_path_env(c.given, "/new"), c.expected);
}

TEST(EnvFolder, AbsoluteValuesOnlyElseTheHomeFallback) {
    struct Case {
        Environment environment;
        std::optional<std::filesystem::path> home;
        std::optional<std::filesystem::path> expected;
    };
    // The last matching name wins, whatever its case. An empty value counts as unset and falls
    // back to the home folder, but a relative one gives nothing at all, even with a home.
    Case const cases[] = {
        {{{"XDG_CONFIG_HOME", "/cfg"}}, "/h", "/cfg"},
        {{{"xdg_config_home", "/first"}, {"XDG_CONFIG_HOME", "/last"}}, "/h", "/last"},
        {{{"XDG_CONFIG_HOME", "relative"}}, "/h", std::nullopt},
        {{{"XDG_CONFIG_HOME", ""}}, "/h", "/h/.config"},
        {{}, "/h", "/h/.config"},
        {{}, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(env_folder(c.environment, "XDG_CONFIG_HOME", c.home, ".config"), c.expected);
}

}  // namespace
}  // namespace corvane
