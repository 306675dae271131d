// The shipped program under Xvfb, killed while a session's turn is open: the page starts a Codex
// session whose agent (the scripted fake agent behind a launcher beside the program) streams part
// of an answer and hangs. Nothing of the agent outlives the program, and the next start ends the
// session as failed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <sstream>

#include "app_process.hpp"
#include "process_probe.hpp"
#include "store/session_store.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);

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

class KilledMidTurn : public ::testing::Test {
protected:
    KilledMidTurn() : folder(fs::path(CORVANE_BINARY_DIR) / "e2e" / ("killed-mid-turn-" + std::to_string(::getpid())), CORVANE_APP_PATH) {
        // Codex's session runner becomes the fake agent.
        write_file(folder.dir / "agent.script", agent_script);
        // Codex's own program on the PATH: a version, signed in, and no answer about its servers.
        folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log",
                                  folder.dir / "bin");
    }

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure()) return;
        folder.keep();
        for (auto const* name : {"first.log", "second.log", "agent.log"})
            std::cerr << name << ":\n" << read_text(folder.dir / name) << "\n";
    }

    AppRun start(std::string const& output) {
        runs.push_back(start_app({folder.program().string()},
                                 folder.environment(site_origin, (folder.dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"),
                                 folder.dir / output));
        return runs.back();
    }

    ProgramFolder folder;
    std::string site_origin;
    std::vector<AppRun> runs;
};

TEST_F(KilledMidTurn, LeavesNoAgentAndTheNextStartEndsTheSessionFailed) {
    // The project page starts the session on its first load only.
    std::atomic<int> project_loads = 0;
    FakeSite site(project_site(session_start_page("codex", first_prompt), project_loads));
    site_origin = site.origin();

    auto const first = start("first.log");
    auto const started = started_session(site, wait_limit);
    ASSERT_TRUE(started) << started.error();
    std::string const id = *started;
    ASSERT_TRUE(id.starts_with("s-")) << id;

    // The streamed answer reaches the disk while the turn is still open.
    ASSERT_TRUE(wait_until([&] { return read_text(folder.transcript(id)).find(last_chunk) != std::string::npos; }, wait_limit))
        << read_text(folder.transcript(id));
    EXPECT_NE(read_text(folder.transcript(id)).find(R"("status":"in_progress")"), std::string::npos);
    EXPECT_NE(read_text(folder.dir / "agent.log").find("\"session/prompt\""), std::string::npos);

    auto const runners = folder.runner_pids();
    ASSERT_EQ(runners.size(), 1u) << "one launcher noted its pid";
    pid_t const launcher = runners.front();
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
    ASSERT_TRUE(wait_until([&] { return read_text(folder.transcript(id)).find(quit_text) != std::string::npos; }, wait_limit))
        << read_text(folder.transcript(id));
    ASSERT_TRUE(wait_until([&] { return project_loads >= 2; }, wait_limit)) << "the window did not open";

    // No session works, so closing the window asks nothing.
    ASSERT_TRUE(wait_until([&] { return request_close(second.pid) == 1; }, wait_limit)) << "no window to close";
    auto const closed = wait_app(second, wait_limit);
    ASSERT_TRUE(closed) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*closed) && WEXITSTATUS(*closed) == 0) << *closed;
    EXPECT_EQ(folder.runner_pids(), std::vector<pid_t>{launcher}) << "no agent started again";

    EXPECT_EQ(transcript_lines(folder.transcript(id)), (std::vector<std::string>{"person: " + std::string(first_prompt), "agent: Reading the failing test.",
                                              "tool: Run the tests failed", "agent: Still running them.",
                                              "error: " + std::string(quit_text)}));

    auto const index = SessionStore::open(folder.data).read_index();
    auto const indexed = std::ranges::find(index, id, [](IndexedSession const& s) { return s.session.id; });
    ASSERT_NE(indexed, index.end());
    EXPECT_EQ(indexed->session.state, SessionState::Finished);
    EXPECT_EQ(indexed->session.stop_reason, StopReason::Failed);
}

// A task manager ending the process the desktop started (the guardian) rather than the program:
// the program learns it at once and ends every member of its jobs, also the agent's helpers that
// left its process group, before it ends itself.
TEST_F(KilledMidTurn, KillingTheLaunchedProcessEndsTheAgentAndTheHelpersThatLeftItsGroup) {
    auto const note = folder.dir / "escaped.pids";
    write_file(folder.dir / "agent.script", R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"expect": "session/prompt"}
{"escape": true, "note": ")" + note.string() + R"("}
{"hang": true}
)");
    std::atomic<int> project_loads = 0;
    FakeSite site(project_site(session_start_page("codex", first_prompt), project_loads));
    site_origin = site.origin();

    auto const run = start("first.log");
    ASSERT_TRUE(wait_until([&] { return read_text(note).ends_with("\n"); }, wait_limit)) << "the agent did not escape";
    std::vector<pid_t> members;
    {
        members = folder.runner_pids();
        std::istringstream in(read_text(note));
        for (pid_t pid = 0; in >> pid;) members.push_back(pid);
    }
    ASSERT_EQ(members.size(), 4u) << "the launcher and three helpers outside its group";
    for (pid_t pid : members) ASSERT_TRUE(is_live(pid)) << pid;
    for (pid_t pid : std::span(members).subspan(1)) EXPECT_NE(read_proc_stat(pid)->pgrp, members[0]) << pid;
    pid_t const program = program_pid(run.pid);
    ASSERT_NE(program, run.pid);

    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    auto const status = wait_app(run, wait_limit);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    auto const left = [&] {
        std::vector<pid_t> running;
        for (pid_t pid : members)
            if (is_live(pid)) running.push_back(pid);
        return running;
    };
    EXPECT_TRUE(wait_until([&] { return left().empty(); }, 2s)) << left().size() << " of the agent's processes are left";
    EXPECT_TRUE(wait_until_gone(program)) << "the program outlived its guardian";
}

} // namespace
} // namespace corvane::testing
