// The shipped program under Xvfb, killed while a session's turn is open: the page starts a Codex
// session whose agent (the scripted fake agent behind a launcher beside the program) streams part
// of an answer and hangs. Nothing of the agent outlives the program, and the next start ends the
// session as failed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

#include "app_process.hpp"
#include "fake_site.hpp"
#include "process_probe.hpp"
#include "store/session_store.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);

// Whether `done` came true before the limit (looked at every 50 ms).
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

std::string update(std::string const& body) {
    return R"({"notify": "session/update", "params": {"sessionId": "acp-1", "update": )" + body + "}}\n";
}

// Answers the start, takes the prompt, leaves a process holding its streams, streams part of an
// answer with a tool call still running, and then neither answers nor ends.
std::string const agent_script =
    R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"expect": "session/prompt"}
{"fork_holder": true}
)" + update(R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Reading the "}})") +
    update(R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "failing test."}})") +
    update(R"({"sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "Run the tests", "kind": "execute", "status": "in_progress"})") +
    update(R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Still running them."}})") +
    R"({"hang": true}
)";

constexpr std::string_view first_prompt = "Fix the failing test";
constexpr std::string_view last_chunk = "Still running them.";

// Starts a Codex session in the project with the first prompt and reports the answer.
std::string const start_page = R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
window.__CORVANE__.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: ')" + std::string(first_prompt) + R"(', model: null, mode: null, agent: 'codex' } })
  .then((id) => report('started', { ok: true, value: id }), (e) => report('started', { ok: false, value: e }));
</script>)";

class KilledMidTurn : public ::testing::Test {
protected:
    void SetUp() override {
        // Under the build folder, so the program can be hard-linked beside its session runner.
        dir = fs::path(CORVANE_BINARY_DIR) / "e2e" / ("killed-mid-turn-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        data = dir / "data" / "app.corvane.desktop";
        write_file(data / "last-project.txt", "/r/proj1\n");
        fs::create_directories(dir / "work");
        write_file(data / "sessions" / "workspaces.json",
                   R"([{"projectId":"proj1","folder":")" + (dir / "work").string() +
                       R"(","repositories":[],"sessionsIn":null}])");

        // The program with Codex's session runner beside it: a launcher that notes its pid and
        // becomes the fake agent.
        fs::create_directories(dir / "install");
        std::error_code error;
        fs::create_hard_link(CORVANE_APP_PATH, dir / "install" / "corvane", error);
        if (error) fs::copy_file(CORVANE_APP_PATH, dir / "install" / "corvane");
        write_file(dir / "agent.script", agent_script);
        write_program(dir / "install" / "codex-acp",
                      "#!/bin/sh\necho $$ >> '" + (dir / "agent.pids").string() + "'\nexec '" CORVANE_FAKE_AGENT_PATH
                      "' '" + (dir / "agent.script").string() + "' '" + (dir / "agent.log").string() + "'\n");
        // Codex's own program on the PATH: a version, signed in, and no answer about its servers.
        write_program(dir / "bin" / "codex", "#!/bin/sh\ncase \"$1 $2\" in\n"
                                             "  \"--version \") echo 'codex-cli 0.159.3' ;;\n"
                                             "  \"login status\") echo 'Logged in' ;;\n"
                                             "  *) exit 1 ;;\nesac\n");
    }

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure()) {
            fs::remove_all(dir);
            return;
        }
        for (auto const* name : {"first.log", "second.log", "agent.log"})
            std::cerr << name << ":\n" << read_text(dir / name) << "\n";
    }

    AppRun start(std::string const& output) {
        runs.push_back(start_app(
            {(dir / "install" / "corvane").string()},
            environment_with({{"CORVANE_URL", site_origin},
                              {"HOME", (dir / "home").string()},
                              {"PATH", (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
                              {"XDG_DATA_HOME", (dir / "data").string()},
                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                              {"XDG_CACHE_HOME", (dir / "cache").string()},
                              {"XDG_RUNTIME_DIR", runtime.text()},
                              {"ASAN_OPTIONS", "detect_leaks=0"},
                              {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS}}),
            dir / output));
        return runs.back();
    }

    fs::path transcript(std::string const& id) const { return data / "sessions" / "transcripts" / (id + ".json"); }

    RuntimeFolder runtime;
    fs::path dir, data;
    std::string site_origin;
    std::vector<AppRun> runs;
};

TEST_F(KilledMidTurn, LeavesNoAgentAndTheNextStartEndsTheSessionFailed) {
    // The project page starts the session on its first load only.
    std::atomic<int> project_loads = 0;
    FakeSite site([&](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            response.body = ++project_loads == 1 ? start_page : "<!doctype html><title>project</title><p>proj1</p>";
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
        } else {
            response.status = 404;
        }
        return response;
    });
    site_origin = site.origin();

    auto const first = start("first.log");
    auto const started = site.wait_for(
        [](HttpRequest const& r) { return r.path == "/report" && r.body.find("\"started\"") != std::string::npos; },
        wait_limit);
    ASSERT_TRUE(started) << "the page did not report the start";
    std::string const prefix = R"({"kind":"started","value":{"ok":true,"value":")";
    ASSERT_TRUE(started->body.starts_with(prefix)) << started->body;
    std::string const id = started->body.substr(prefix.size(), started->body.find('"', prefix.size()) - prefix.size());
    ASSERT_TRUE(id.starts_with("s-")) << started->body;

    // The streamed answer reaches the disk while the turn is still open.
    ASSERT_TRUE(wait_until([&] { return read_text(transcript(id)).find(last_chunk) != std::string::npos; }, wait_limit))
        << read_text(transcript(id));
    EXPECT_NE(read_text(transcript(id)).find(R"("status":"in_progress")"), std::string::npos);
    EXPECT_NE(read_text(dir / "agent.log").find("\"session/prompt\""), std::string::npos);

    pid_t launcher = 0;
    ASSERT_TRUE(std::istringstream(read_text(dir / "agent.pids")) >> launcher) << "the launcher noted no pid";
    auto const agent = read_proc_stat(launcher);
    ASSERT_TRUE(agent && agent->pgrp == launcher) << "the agent runs in a group of its own";
    ASSERT_GE(leftover_members(launcher).size(), 2u) << "the agent and its holder of the streams";

    // The program itself, not its group: what it started ends through its guardian.
    pid_t const program = program_pid(first.pid);
    ASSERT_NE(program, first.pid);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    auto const status = wait_app(first, wait_limit);
    ASSERT_TRUE(status) << "the guardian did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGKILL) << *status;
    EXPECT_TRUE(wait_until_gone(launcher));
    EXPECT_TRUE(wait_until([&] { return leftover_members(launcher).empty(); }, wait_limit))
        << leftover_members(launcher).size() << " processes of the agent's group are left";

    // The next start ends the session that was cut off.
    auto const second = start("second.log");
    constexpr std::string_view quit_text = "Corvane quit while this session was working.";
    ASSERT_TRUE(wait_until([&] { return read_text(transcript(id)).find(quit_text) != std::string::npos; }, wait_limit))
        << read_text(transcript(id));
    ASSERT_TRUE(wait_until([&] { return project_loads >= 2; }, wait_limit)) << "the window did not open";

    // No session works, so closing the window asks nothing.
    ASSERT_TRUE(wait_until([&] { return request_close(second.pid) == 1; }, wait_limit)) << "no window to close";
    auto const closed = wait_app(second, wait_limit);
    ASSERT_TRUE(closed) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*closed) && WEXITSTATUS(*closed) == 0) << *closed;
    EXPECT_EQ(read_text(dir / "agent.pids"), std::to_string(launcher) + "\n") << "no agent started again";

    auto const store = SessionStore::open(data);
    auto const entries = store.read_transcript(id);
    std::vector<std::string> seen;
    for (auto const& entry : entries) {
        std::visit(
            [&](auto const& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, entry::Message>)
                    seen.push_back((e.role == Role::Person ? "person: " : "agent: ") + e.text);
                else if constexpr (std::is_same_v<E, entry::Tool>)
                    seen.push_back("tool: " + e.title + " " + std::string(wire_string(e.status)));
                else if constexpr (std::is_same_v<E, entry::Error>)
                    seen.push_back("error: " + e.text);
                else
                    seen.push_back("other");
            },
            static_cast<TranscriptEntry::variant const&>(entry));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"person: " + std::string(first_prompt), "agent: Reading the failing test.",
                                              "tool: Run the tests failed", "agent: Still running them.",
                                              "error: " + std::string(quit_text)}));

    auto const index = store.read_index();
    auto const indexed = std::ranges::find(index, id, [](IndexedSession const& s) { return s.session.id; });
    ASSERT_NE(indexed, index.end());
    EXPECT_EQ(indexed->session.state, SessionState::Finished);
    EXPECT_EQ(indexed->session.stop_reason, StopReason::Failed);
}

} // namespace
} // namespace corvane::testing
