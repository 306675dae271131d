/*
 * Traces a listening port back to the session and background command it belongs to, using process
 * tables, folder maps and ports written out in the tests. A table maps a pid to its command line
 * and its parent's pid; ancestry turns that into a chain, and the matching functions take such
 * chains or pids together with session folders.
 */
#include <gtest/gtest.h>

#include "previews/listeners.hpp"

namespace corvane::previews {
namespace {

using Chain = std::vector<std::uint32_t>;

BackgroundCommand command(std::string id, std::string text) {
    BackgroundCommand c;
    c.id = std::move(id);
    c.command = std::move(text);
    return c;
}

// Pids 10 and 11 name each other, so the walk stops before a pid repeats. Parent 21 has no row yet
// still ends its chain, while parent 0 is not added.
TEST(Ancestry, EndsAtUnknownParentZeroOrLoop) {
    ProcessTable const table{{10, {"a", 11}}, {11, {"b", 10}}, {20, {"c", 21}}, {30, {"d", 0}}};
    EXPECT_EQ(ancestry(10, table), (Chain{10, 11}));
    EXPECT_EQ(ancestry(20, table), (Chain{20, 21}));
    EXPECT_EQ(ancestry(30, table), (Chain{30}));
    EXPECT_EQ(ancestry(99, table), (Chain{99}));
}

TEST(CommandInChain, FindsTheTopOfTheFirstRun) {
    ProcessTable const table{
        {1, {"node server.js", 2}},
        {2, {"npm run dev", 3}},
        {3, {"/bin/sh -c npm run dev", 4}},
        {4, {"agent", 0}},
        {5, {"bash -c 'echo '\"'\"'hi'\"'\"' && serve'", 0}},
        {6, {"sh -c printf a\\012printf\\011b", 0}},
    };
    struct Case {
        std::string_view command;
        Chain chain;
        // An index into the chain, not a pid.
        std::optional<std::size_t> expected;
    };
    // In {1, 2, 3, 4} both npm (index 1) and the shell that ran it (index 2) match, so the top one
    // is 2. An unknown pid such as 77 ends a run: {2, 77, 3} gives 0, not 2. Quoted and
    // octal-escaped shell text must match the plain command.
    Case const cases[] = {
        {"npm run dev", {1, 2, 3, 4}, 2},
        {"  npm run dev\n", {1, 2, 3, 4}, 2},
        {"npm run dev", {1, 77, 2, 3}, 3},
        {"npm run dev", {2, 77, 3}, 0},
        {"   \n", {1, 2, 3, 4}, std::nullopt},
        {"echo 'hi' && serve", {5}, 0},
        {"printf a\nprintf\tb", {6}, 0},
        {"vite", {1, 2, 3, 4}, std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(command_in_chain(c.command, c.chain, table), c.expected) << c.command;
}

TEST(ComposeProcess, ServiceAndFolder) {
    ProcessTable const table{{1, {"docker compose up db", 0}}, {2, {"docker compose up", 0}}, {3, {"docker compose up", 0}},
                             {4, {"docker compose up", 0}}};
    FolderMap const folders{{1, "/p"}, {2, "/p/sub"}, {3, "/elsewhere"}};
    struct Case {
        std::uint32_t pid;
        std::string_view service;
        bool expected;
    };
    // Pid 2 names no service, so its folder under /p is enough for web. Pid 4 has no known folder
    // and pid 9 no row.
    Case const cases[] = {{1, "db", true}, {1, "web", false}, {2, "web", true}, {3, "web", false}, {4, "web", false}, {9, "web", false}};
    for (auto const& c : cases) EXPECT_EQ(is_compose_process_for(table, c.service, folders, "/p", c.pid), c.expected) << c.pid;
}

TEST(Candidates, DeeperFolderWinsAndCommandsMatch) {
    std::vector<ScanSession> const sessions{
        {"project", "/p", 100, {command("c1", "npm run dev")}},
        {"worktree", "/p/.sessions/s", 200, {command("c2", "npm run dev")}},
    };
    std::vector<std::filesystem::path> const folders{"/p", "/p/.sessions/s"};
    ProcessTable const table{{1, {"node", 2}}, {2, {"sh -c npm run dev", 200}}, {200, {"agent", 0}}};

    // The 4 is the depth of the deepest holding folder, root included, which leaves out the
    // project at depth 2.
    auto const in_worktree = listener_candidates(sessions, folders, "/p/.sessions/s/app", 4, {1, 2, 200}, table);
    ASSERT_EQ(in_worktree.size(), 1U);
    EXPECT_EQ(in_worktree[0].session->session_id, "worktree");
    EXPECT_EQ(in_worktree[0].command->id, "c2");
    EXPECT_EQ(in_worktree[0].position, 1U);
    EXPECT_TRUE(in_worktree[0].ours);

    // Agent 100 is not in this chain, so the project stays a candidate without a command.
    auto const in_project = listener_candidates(sessions, folders, "/p/src", 2, {1, 200}, table);
    ASSERT_EQ(in_project.size(), 1U);
    EXPECT_EQ(in_project[0].session->session_id, "project");
    EXPECT_EQ(in_project[0].command, nullptr);
    EXPECT_FALSE(in_project[0].ours);

    // The compose case asks for the agent in the chain as well as the command.
    EXPECT_EQ(compose_candidates(sessions, folders, "/p/.sessions/s", 4, {{2, 200}}, table)[0].command->id, "c2");
    EXPECT_EQ(compose_candidates(sessions, folders, "/p/.sessions/s", 4, {{2}}, table)[0].command, nullptr);
}

// Chain 5, 4, 1 comes back without pid 1. Pid 8 sits outside /p and pid 9 has no folder.
TEST(OutputChainPids, ChainsOfListenersInSessionFolders) {
    ProcessTable const table{{5, {"node", 4}}, {4, {"sh", 1}}, {1, {"init", 0}}, {8, {"other", 1}}};
    FolderMap const folders{{5, "/p/app"}, {8, "/q"}};
    std::vector<ListeningPort> const listening{{"node", 5, 3000}, {"other", 8, 4000}, {"unknown", 9, 5000}};
    EXPECT_EQ(output_chain_pids(listening, folders, {"/p"}, table), (std::vector<std::string>{"5", "4"}));
}

TEST(Folders, ComponentWiseHolding) {
    EXPECT_TRUE(folder_holds("/p", "/p/src"));
    EXPECT_TRUE(folder_holds("/p", "/p"));
    EXPECT_FALSE(folder_holds("/p", "/pq"));
    EXPECT_FALSE(folder_holds("/p/src", "/p"));
    EXPECT_EQ(folder_depth("/p/.sessions/s"), 4U);
}

}  // namespace
}  // namespace corvane::previews
