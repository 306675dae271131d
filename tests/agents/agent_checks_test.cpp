// Version and sign-in probes with fake agent programs, the order of the readiness checks, the
// adapter-program lookup and the agent process's environment.

#include <gtest/gtest.h>

#include "agents/adapter_programs.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/agent_checks.hpp"
#include "agents_test_support.hpp"
#include "util/paths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A fake program that prints `out` and ends with `code` whatever its arguments.
fs::path printing(TempFolder const& root, fs::path const& relative, std::string const& out, int code = 0) {
    return root.program(relative, "printf '%s' " + shell_quoted(out) + "\nexit " + std::to_string(code));
}

TEST(VersionProbes, EachAgentReadsItsOwnOutput) {
    struct Case {
        AgentId agent;
        std::string out;
        int code;
        std::optional<VersionTriple> version;
    };
    std::vector<Case> const cases{
        {AgentId::ClaudeCode, "2.1.328 (Claude Code)\n", 0, VersionTriple{2, 1, 328}},
        {AgentId::ClaudeCode, "\n  2.1.328.7\n", 0, VersionTriple{2, 1, 328}},
        {AgentId::ClaudeCode, "+2.1.328\n", 0, VersionTriple{2, 1, 328}},
        {AgentId::ClaudeCode, "v2.1.328\n", 0, std::nullopt},
        {AgentId::ClaudeCode, "2.1\n", 0, std::nullopt},
        {AgentId::ClaudeCode, "2.1.328-beta\n", 0, std::nullopt},
        {AgentId::ClaudeCode, "2.1.328\n", 1, std::nullopt},
        {AgentId::ClaudeCode, "", 0, std::nullopt},
        {AgentId::Codex, "codex-cli 0.159.3\n", 0, VersionTriple{0, 159, 3}},
        {AgentId::Codex, "codex-cli 0.160.0-alpha.1\r\n", 0, VersionTriple{0, 160, 0}},
        {AgentId::Codex, "codex-cli v0.159.3\n", 0, std::nullopt},
        {AgentId::Codex, "codex-cli 0.159 0.160.1\n", 0, std::nullopt},
        {AgentId::Codex, "codex-cli\n0.159.3\n", 0, std::nullopt},
        {AgentId::Opencode, "v1.18.40\n", 0, VersionTriple{1, 18, 40}},
        {AgentId::Opencode, "opencode 1.18.40-beta\n", 0, VersionTriple{1, 18, 40}},
        {AgentId::Opencode, "vv2.1.3+x\n", 0, VersionTriple{2, 1, 3}},
        {AgentId::Opencode, "1.18\n", 0, std::nullopt},
        {AgentId::Opencode, "1.18.40\n", 2, std::nullopt},
        {AgentId::Copilot, "GitHub Copilot CLI 1.0.106.\n", 0, VersionTriple{1, 0, 106}},
        {AgentId::Copilot, "  GitHub Copilot CLI 1.2.0-beta.1 more text\nx\n", 0, VersionTriple{1, 2, 0}},
        {AgentId::Copilot, "GitHub Copilot CLI \n", 0, std::nullopt},
        {AgentId::Copilot, "github copilot cli 1.0.106\n", 0, std::nullopt},
        {AgentId::Kiro, "kiro-cli 3.8.2\n", 0, VersionTriple{3, 8, 2}},
        {AgentId::Kiro, "kiro-cli 3.9.0-beta.1\n", 0, VersionTriple{3, 9, 0}},
        {AgentId::Kiro, "Kiro CLI 3.8.2\n", 0, std::nullopt},
        {AgentId::Kiro, "", 0, std::nullopt},
    };
    TempFolder root;
    int n = 0;
    for (Case const& c : cases) {
        fs::path const program = printing(root, "p" + std::to_string(n++), c.out, c.code);
        EXPECT_EQ(adapter_for(c.agent).probe_version(program, {}), c.version)
            << adapter_for(c.agent).display_name() << " " << c.out;
        EXPECT_EQ(TempFolder::runs_of(program), "--version\n");
    }
}

TEST(SignInProbes, RunWhatEachAgentAsksAndFailSoft) {
    TempFolder root;
    struct Case {
        AgentId agent;
        std::string out;
        int code;
        VersionTriple version;
        Environment env;
        bool signed_in;
        std::string runs;
    };
    std::vector<Case> const cases{
        {AgentId::ClaudeCode, R"({"loggedIn":false})", 0, {2, 1, 39}, {}, true, ""},
        {AgentId::ClaudeCode, R"({"loggedIn":false})", 1, {2, 1, 40}, {}, false, "auth status\n"},
        {AgentId::ClaudeCode, R"({"loggedIn":true})", 1, {2, 1, 40}, {}, true, "auth status\n"},
        {AgentId::ClaudeCode, R"({"loggedIn":"false"})", 0, {3, 0, 0}, {}, true, "auth status\n"},
        {AgentId::ClaudeCode, "", 0, {3, 0, 0}, {}, true, "auth status\n"},
        {AgentId::Codex, "", 1, {0, 200, 0}, {}, false, "login status\n"},
        {AgentId::Codex, "", 2, {0, 200, 0}, {}, true, "login status\n"},
        {AgentId::Codex, "", 0, {0, 200, 0}, {}, true, "login status\n"},
        {AgentId::Opencode, "", 1, {1, 18, 32}, {}, true, ""},
        {AgentId::Kiro, "", 1, {3, 8, 2}, {{"KIRO_API_KEY", "abc"}}, true, ""},
        {AgentId::Kiro, "", 1, {3, 8, 2}, {{"KIRO_API_KEY", " \t"}}, false, "whoami\n"},
        {AgentId::Kiro, "", 0, {3, 8, 2}, {}, true, "whoami\n"},
    };
    int n = 0;
    for (Case const& c : cases) {
        fs::path const program = printing(root, "s" + std::to_string(n++), c.out, c.code);
        EXPECT_EQ(adapter_for(c.agent).probe_sign_in(program, c.env, c.version), c.signed_in)
            << adapter_for(c.agent).display_name() << " " << c.out << " " << c.code;
        EXPECT_EQ(TempFolder::runs_of(program), c.runs);
    }
    // A program that cannot start counts as signed in.
    EXPECT_TRUE(adapter_for(AgentId::Codex).probe_sign_in(root.path() / "none", {}, {1, 0, 0}));
}

class ProbeAgent : public ::testing::Test {
protected:
    // A fake agent program on the PATH folder `bin`: its version line, and the exit code of the
    // sign-in command.
    fs::path agent(std::string_view name, std::string const& version_line, int sign_in_code = 0) {
        return m_root.program(fs::path("bin") / name, "case \"$1\" in --version) printf '%s\\n' " +
                                                          shell_quoted(version_line) + ";; *) exit " +
                                                          std::to_string(sign_in_code) + ";; esac");
    }
    Environment env() const { return {{"PATH", (m_root.path() / "bin").string()}}; }
    fs::path const adapter_path = "/app/claude-agent-acp";
    TempFolder m_root;
};

TEST_F(ProbeAgent, AMissingAdapterProgramIsNoRunnerWithoutLookingForTheAgent) {
    fs::path const claude = agent("claude", "2.1.400");
    fs::path const codex = agent("codex", "codex-cli 0.200.0");
    for (AgentId const id : {AgentId::ClaudeCode, AgentId::Codex}) {
        AgentProbe const probe = probe_agent(id, env(), std::nullopt);
        EXPECT_EQ(probe.status, new_agent_check(id, std::string(adapter_for(id).display_name()), std::nullopt,
                                                NotReady::NoRunner{}));
        EXPECT_EQ(probe.program, std::nullopt);
    }
    EXPECT_EQ(TempFolder::runs_of(claude), "");
    EXPECT_EQ(TempFolder::runs_of(codex), "");

    // opencode needs no adapter program and is probed as usual.
    fs::path const opencode = agent("opencode", "1.18.32");
    AgentProbe const probe = probe_agent(AgentId::Opencode, env(), std::nullopt);
    EXPECT_TRUE(probe.status.ready);
    EXPECT_EQ(probe.status.version, "1.18.32");
    EXPECT_EQ(probe.program, opencode);
    EXPECT_EQ(TempFolder::runs_of(opencode), "--version\n");
}

TEST_F(ProbeAgent, TheReasonsComeInOrder) {
    auto const reason_of = [&](AgentProbe const& probe) { return probe.status.reason; };
    EXPECT_EQ(reason_of(probe_agent(AgentId::Codex, env(), adapter_path)), NotReady{NotReady::Missing{}});

    fs::path codex = agent("codex", "codex-cli unknown");
    AgentProbe probe = probe_agent(AgentId::Codex, env(), adapter_path);
    EXPECT_EQ(reason_of(probe), NotReady{NotReady::NoVersion{display_path(codex)}});
    EXPECT_EQ(probe.status.version, std::nullopt);
    EXPECT_EQ(probe.status.name, "Codex");

    // Too old only in its patch: the floor is given and the found version still shown; the
    // sign-in is not asked.
    codex = agent("codex", "codex-cli 0.159.2", 1);
    probe = probe_agent(AgentId::Codex, env(), adapter_path);
    EXPECT_EQ(reason_of(probe), NotReady{NotReady::TooOld{"0.159.3"}});
    EXPECT_EQ(probe.status.version, "0.159.2");
    EXPECT_EQ(TempFolder::runs_of(codex), "--version\n--version\n");

    codex = agent("codex", "codex-cli 0.159.3", 1);
    probe = probe_agent(AgentId::Codex, env(), adapter_path);
    EXPECT_EQ(reason_of(probe), NotReady{NotReady::SignedOut{}});
    EXPECT_EQ(probe.status.version, "0.159.3");
    EXPECT_FALSE(probe.status.ready);
    EXPECT_EQ(probe.program, std::nullopt);

    codex = agent("codex", "codex-cli 0.159.3", 0);
    probe = probe_agent(AgentId::Codex, env(), adapter_path);
    AgentStatus ready;
    ready.id = AgentId::Codex;
    ready.name = "Codex";
    ready.ready = true;
    ready.version = "0.159.3";
    EXPECT_EQ(probe.status, ready);
    EXPECT_EQ(probe.program, codex);
}

TEST_F(ProbeAgent, TheProbesRunWithTheAgentsFilteredEnvironment) {
    // Exits 0 only when it sees none of the agents' own variables.
    m_root.program("bin/codex", "[ -z \"$OPENAI_API_KEY$CLAUDECODE\" ] || exit 5\nprintf 'codex-cli 0.160.0\\n'");
    Environment with_keys = env();
    with_keys.emplace_back("OPENAI_API_KEY", "secret");
    with_keys.emplace_back("CLAUDECODE", "1");
    EXPECT_TRUE(probe_agent(AgentId::Codex, with_keys, adapter_path).status.ready);
}

TEST(AdapterPrograms, FoundOnlyBesideTheProgramFile) {
    TempFolder folder;
    auto const missing = adapter_program(AgentId::ClaudeCode, folder.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CommandError::make(ErrorCode::RunnerUnavailable,
                                                  "This copy of corvane is missing its session runner."));
    auto const no_folder = adapter_program(AgentId::Codex, std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(no_folder.error().message, missing_session_runner_text);

    fs::path const claude = folder.program("claude-agent-acp", "exit 0");
    auto const found = adapter_program(AgentId::ClaudeCode, folder.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, claude);
    EXPECT_FALSE(adapter_program(AgentId::Codex, folder.path()));
    for (AgentId const agent : {AgentId::Opencode, AgentId::Copilot, AgentId::Kiro}) {
        auto const none = adapter_program(agent, std::nullopt);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, std::nullopt);
    }
}

TEST(AgentProcessEnvironment, FilteredThenTheAdaptersPairs) {
    Environment const base{{"PATH", "/bin"}, {"OPENAI_API_KEY", "o"}, {"CLAUDE_CODE_X", "1"}};
    RunnerSpec spec;
    spec.agent = AgentId::ClaudeCode;
    EXPECT_EQ(agent_process_environment("/usr/bin/claude", spec, "/w", "text", {}, base),
              (Environment{{"PATH", "/bin"},
                           {"CLAUDE_CODE_EXECUTABLE", "/usr/bin/claude"},
                           {"CLAUDE_CODE_ARTIFACT", "1"}}));
    spec.agent = AgentId::Opencode;
    Environment const opencode = agent_process_environment("/usr/bin/opencode", spec, "/w", "", {}, base);
    EXPECT_EQ(opencode.front(), (std::pair<std::string, std::string>{"PATH", "/bin"}));
    EXPECT_EQ(opencode.at(1), (std::pair<std::string, std::string>{"OPENAI_API_KEY", "o"}));
    spec.agent = AgentId::Codex;
    Environment const codex = agent_process_environment("/usr/bin/codex", spec, "/w", "", {}, base);
    EXPECT_TRUE(std::ranges::none_of(codex, [](auto const& pair) { return pair.first == "OPENAI_API_KEY"; }));
}

TEST(AgentProcessEnvironment, OnlyClaudeCodeIsToldTheTaskOutputFolderAndNeverAnInheritedOne) {
    TempFolder folder;
    Environment const base{{"PATH", "/bin"}, {"CLAUDE_CODE_TMPDIR", "/inherited"}};
    for (AgentId const agent : all_agents) {
        RunnerSpec spec;
        spec.agent = agent;
        spec.instructions_folder = folder.path() / "instructions";
        spec.task_output_folder = "/run/user/7/corvane-runner/agent-output";
        std::vector<std::string> told;
        for (auto const& [name, value] : agent_process_environment("/usr/bin/agent", spec, "/w", "", {}, base))
            if (name == "CLAUDE_CODE_TMPDIR") told.push_back(value);
        auto const expected = agent == AgentId::ClaudeCode ? std::vector<std::string>{"/run/user/7/corvane-runner/agent-output"}
                                                           : std::vector<std::string>{};
        EXPECT_EQ(told, expected) << adapter_for(agent).display_name();
        spec.task_output_folder.reset();
        for (auto const& [name, value] : agent_process_environment("/usr/bin/agent", spec, "/w", "", {}, base))
            EXPECT_NE(name, "CLAUDE_CODE_TMPDIR") << adapter_for(agent).display_name() << " without a folder";
    }
}

}  // namespace
}  // namespace corvane
