// The shipped program under Xvfb with the real Claude Code behind our adapter program, both pointed
// at the scripted model server: a loopback project page starts a session with a first prompt, the
// model writes a file and starts a command in the background, and the transcript shows the whole
// turn, the Command entry with its output file included. After the window closes nothing of the
// run is left.

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

#include "app_process.hpp"
#include "fake_site.hpp"
#include "process_probe.hpp"
#include "store/session_store.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(120s);

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

void write_program(fs::path const& path, std::string const& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

std::string shell_word(std::string const& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string json_text(std::string const& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The scripted model server, in a process group of its own that the destructor kills.
class ModelServer {
public:
    ModelServer(fs::path const& dir, std::string const& script) {
        write_file(dir / "model-script.json", script);
        fs::path const port_file = dir / "model.port";
        std::string const node = "node";
        std::vector<std::string> args{node,
                                      CORVANE_SOURCE_DIR "/tests/tools/model_server/model_server.mjs",
                                      "--script",
                                      (dir / "model-script.json").string(),
                                      "--log",
                                      (dir / "model-requests.jsonl").string(),
                                      "--port-file",
                                      port_file.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "model.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&m_pid, node.c_str(), &actions, &attr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (m_pid > 0)
            wait_until([&] { return !read_text(port_file).empty(); }, 30s);
        m_port = read_text(port_file);
        m_log = dir / "model-requests.jsonl";
    }
    ~ModelServer() {
        if (m_pid <= 0) return;
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ModelServer(ModelServer const&) = delete;
    ModelServer& operator=(ModelServer const&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + m_port; }
    [[nodiscard]] bool running() const { return m_pid > 0 && !m_port.empty(); }
    [[nodiscard]] std::string requests() const { return read_text(m_log); }

private:
    pid_t m_pid = -1;
    std::string m_port;
    fs::path m_log;
};

constexpr std::string_view first_prompt = "Write hello.txt and print a line in the background";

std::string start_page(std::string_view agent) {
    return R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
window.__CORVANE__.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: ')" + std::string(first_prompt) + R"(', model: null, mode: null, agent: ')" + std::string(agent) + R"(' } })
  .then((id) => report('started', { ok: true, value: id }), (e) => report('started', { ok: false, value: e }));
</script>)";
}

class RealAgentSession : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(CORVANE_BINARY_DIR) / "e2e" / ("real-agent-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        data = dir / "data" / "app.corvane.desktop";
        work = dir / "work";
        fs::create_directories(work);
        write_file(data / "last-project.txt", "/r/proj1\n");
        write_file(data / "sessions" / "workspaces.json",
                   R"([{"projectId":"proj1","folder":")" + work.string() + R"(","repositories":[],"sessionsIn":null}])");
        // The program beside its session runners: wrappers that note their pid and run the
        // launchers the build put beside the built program.
        fs::create_directories(dir / "install");
        std::error_code error;
        fs::create_hard_link(CORVANE_APP_PATH, dir / "install" / "corvane", error);
        if (error) fs::copy_file(CORVANE_APP_PATH, dir / "install" / "corvane");
        for (std::string const name : {"claude-agent-acp", "codex-acp"}) {
            fs::path const launcher = fs::path(CORVANE_APP_PATH).parent_path() / name;
            write_program(dir / "install" / name, "#!/bin/sh\necho $$ >> " + shell_word((dir / "agent.pids").string()) +
                                                      "\nexec " + shell_word(launcher.string()) + " \"$@\"\n");
        }
        home = dir / "home";
        bin = fs::path(CORVANE_SOURCE_DIR) / "tests/node/adapters/node_modules/.bin";
        path = bin.string() + ":/usr/local/bin:/usr/bin:/bin";
        write_file(home / ".profile", "export PATH=" + shell_word(path) + "\n");
    }

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure()) {
            fs::remove_all(dir);
            return;
        }
        std::cerr << "app.log:\n" << read_text(dir / "app.log") << "\nmodel.out:\n" << read_text(dir / "model.out") << "\n";
    }

    AppRun start() {
        runs.push_back(start_app(
            {(dir / "install" / "corvane").string()},
            environment_with({{"CORVANE_URL", site_origin},
                              {"HOME", home.string()},
                              {"PATH", path},
                              {"SHELL", "/bin/sh"},
                              {"IS_SANDBOX", "1"},
                              {"TMPDIR", (dir / "tmp").string()},
                              {"XDG_DATA_HOME", (dir / "data").string()},
                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                              {"XDG_CACHE_HOME", (dir / "cache").string()},
                              {"XDG_RUNTIME_DIR", runtime.text()},
                              {"ASAN_OPTIONS", "detect_leaks=0"},
                              {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS}}),
            dir / "app.log"));
        return runs.back();
    }

    // Starts the session from the page and gives its id.
    std::string start_session(FakeSite& site) {
        auto const started = site.wait_for(
            [](HttpRequest const& r) { return r.path == "/report" && r.body.find("\"started\"") != std::string::npos; },
            wait_limit);
        if (!started) {
            ADD_FAILURE() << "the page did not report the start";
            return {};
        }
        std::string const prefix = R"({"kind":"started","value":{"ok":true,"value":")";
        if (!started->body.starts_with(prefix)) {
            ADD_FAILURE() << started->body;
            return {};
        }
        return started->body.substr(prefix.size(), started->body.find('"', prefix.size()) - prefix.size());
    }

    fs::path transcript(std::string const& id) const { return data / "sessions" / "transcripts" / (id + ".json"); }

    // The transcript as lines: who said what, the tools and their ends, commands with their files.
    std::vector<std::string> transcript_lines(std::string const& id) const {
        auto const store = SessionStore::open(data);
        std::vector<std::string> seen;
        for (auto const& entry : store.read_transcript(id)) {
            std::visit(
                [&](auto const& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, entry::Message>)
                        seen.push_back((e.role == Role::Person ? "person: " : "agent: ") + e.text);
                    else if constexpr (std::is_same_v<E, entry::Tool>)
                        seen.push_back("tool: " + e.title + " " + std::string(wire_string(e.status)));
                    else if constexpr (std::is_same_v<E, entry::Command>)
                        seen.push_back("command: " + e.command + (e.output_file ? " with its output file" : ""));
                },
                static_cast<TranscriptEntry::variant const&>(entry));
        }
        return seen;
    }

    // Closes the window and checks that nothing of the run is left.
    void close_and_check_nothing_left(AppRun const& run) {
        ASSERT_TRUE(wait_until([&] { return request_close(run.pid) == 1; }, wait_limit)) << "no window to close";
        auto const closed = wait_app(run, wait_limit);
        ASSERT_TRUE(closed) << "the program did not end";
        std::istringstream pids(read_text(dir / "agent.pids"));
        pid_t launcher = 0;
        bool any = false;
        while (pids >> launcher) {
            any = true;
            EXPECT_TRUE(wait_until([&] { return leftover_members(launcher).empty(); }, wait_limit))
                << leftover_members(launcher).size() << " processes of the agent's group " << launcher << " are left";
        }
        EXPECT_TRUE(any) << "no session runner started";
    }

    RuntimeFolder runtime;
    fs::path dir, data, work, home, bin;
    std::string path, site_origin;
    std::vector<AppRun> runs;
};

FakeSite::Handler project_site(std::string_view agent, int& loads) {
    return [agent = std::string(agent), &loads](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            response.body = ++loads == 1 ? start_page(agent) : "<!doctype html><title>project</title><p>proj1</p>";
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
        } else {
            response.status = 404;
        }
        return response;
    };
}

TEST_F(RealAgentSession, ClaudeCodeRunsATurnWithABackgroundCommand) {
    if (!fs::exists(bin / "claude") || !fs::exists(fs::path(CORVANE_APP_PATH).parent_path() / "claude-agent-acp"))
        GTEST_SKIP() << "run scripts/setup (adapters/claude, tests/node/adapters), then configure and build";
    fs::path const file = work / "hello.txt";
    ModelServer model(dir, R"([{"text": "Writing the file.", "tools": [)"
                           R"({"name": "Write", "input": {"file_path": )" + json_text(file.string()) +
                               R"(, "content": "hello from the model\n"}},)"
                               R"({"name": "Bash", "input": {"command": "echo kept-output", "run_in_background": true,)"
                               R"( "description": "Print a line in the background"}}]},)"
                               R"({"text": "All done."}])");
    ASSERT_TRUE(model.running()) << read_text(dir / "model.out");
    // Claude Code reads its model endpoint from its own settings: the program strips the
    // variables from an agent's environment. The tools run without asking.
    write_file(home / ".claude" / "settings.json",
               R"({"env": {"ANTHROPIC_BASE_URL": )" + json_text(model.url()) +
                   R"(, "ANTHROPIC_API_KEY": "sk-ant-test", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"},)"
                   R"( "permissions": {"allow": ["Write", "Bash"]}})");

    int loads = 0;
    FakeSite site(project_site("claude-code", loads));
    site_origin = site.origin();
    auto const run = start();
    std::string const id = start_session(site);
    ASSERT_TRUE(id.starts_with("s-")) << id;

    std::vector<std::string> const wanted{
        "person: " + std::string(first_prompt), "agent: Writing the file.", "tool: Write hello.txt completed",
        "command: echo kept-output with its output file", "agent: All done."};
    auto const holds_all = [&] {
        auto const lines = transcript_lines(id);
        return std::ranges::all_of(wanted, [&](std::string const& w) { return std::ranges::find(lines, w) != lines.end(); });
    };
    EXPECT_TRUE(wait_until(holds_all, wait_limit)) << ::testing::PrintToString(transcript_lines(id)) << "\n"
                                                   << read_text(transcript(id));
    EXPECT_EQ(read_text(file), "hello from the model\n");
    close_and_check_nothing_left(run);
}

}  // namespace
}  // namespace corvane::testing
