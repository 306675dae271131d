// The adapter programs found beside the program file answer "initialize": fake ones that run the
// scripted fake agent, and, when scripts/setup installed them, the real npm packages through the
// launchers the build puts beside the built program.

#include <fstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>

#include "acp/agent_process.hpp"
#include "acp/connection.hpp"
#include "agents/adapter_programs.hpp"
#include "agents/agent_adapter.hpp"
#include "agents_test_support.hpp"
#include "util/programs.hpp"
#include "util/run_captured.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using Json = nlohmann::json;

constexpr auto answer_limit = std::chrono::seconds(60);

// An adapter program started with no arguments and the environment, with a connection to it.
struct AdapterRun {
    std::shared_ptr<acp::AgentProcess> process;
    std::shared_ptr<acp::AcpConnection> connection;
    AdapterRun() = default;
    AdapterRun(AdapterRun&&) = default;
    AdapterRun& operator=(AdapterRun&&) = delete;
    ~AdapterRun() {
        if (process) process->kill();
    }
    std::optional<acp::RpcReply> ask(std::string const& method, Json params) const {
        return connection->request(method, std::move(params)).wait_for(answer_limit);
    }
};

std::optional<AdapterRun> start_adapter(fs::path const& program, Environment environment) {
    platform::SpawnRequest request;
    request.program = program.string();
    request.environment = std::move(environment);
    auto started = acp::AgentProcess::spawn(std::move(request));
    if (!started) {
        ADD_FAILURE() << "spawn failed: " << started.error().message();
        return std::nullopt;
    }
    acp::ConnectionSetup setup;
    setup.streams = std::move(started->streams);
    setup.process = started->process;
    setup.deliver = [](std::vector<acp::AgentMessage>&&) {};
    AdapterRun run;
    run.process = started->process;
    run.connection = acp::AcpConnection::start(std::move(setup)).value();
    return run;
}

Json initialize_params() {
    return Json{{"clientCapabilities", Json::object()},
                {"clientInfo", {{"name", "corvane-test"}, {"version", "0.1.0"}}},
                {"protocolVersion", 1}};
}

// Starts the program and sends "initialize".
std::optional<acp::RpcReply> initialize(fs::path const& program, Environment environment) {
    auto run = start_adapter(program, std::move(environment));
    if (!run) return std::nullopt;
    return run->ask("initialize", initialize_params());
}

// The rung of the ladder that holds the mode, if any.
std::optional<std::size_t> rung_of(ModeLadder const& ladder, std::string const& mode) {
    for (std::size_t i = 0; i < ladder.size(); ++i)
        if (std::ranges::find(ladder[i], mode) != ladder[i].end()) return i;
    return std::nullopt;
}

TEST(AdapterProgramRun, FakeAdapterProgramsBesideTheProgramAnswerInitialize) {
    TempFolder folder;
    fs::path const script = folder.write(
        "agent.jsonl",
        R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}})"
        "\n");
    for (std::string_view const name : {"claude-agent-acp", "codex-acp"}) {
        fs::path const log = folder.path() / (std::string(name) + ".log");
        folder.write(fs::path("app") / name,
                     "#!/bin/sh\nexec " + shell_quoted(FAKE_AGENT_PATH) + " " + shell_quoted(script.native()) + " " +
                         shell_quoted(log.native()) + "\n",
                     fs::perms(0755));
    }
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        auto const program = adapter_program(agent, folder.path() / "app");
        ASSERT_TRUE(program && *program);
        auto const answer = initialize(**program, platform::current_environment());
        ASSERT_TRUE(answer && answer->has_value()) << program->value();
        EXPECT_EQ((**answer)["protocolVersion"], 1);
        EXPECT_TRUE((**answer)["agentCapabilities"].is_object());
    }
}

TEST(AdapterProgramRun, RealAdapterProgramsAnswerInitialize) {
    fs::path const app = fs::path(CORVANE_BINARY_DIR) / "src" / "app";
    Environment const own = platform::current_environment();
    if (!find_executable(own, "node"))
        GTEST_SKIP() << "node is not installed: run scripts/setup to install Node.js and the adapter programs";
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        auto const program = adapter_program(agent, app);
        if (!program || !*program || !is_runnable_file(**program))
            GTEST_SKIP() << "no adapter program beside " << app.string()
                         << ": run scripts/setup (it installs adapters/node_modules), then configure and build";
    }
    TempFolder home;  // they must not reach the person's own configuration or any service
    Environment environment{{"HOME", home.path().string()}};
    if (auto const path = environment_value(own, "PATH")) environment.emplace_back("PATH", std::string(*path));
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        fs::path const program = **adapter_program(agent, app);
        auto const answer = initialize(program, environment);
        ASSERT_TRUE(answer) << program << " did not answer initialize";
        ASSERT_TRUE(answer->has_value()) << program << ": " << answer->error().value().dump();
        EXPECT_TRUE((**answer).contains("protocolVersion")) << (**answer).dump();
        EXPECT_TRUE((**answer).contains("agentCapabilities")) << (**answer).dump();
    }
}

// The arguments a run of the codex-acp launcher handed the package's program (a stand-in that
// writes them, each ended by a NUL byte), and the launcher's exit code.
struct LauncherRun {
    std::vector<std::string> argv;
    std::uint32_t exit_code = 0;
};

std::optional<LauncherRun> run_codex_launcher(TempFolder const& folder, std::optional<std::string> config) {
    fs::path const argv_file = folder.path() / "argv";
    fs::remove(argv_file);
    Environment environment{{"CODEX_ACP_ARGV", argv_file.string()}};
    Environment const own = platform::current_environment();
    if (auto const path = environment_value(own, "PATH"))
        environment.emplace_back("PATH", std::string(*path));
    if (config) environment.emplace_back("CODEX_CONFIG", *config);
    auto const run = run_captured({.program = CODEX_ACP_LAUNCHER, .args = {"--from-caller"}, .environment = environment},
                                  answer_limit);
    if (!run) return std::nullopt;
    LauncherRun result{.argv = {}, .exit_code = run->exit_code};
    std::ifstream in(argv_file, std::ios::binary);
    for (std::string arg; std::getline(in, arg, '\0');) result.argv.push_back(arg);
    return result;
}

TEST(AdapterProgramRun, TheCodexLauncherPassesCodexConfigAsTomlSettingsBeforeItsOwnArguments) {
    Environment const own = platform::current_environment();
    if (!find_executable(own, "node")) GTEST_SKIP() << "node is not installed: run scripts/setup to install Node.js";
    TempFolder folder;
    // The stand-in for the package's program; the build aimed the test launcher at this path.
    fs::create_directories(fs::path(CODEX_ACP_STAND_IN).parent_path());
    {
        std::ofstream out(CODEX_ACP_STAND_IN, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\0' \"$arg\"; done > \"$CODEX_ACP_ARGV\"\nexit 3\n";
    }
    fs::permissions(CODEX_ACP_STAND_IN, fs::perms(0755));

    // What the Codex adapter puts into the runner's environment, with instructions that need escapes.
    std::string const instructions = "Say \"hi\" \\ then\n\tgo \x7f \xc3\xbc done";
    RunnerSpec spec;
    spec.agent = AgentId::Codex;
    std::vector<std::string> const switched_off{"github", "has space"};
    std::optional<std::string> config;
    for (auto& [name, value] : adapter_for(AgentId::Codex).runner_environment("/usr/bin/codex", spec, "/w", instructions,
                                                                              switched_off, own))
        if (name == "CODEX_CONFIG") config = value;
    ASSERT_TRUE(config);
    auto const run = run_codex_launcher(folder, config);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 3u) << "the program's exit code is the launcher's";
    ASSERT_EQ(run->argv.size(), 5u);
    EXPECT_EQ(run->argv[0], "-c");
    EXPECT_EQ(run->argv[2], "-c");
    EXPECT_EQ(run->argv[4], "--from-caller");
    // Each `key=value` read as TOML, as Codex reads its `-c` settings, gives back what was meant.
    auto const read = [](std::string const& text) -> toml::table {
        try {
            return toml::parse(text);
        } catch (toml::parse_error const& error) {
            ADD_FAILURE() << text << ": " << error.description();
            return {};
        }
    };
    toml::table const first = read(run->argv[1]);
    toml::table const second = read(run->argv[3]);
    EXPECT_EQ(first["developer_instructions"].value<std::string>(), instructions) << run->argv[1];
    EXPECT_EQ(second["mcp_servers"]["github"]["enabled"].value<bool>(), false) << run->argv[3];

    struct Case {
        char const* what;
        std::optional<std::string> config;
    };
    Case const without[] = {{"no CODEX_CONFIG", std::nullopt}, {"an empty one", ""}, {"not JSON", "{nope"},
                            {"not an object", "[\"-c\", \"x=1\"]"}};
    for (auto const& c : without) {
        auto const plain = run_codex_launcher(folder, c.config);
        ASSERT_TRUE(plain) << c.what;
        EXPECT_EQ(plain->argv, std::vector<std::string>{"--from-caller"}) << c.what;
    }
}

// The modes the shipped adapter programs offer in their answer to "session/new" are the modes of
// our ladders for the two agents: each one stands on a rung, and the agent's default mode is offered.
// Both agents are pointed at a closed loopback port: opening a conversation needs no model.
TEST(AdapterProgramRun, RealAdapterProgramsOfferTheModesOfTheLadders) {
    fs::path const app = fs::path(CORVANE_BINARY_DIR) / "src" / "app";
    fs::path const claude = fs::path(CORVANE_SOURCE_DIR) / "tests/node/adapters/node_modules/.bin/claude";
    Environment const own = platform::current_environment();
    if (!find_executable(own, "node")) GTEST_SKIP() << "node is not installed: run scripts/setup";
    if (!is_runnable_file(claude)) GTEST_SKIP() << "no claude program: run scripts/setup (it installs tests/node)";
    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        auto const program = adapter_program(agent, app);
        if (!program || !*program || !is_runnable_file(**program))
            GTEST_SKIP() << "no adapter program beside " << app.string() << ": run scripts/setup, then build";
    }
    TempFolder home;
    home.write(".claude/settings.json",
               R"({"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:9", "ANTHROPIC_API_KEY": "sk-ant-test",)"
               R"( "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}})");
    home.write(".codex/config.toml", "model = \"gpt-5.1-codex\"\nmodel_provider = \"scripted\"\n"
                                     "[model_providers.scripted]\nname = \"scripted\"\n"
                                     "base_url = \"http://127.0.0.1:9/v1\"\nenv_key = \"SCRIPTED_API_KEY\"\n"
                                     "wire_api = \"responses\"\n");
    fs::create_directories(home.path() / "project");
    fs::create_directories(home.path() / "tmp");
    Environment environment{{"HOME", home.path().string()},
                            {"TMPDIR", (home.path() / "tmp").string()},
                            {"IS_SANDBOX", "1"},
                            {"SCRIPTED_API_KEY", "test"},
                            {"CLAUDE_CODE_EXECUTABLE", claude.string()}};
    if (auto const path = environment_value(own, "PATH")) environment.emplace_back("PATH", std::string(*path));

    for (AgentId const agent : {AgentId::ClaudeCode, AgentId::Codex}) {
        AgentAdapter const& adapter = adapter_for(agent);
        SCOPED_TRACE(std::string(adapter.display_name()));
        auto run = start_adapter(**adapter_program(agent, app), environment);
        ASSERT_TRUE(run);
        auto const initialized = run->ask("initialize", initialize_params());
        ASSERT_TRUE(initialized && initialized->has_value());
        auto const opened =
            run->ask("session/new", Json{{"cwd", (home.path() / "project").string()}, {"mcpServers", Json::array()}});
        ASSERT_TRUE(opened) << "no answer to session/new";
        ASSERT_TRUE(opened->has_value()) << opened->error().value().dump();
        Json const& modes = (**opened)["modes"]["availableModes"];
        ASSERT_TRUE(modes.is_array() && !modes.empty()) << (**opened).dump();
        std::optional<std::size_t> const default_rung = rung_of(adapter.mode_ladder(), std::string(adapter.default_mode()));
        bool default_offered = false;
        for (Json const& mode : modes) {
            std::string const id = mode.value("id", "");
            auto const rung = rung_of(adapter.mode_ladder(), id);
            EXPECT_TRUE(rung) << "the adapter offers " << id << ", which is on no rung of the ladder";
            default_offered = default_offered || rung == default_rung;
        }
        EXPECT_TRUE(default_offered) << "the default mode " << adapter.default_mode() << " is not offered";
    }
}

}  // namespace
}  // namespace corvane
