/*
 * Checks how an agent's program is located: folders on the PATH first, then candidates under HOME,
 * then fixed paths. Every test lays out small files under a temporary root and builds an
 * Environment pointing into it, so the order of the writes decides what a lookup can find. Some
 * tests go through the adapters from adapter_for, others call locate_program or find_executable_if
 * with a search of their own.
 */
#include <gtest/gtest.h>

#include "agents/agent_adapter.hpp"
#include "agents/program_search.hpp"
#include "agents_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

class ProgramSearchTest : public ::testing::Test {
protected:
    fs::path runnable(fs::path const& relative) { return m_root.write(relative, "#!/bin/sh\n", fs::perms(0755)); }
    // Joins folders under the root into a PATH value: {"a", "b"} gives "<root>/a:<root>/b". The
    // colon goes only between entries, since an empty entry would conventionally mean the current
    // folder.
    std::string path_of(std::initializer_list<std::string_view> folders) {
        std::string path;
        for (std::string_view const folder : folders) {
            if (!path.empty()) path += ':';
            path += (m_root.path() / folder).string();
        }
        return path;
    }
    // GoogleTest builds a new fixture for each test, so no file made by one test can be found by
    // another.
    TempFolder m_root;
};

TEST_F(ProgramSearchTest, PathWinsOverHome) {
    fs::path const on_path = runnable("bin/codex");
    runnable("home/.local/bin/codex");
    Environment const env{{"PATH", path_of({"bin"})}, {"HOME", (m_root.path() / "home").string()}};
    EXPECT_EQ(adapter_for(AgentId::Codex).locate_binary(env), on_path);
    EXPECT_TRUE(adapter_for(AgentId::Codex).is_installed(env));
}

TEST_F(ProgramSearchTest, WithNothingOnThePathTheHomeCandidatesAreFoundInOrder) {
    fs::create_directories(m_root.path() / "empty");
    fs::create_directories(m_root.path() / "folder/claude");  // a folder named like the program
    // The later candidate is written first and found alone; once .local/bin/claude exists as well,
    // the same environment must give that one instead.
    fs::path const second = runnable("home/.claude/local/claude");
    // The lower-case "home" stands ahead of HOME, so a lookup that ignored case would search
    // /not-this and miss the candidates.
    Environment env{{"PATH", path_of({"empty", "folder"})}, {"home", "/not-this"},
                    {"HOME", (m_root.path() / "home").string()}};
    EXPECT_EQ(adapter_for(AgentId::ClaudeCode).locate_binary(env), second);
    fs::path const first = runnable("home/.local/bin/claude");
    EXPECT_EQ(adapter_for(AgentId::ClaudeCode).locate_binary(env), first);

    struct Case {
        AgentId agent;
        std::string_view relative;
    };
    for (Case const c : {Case{AgentId::Codex, "home/.local/bin/codex"},
                         Case{AgentId::Opencode, "home/.opencode/bin/opencode"},
                         Case{AgentId::Copilot, "home/.local/bin/copilot"},
                         Case{AgentId::Kiro, "home/.local/bin/kiro-cli"}}) {
        // Copilot's candidates must also say they are Copilot.
        fs::path const found = c.agent == AgentId::Copilot
                                   ? m_root.write(c.relative, "#!/bin/sh\necho 'GitHub Copilot CLI 1.0.110'\n",
                                                  fs::perms(0755))
                                   : runnable(c.relative);
        EXPECT_EQ(adapter_for(c.agent).locate_binary(env), found) << c.relative;
    }
    // Without HOME only the PATH (and the fixed folders) are looked at.
    env.pop_back();
    // The first pop drops HOME, this one the lower-case "home", leaving PATH alone. The kiro-cli
    // written in the loop is still on disk, so only the missing HOME hides it.
    env.pop_back();
    EXPECT_EQ(adapter_for(AgentId::Kiro).locate_binary(env), std::nullopt);
    EXPECT_FALSE(adapter_for(AgentId::Kiro).is_installed(env));
}

TEST_F(ProgramSearchTest, AnNpmBinLinkIsFoundAndTheFolderOrUnrunnableFileIsSkipped) {
    fs::path const real = runnable("npm/lib/node_modules/@openai/codex/bin/codex.js");
    fs::create_directories(m_root.path() / "npm/bin");
    // A relative link resolves from its own folder, npm/bin, so "../lib" leads to npm/lib.
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", m_root.path() / "npm/bin/codex");
    fs::create_directories(m_root.path() / "a/codex");
    m_root.write("b/codex", "#!/bin/sh\n", fs::perms(0644));
    Environment const env{{"PATH", path_of({"a", "b", "npm/bin"})}};
    auto const found = adapter_for(AgentId::Codex).locate_binary(env);
    ASSERT_TRUE(found);
    // The link's own path is expected, not its target; the canonical comparison below then shows
    // that it leads to codex.js.
    EXPECT_EQ(*found, m_root.path() / "npm/bin/codex");
    EXPECT_EQ(fs::canonical(*found), fs::canonical(real));
}

TEST_F(ProgramSearchTest, FixedCandidatesComeLast) {
    fs::path const fixed = runnable("opt/tool");
    ProgramSearch const search{.name = "tool",
                               .home_candidates = {".local/bin/tool"},
                               .fixed_candidates = {"/nonexistent/tool", fixed.native()}};
    // Starts without a PATH and adds places from last to first in rank, so each new file must
    // displace the previous answer.
    Environment env{{"HOME", (m_root.path() / "home").string()}};
    EXPECT_EQ(locate_program(env, search), fixed);
    fs::path const home = runnable("home/.local/bin/tool");
    EXPECT_EQ(locate_program(env, search), home);
    fs::path const on_path = runnable("bin/tool");
    env.emplace_back("PATH", path_of({"bin"}));
    EXPECT_EQ(locate_program(env, search), on_path);
}

TEST_F(ProgramSearchTest, ThePathWalkWithATestGoesOnPastACandidateThatFails) {
    fs::path const other = runnable("other/copilot");
    fs::path const real = runnable("real/copilot");
    fs::path const home = runnable("home/.local/bin/copilot");
    std::vector<fs::path> asked;
    CandidateTest const is_real = [&](fs::path const& candidate) {
        asked.push_back(candidate);
        return candidate != other;
    };
    Environment const env{{"PATH", path_of({"other", "real"})}, {"HOME", (m_root.path() / "home").string()}};
    EXPECT_EQ(find_executable_if(env, "copilot", is_real), real);
    // The exact list shows the order of the walk and that it ends at the first accepted candidate:
    // home is never asked about.
    EXPECT_EQ(asked, (std::vector<fs::path>{other, real}));

    // A failing PATH candidate and no other on the PATH: the home candidate is found.
    ProgramSearch const search{.name = "copilot", .home_candidates = {".local/bin/copilot"},
                               .fixed_candidates = {},
                               .test = is_real};
    Environment const only_other{{"PATH", path_of({"other"})}, {"HOME", (m_root.path() / "home").string()}};
    EXPECT_EQ(locate_program(only_other, search), home);
}

}  // namespace
}  // namespace corvane
