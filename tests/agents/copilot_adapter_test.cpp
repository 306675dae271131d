/*
 * Runs CopilotAdapter against configuration files in a temporary home and small shell scripts
 * named copilot. The scripts record their runs, which lets the tests check both what the adapter
 * concludes and how often or with which arguments it started a program. Several tests build up
 * state step by step, writing one more file and asking again, so the order of their statements
 * matters. The environment passed to each call decides which home and which PATH folders the
 * adapter sees.
 */
#include <gtest/gtest.h>

#include "agents/copilot/copilot_adapter.hpp"
#include "agents/jsonc.hpp"
#include "agents_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Has no trailing slash and a lower-case host; the server tests vary both to see which differences
// are tolerated.
constexpr std::string_view url = "https://corvane.example/mcp";

// A new fixture object is made for each test, so no test sees the files of another. In env(),
// folder a comes before b on PATH, which lets a test place a wrong program ahead of the right one.
class CopilotAdapterTest : public ::testing::Test {
protected:
    Environment env() const {
        return {{"PATH", (m_root.path() / "a").string() + ":" + (m_root.path() / "b").string()},
                {"HOME", home().string()}};
    }
    fs::path home() const { return m_root.path() / "home"; }
    // Relies on the record holding one line for each run, so counting line ends counts runs.
    static std::size_t runs(fs::path const& program) {
        auto const text = TempFolder::runs_of(program);
        return static_cast<std::size_t>(std::ranges::count(text, '\n'));
    }
    TempFolder m_root;
    CopilotAdapter const m_adapter;
};

// The product name must match in case and be followed by a number. Leading blanks, a closing full
// stop and text after the number are accepted, and a suffix is dropped: 1.2.0-beta.1 reads as
// 1.2.0.
TEST_F(CopilotAdapterTest, ReadsTheVersionLine) {
    struct Case {
        std::string_view out;
        std::optional<VersionTriple> version;
    };
    Case const cases[] = {
        {"GitHub Copilot CLI 1.0.106.\n", VersionTriple{1, 0, 106}},
        {"  GitHub Copilot CLI 1.2.0-beta.1 (build x)\r\nmore", VersionTriple{1, 2, 0}},
        {"GitHub Copilot CLI\n", std::nullopt},
        {"github copilot cli 1.0.106", std::nullopt},
        {"copilot 1.0.106", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(CopilotAdapter::version_in(c.out), c.version) << c.out;
}

// The adapter has to run a candidate to learn what it is, and remembers the verdict for as long as
// the file's modification time stays the same. Two searches therefore cost one run of each
// program.
TEST_F(CopilotAdapterTest, LocatingSkipsOtherProgramsAndRemembersThem) {
    fs::path const other = m_root.program("a/copilot", "echo 'something else'");
    fs::path const real = m_root.program("b/copilot", "echo 'GitHub Copilot CLI 1.0.110'");
    EXPECT_EQ(m_adapter.locate_binary(env()), real);
    EXPECT_EQ(m_adapter.locate_binary(env()), real);
    EXPECT_EQ(runs(other), 1u);
    EXPECT_EQ(runs(real), 1u);
    EXPECT_TRUE(m_adapter.is_installed(env()));
    // Moving the modification time makes the remembered verdict stale, so the next search runs
    // this program again and its count goes from 1 to 2.
    fs::last_write_time(other, fs::last_write_time(other) + std::chrono::seconds(5));
    EXPECT_EQ(m_adapter.locate_binary(env()), real);
    EXPECT_EQ(runs(other), 2u);

    // A failing program is not remembered: it is run again at the next search.
    fs::path const failing = m_root.program("a/copilot", "exit 3");
    // The new script replaces the one at the same path, and its time is pushed ahead so that the
    // old verdict cannot apply to it. The record of runs carries on: 2 from before plus one for
    // each of the two searches gives the 4 below.
    fs::last_write_time(failing, fs::last_write_time(failing) + std::chrono::seconds(10));
    EXPECT_EQ(m_adapter.locate_binary(env()), real);
    EXPECT_EQ(m_adapter.locate_binary(env()), real);
    EXPECT_EQ(runs(failing), 4u);

    // Only a program known to be something else does not count as installed.
    fs::remove(real);
    Environment const only_other{{"PATH", (m_root.path() / "c").string()}, {"HOME", home().string()}};
    fs::path const unknown = m_root.program("c/copilot", "echo nope");
    // This must come before locate_binary. At this point the program has not been examined,
    // is_installed does not run it, and the doubt counts as installed. The search then finds out
    // that it is something else, and the same question gets the opposite answer.
    EXPECT_TRUE(m_adapter.is_installed(only_other));
    EXPECT_EQ(runs(unknown), 0u);
    EXPECT_EQ(m_adapter.locate_binary(only_other), std::nullopt);
    EXPECT_FALSE(m_adapter.is_installed(only_other));
}

// An environment without HOME gives true, since there is no place to look for a sign-in and the
// doubt is not held against the user. With a HOME but no sign of an account the answer is false.
TEST_F(CopilotAdapterTest, SignInSigns) {
    Environment const base{{"HOME", home().string()}};
    auto with = [&](std::string_view name, std::string_view value) {
        Environment env = base;
        env.emplace_back(name, value);
        return env;
    };
    EXPECT_TRUE(m_adapter.probe_sign_in({}, {}, {}));
    EXPECT_FALSE(m_adapter.probe_sign_in({}, base, {}));
    EXPECT_TRUE(m_adapter.probe_sign_in({}, with("COPILOT_GITHUB_TOKEN", "t"), {}));
    // A variable holding only blanks counts as unset.
    EXPECT_FALSE(m_adapter.probe_sign_in({}, with("COPILOT_GITHUB_TOKEN", "  "), {}));
    EXPECT_TRUE(m_adapter.probe_sign_in({}, with("COPILOT_OFFLINE", "1"), {}));
    EXPECT_TRUE(m_adapter.probe_sign_in({}, with("GH_TOKEN", "github_pat_x"), {}));
    EXPECT_TRUE(m_adapter.probe_sign_in({}, with("GITHUB_TOKEN", "ab"), {}));
    // The ghp_ prefix marks a classic token, which is not accepted as a sign-in, while the other
    // token values above are.
    EXPECT_FALSE(m_adapter.probe_sign_in({}, with("GH_TOKEN", "ghp_classic"), {}));
    EXPECT_TRUE(m_adapter.probe_sign_in({}, {{"PATH", "/bin"}}, {}));
    // The line comment and the comma before the closing brace make this invalid as strict JSON, so
    // the check also needs the lenient reader. The listed user then outweighs the refused token.
    m_root.write("home/.copilot/config.json", R"({"loggedInUsers": [{"login": "ann"}], // mine
    })");
    EXPECT_TRUE(m_adapter.probe_sign_in({}, with("GH_TOKEN", "ghp_classic"), {}));
    m_root.write("cop/config.json", R"({"loggedInUsers": []})");
    // The file under HOME still lists a user, so false shows that COPILOT_HOME replaces the
    // default folder instead of adding to it.
    EXPECT_FALSE(m_adapter.probe_sign_in({}, with("COPILOT_HOME", (m_root.path() / "cop").string()), {}));
}

// Climbs from a missing server to a connected one by adding files. The same adapter is asked after
// each write and must notice the change.
TEST_F(CopilotAdapterTest, CorvaneServerLadder) {
    auto const state = [&] { return m_adapter.corvane_server_state({}, env(), {}, "corvane", url); };
    auto const not_ready = [](NotReady reason) { return CorvaneServerState{CorvaneCheck{CorvaneCheck::NotReady{std::move(reason)}}}; };
    std::string const server = "corvane";
    // Without HOME the configuration cannot be located, which is NoAnswer and not a claim that the
    // server is missing.
    EXPECT_EQ(m_adapter.corvane_server_state({}, {{"PATH", "/bin"}}, {}, "corvane", url),
              CorvaneServerState{CorvaneCheck{CorvaneCheck::NoAnswer{}}});
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneMissing{std::string(url), server}));
    // The capital C makes the address a different one, as the comparison is case-sensitive. The
    // entries z and a are there for the ordering check below.
    m_root.write("home/.copilot/mcp-config.json", R"({"mcpServers": {"corvane": {"url": "https://Corvane.example/mcp"}, "z": {}, "a": {}}})");
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneElsewhere{std::string(url), server}));
    auto const names = m_adapter.mcp_config(env(), {});
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].first, "a");
    m_root.write("home/.copilot/mcp-config.json", R"({"mcpServers": {"corvane": {"url": "https://corvane.example/mcp//"}}})");
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneSignedOut{server}));
    // Neither file is proof of a sign-in: the first has the right address but not the .json
    // ending, the second has the ending but another address. Later y.json fits on both counts,
    // with its trailing slash ignored.
    m_root.write("home/.copilot/mcp-oauth-config/other.txt", R"({"serverUrl": "https://corvane.example/mcp"})");
    m_root.write("home/.copilot/mcp-oauth-config/x.json", R"({"serverUrl": "https://else.example/mcp"})");
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneSignedOut{server}));
    m_root.write("home/.copilot/mcp-oauth-config/y.json", R"({"serverUrl": "https://corvane.example/mcp/"})");
    EXPECT_EQ(state(), CorvaneServerState{CorvaneCheck{CorvaneCheck::Connected{}}});
    // The sign-in file is still in place, so being disabled takes precedence over being connected.
    m_root.write("home/.copilot/settings.json", R"({"disabledMcpServers": ["corvane"]})");
    EXPECT_EQ(state(), not_ready(NotReady::CorvaneOff{server}));
}

// The adapter adds one --disable-mcp-server pair for each name passed to launch_args and does not
// consult the configuration itself. The probe passes the configured names, the session its own
// shorter list, and an empty list adds no flags.
TEST_F(CopilotAdapterTest, ProbeAndSessionArgvSwitchOffTheirOwnLists) {
    m_root.write("home/.copilot/mcp-config.json", R"({"mcpServers": {"b": {}, "a": {}}})");
    fs::path const program = m_root.program("a/copilot", "echo 'GitHub Copilot CLI 1.0.110'");
    ASSERT_TRUE(m_adapter.probes_with_own_mcp());
    std::vector<std::string> probe_list;
    for (auto const& [name, entry] : m_adapter.mcp_config(env(), {})) probe_list.push_back(name);
    // Starts the script for real, so the record shows the arguments as received. The ASSERT inside
    // leaves only this lambda; the test goes on and the comparison at the end would fail too.
    auto const run = [&](std::span<std::string const> names) {
        Command command{.program = program.string(), .args = m_adapter.launch_args(names), .working_folder = {},
                        .environment = env()};
        ASSERT_TRUE(run_captured(command, std::chrono::seconds(10)).has_value());
    };
    run(probe_list);
    std::vector<std::string> const session{"b"};
    run(session);
    run({});
    EXPECT_EQ(TempFolder::runs_of(program),
              "--acp --stdio --disable-mcp-server a --disable-mcp-server b\n"
              "--acp --stdio --disable-mcp-server b\n"
              "--acp --stdio\n");
}

// Besides returning the variable, runner_environment writes the instructions file into the folder
// it names. The header's applyTo pattern comes first and a line end is added after the text.
TEST_F(CopilotAdapterTest, InstructionsFolderAndVariable) {
    RunnerSpec spec;
    spec.instructions_folder = m_root.path() / "instructions/s1";
    auto const pairs = m_adapter.runner_environment({}, spec, {}, "Be brief.", {}, env());
    ASSERT_EQ(pairs, (Environment{{"COPILOT_CUSTOM_INSTRUCTIONS_DIRS", spec.instructions_folder->string()}}));
    EXPECT_EQ(read_whole_file(*spec.instructions_folder / "corvane.instructions.md"),
              "---\napplyTo: \"**\"\n---\nBe brief.\n");

    // A folder list the user already has is kept in front, joined by a comma. A blank value is
    // dropped, as it would otherwise leave an empty first item.
    Environment with_existing = env();
    with_existing.emplace_back("COPILOT_CUSTOM_INSTRUCTIONS_DIRS", "/mine");
    EXPECT_EQ(m_adapter.runner_environment({}, spec, {}, "Be brief.", {}, with_existing)[0].second,
              "/mine," + spec.instructions_folder->string());
    with_existing.back().second = "  ";
    EXPECT_EQ(m_adapter.runner_environment({}, spec, {}, "Be brief.", {}, with_existing)[0].second,
              spec.instructions_folder->string());

    // With no folder in the spec the adapter picks one that depends on the text: equal
    // instructions give the same path, different ones another path, so one text does not overwrite
    // the other.
    auto const scratch = m_adapter.runner_environment({}, {}, {}, "Be brief.", {}, env());
    auto const again = m_adapter.runner_environment({}, {}, {}, "Be brief.", {}, env());
    auto const other = m_adapter.runner_environment({}, {}, {}, "Be long.", {}, env());
    ASSERT_EQ(scratch.size(), 1u);
    EXPECT_EQ(scratch, again);
    EXPECT_NE(scratch, other);
    EXPECT_TRUE(fs::path(scratch[0].second).filename().string().starts_with("copilot-instructions-"));
}

}  // namespace
}  // namespace corvane
