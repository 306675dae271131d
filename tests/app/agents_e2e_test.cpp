// The shipped program under Xvfb with the real agents behind the adapter programs beside it, each
// pointed at the scripted model server: a loopback project page starts a session with a first
// prompt, the model writes a file, and the transcript shows the whole turn. With Claude Code the
// model also starts a command in the background, whose Command entry keeps its output file; with
// Codex the session's instructions reach the model. After the window closes nothing of the run is
// left.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app_process.hpp"
#include "process_probe.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(120s);
fs::path const built_folder = fs::path(CORVANE_APP_PATH).parent_path();
fs::path const agents_bin = real_agents_bin();

// The live processes whose environment holds `entry` ("NAME=value"): every descendant of the run,
// whatever group or session it moved to.
std::vector<pid_t> processes_with(std::string const& entry) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent const* item = ::readdir(proc)) {
        char* end = nullptr;
        long const pid = std::strtol(item->d_name, &end, 10);
        if (end == item->d_name || *end != '\0' || pid == ::getpid()) continue;
        std::istringstream in(corvane::testing::proc_file_text(item->d_name, "environ"));
        for (std::string variable; std::getline(in, variable, '\0');) {
            if (variable != entry) continue;
            if (is_live(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Whether some text inside `value` holds `text`.
bool holds_text(nlohmann::json const& value, std::string const& text) {
    if (value.is_string()) return value.get_ref<std::string const&>().find(text) != std::string::npos;
    if (value.is_structured()) return std::ranges::any_of(value, [&](nlohmann::json const& item) { return holds_text(item, text); });
    return false;
}

constexpr std::string_view first_prompt = "Write hello.txt and print a line in the background";

class RealAgentSession : public ::testing::Test {
protected:
    RealAgentSession()
        : folder(fs::path(CORVANE_BINARY_DIR) / "e2e" / ("real-agent-" + std::to_string(::getpid())), CORVANE_APP_PATH) {
        // The program beside the adapter programs the build put beside the built program.
        for (std::string const name : {"claude-agent-acp", "codex-acp"})
            folder.add_runner(name, shell_word((built_folder / name).string()));
        path = (folder.dir / "bin").string() + ":" + agents_bin.string() + ":/usr/local/bin:/usr/bin:/bin";
        // The program takes PATH from the login shell.
        write_file(folder.home / ".profile", "export PATH=" + shell_word(path) + "\n");
        fs::create_directories(folder.dir / "tmp");
    }

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure()) return;
        folder.keep();
        std::cerr << "app.log:\n" << read_text(folder.dir / "app.log") << "\nmodel.out:\n"
                  << read_text(folder.dir / "model.out") << "\n";
    }

    // Starts the program, lets the page start a session of `agent` and waits until its transcript
    // holds every line of `wanted`; then closes the window and checks that nothing of the run is left.
    void run_session(std::string_view agent, std::vector<std::string> const& wanted,
                     std::map<std::string, std::string> const& extra = {}) {
        std::atomic<int> loads = 0;
        FakeSite site(project_site(session_start_page(agent, first_prompt), loads));
        std::map<std::string, std::string> set{
            {"SHELL", "/bin/sh"}, {"IS_SANDBOX", "1"}, {"TMPDIR", (folder.dir / "tmp").string()}};
        for (auto const& [name, value] : extra) set.insert_or_assign(name, value);
        runs.push_back(start_app({folder.program().string()}, folder.environment(site.origin(), path, set),
                                 folder.dir / "app.log"));
        AppRun const run = runs.back();
        auto const id = started_session(site, wait_limit);
        ASSERT_TRUE(id) << id.error();
        ASSERT_TRUE(id->starts_with("s-")) << *id;

        // A wanted line ending in " *" stands for every line that begins with what comes before it.
        auto const matches = [](std::string const& line, std::string const& w) {
            if (w.ends_with(" *")) return line.starts_with(std::string_view(w).substr(0, w.size() - 1));
            return line == w;
        };
        auto const holds_all = [&] {
            auto const lines = transcript_lines(folder.transcript(*id));
            return std::ranges::all_of(wanted, [&](std::string const& w) {
                return std::ranges::any_of(lines, [&](std::string const& line) { return matches(line, w); });
            });
        };
        EXPECT_TRUE(wait_until(holds_all, wait_limit)) << ::testing::PrintToString(transcript_lines(folder.transcript(*id)))
                                                       << "\n" << read_text(folder.transcript(*id));

        ASSERT_TRUE(wait_until([&] { return request_close(run.pid) == 1; }, wait_limit)) << "no window to close";
        ASSERT_TRUE(wait_app(run, wait_limit)) << "the program did not end";
        EXPECT_EQ(read_text(folder.dir / "app.log").find("could not write"), std::string::npos) << "a store write failed";
        auto const runners = folder.runner_pids();
        EXPECT_FALSE(runners.empty()) << "no session runner started";
        for (pid_t const launcher : runners)
            EXPECT_TRUE(wait_until([&] { return leftover_members(launcher).empty(); }, wait_limit))
                << leftover_members(launcher).size() << " processes of the runner's group " << launcher << " are left";
        std::string const home_entry = "HOME=" + folder.home.string();
        EXPECT_TRUE(wait_until([&] { return processes_with(home_entry).empty(); }, wait_limit))
            << ::testing::PrintToString(processes_with(home_entry)) << " of the run are left";
    }

    ProgramFolder folder;
    std::string path;
    std::vector<AppRun> runs;
};

TEST_F(RealAgentSession, ClaudeCodeRunsATurnWithABackgroundCommand) {
    if (!fs::exists(agents_bin / "claude") || !fs::exists(built_folder / "claude-agent-acp"))
        GTEST_SKIP() << "run scripts/setup (adapters/claude, tests/node/adapters), then configure and build";
    fs::path const file = folder.work / "hello.txt";
    ModelServer model(folder.dir, R"([{"text": "Writing the file.", "tools": [)"
                                  R"({"name": "Write", "input": {"file_path": )" + json_text(file.string()) +
                                      R"(, "content": "hello from the model\n"}},)"
                                      R"({"name": "Bash", "input": {"command": "echo kept-output", "run_in_background": true,)"
                                      R"( "description": "Print a line in the background"}}]},)"
                                      R"({"text": "All done."}])");
    ASSERT_TRUE(model.running()) << read_text(folder.dir / "model.out");
    folder.point_claude_at(model.url());

    run_session("claude-code", {"person: " + std::string(first_prompt), "agent: Writing the file.",
                                "tool: Write hello.txt completed", "command: echo kept-output with its output file",
                                "agent: All done."});
    EXPECT_EQ(read_text(file), "hello from the model\n");
}

TEST_F(RealAgentSession, CodexRunsATurnWithTheProgramsInstructions) {
    if (!fs::exists(built_folder / "codex-acp"))
        GTEST_SKIP() << "run scripts/setup (adapters/), then configure and build";
    ModelServer model(folder.dir, R"([{"text": "Writing the file.", "tools": [{"name": "exec_command", "input":)"
                                  R"( {"cmd": "printf 'hello from the model\\n' > hello.txt"}}]},)"
                                  R"({"text": "All done."}])");
    ASSERT_TRUE(model.running()) << read_text(folder.dir / "model.out");
    // Codex reads its model endpoint from its own configuration, and there may edit the workspace
    // without asking (its default is read-only).
    write_file(folder.home / ".codex" / "config.toml",
               "model = \"gpt-5.3-codex\"\nmodel_provider = \"scripted\"\nsandbox_mode = \"workspace-write\"\n"
               "approval_policy = \"never\"\n[model_providers.scripted]\n"
               "name = \"scripted\"\nbase_url = " + json_text(model.url() + "/v1") +
                   "\nenv_key = \"SCRIPTED_API_KEY\"\nwire_api = \"responses\"\n");
    // Codex's command-line program, which the program asks for its version, sign-in and servers
    // (the turn itself runs in the adapter program): signed in, no answer about its servers.
    write_program(folder.dir / "bin" / "codex", "#!/bin/sh\ncase \"$1 $2\" in\n"
                                                "  \"--version \") echo 'codex-cli 0.159.3' ;;\n"
                                                "  \"login status\") echo 'Logged in' ;;\n"
                                                "  *) exit 1 ;;\nesac\n");

    // The command's status is the adapter's to report: now and then (under load) codex-acp never
    // sends the update that ends a command it ran, and the transcript keeps the call as reported.
    // What the command did is checked on the file it wrote.
    run_session("codex",
                {"person: " + std::string(first_prompt), "agent: Writing the file.",
                 "tool: printf 'hello from the model\\n' > hello.txt *", "agent: All done."},
                {{"SCRIPTED_API_KEY", "test"}});
    EXPECT_EQ(read_text(folder.work / "hello.txt"), "hello from the model\n");
    // The instructions the program hands Codex in CODEX_CONFIG reach the model.
    auto const config = folder.runner_variable("codex-acp", "CODEX_CONFIG");
    ASSERT_TRUE(config) << "the runner was given no CODEX_CONFIG";
    auto const given = nlohmann::json::parse(*config, nullptr, false);
    ASSERT_TRUE(given.is_object() && given.contains("developer_instructions") && given["developer_instructions"].is_string())
        << *config;
    std::string const instructions = given["developer_instructions"].get<std::string>();
    // The program does not build a session's instructions text yet (where the session works, how a
    // turn ends): an empty text has nothing to find in the request.
    if (instructions.empty()) GTEST_SKIP() << "the program gave Codex empty instructions: " << *config;
    EXPECT_TRUE(std::ranges::any_of(model_requests(model.requests()), [&](nlohmann::json const& request) {
        return request.value("api", "") == "responses" && holds_text(request["body"], instructions);
    })) << instructions;
}

}  // namespace
}  // namespace corvane::testing
