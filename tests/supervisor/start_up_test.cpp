// The start-up threads: the resume pass brings back the restored sessions whose remote control was
// on, and `start_supervisor` runs it, with the runner status, on the supervisor's own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agents/remote_claude_code.hpp"
#include "json/json.hpp"
#include "readiness_support.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/start/life.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::count_lines;
using testing_support::eventually;
using testing_support::RecordingHost;
using testing_support::session_record;
using testing_support::TempFolder;
using testing_support::write_script;
using testing_support::write_text;

// A data folder whose store holds two Claude Code sessions with remote control on and a stored
// conversation each, one of them archived; Claude Code's adapter program is the fake agent, and
// one that serves remote control.
struct StoredRemoteSessions {
    // The first member is built before the others and destroyed after them, so it outlives the
    // supervisor held in `running`.
    testing_support::RemoteClaudeCodeInPlace remote;
    TempFolder data;
    fs::path bin = data.path() / "bin";
    fs::path home = data.path() / "home";
    fs::path folder = data.path() / "work";
    fs::path log = data.path() / "agent.log";
    // The hours come to 57 years of 365 days. Counted from the Unix epoch, that is 15 hours after
    // the `started_at` the stored sessions carry, so they lie in the past.
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 57)};
    RecordingHost host;
    // Both ends stay here. The receiver is never read in these tests, but it must live, since a
    // send to a channel whose receiver is gone fails.
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> ends = channel<StoreWrite>();
    // Filled in by each test after construction. As the last member it is destroyed first, while
    // the host, the clock, the channel and the data folder it was started with still exist.
    RunningSupervisor running;

    explicit StoredRemoteSessions(bool with_agent) {
        fs::create_directories(bin);
        fs::create_directories(home);
        fs::create_directories(folder);
        write_script(bin / "claude", "echo '2.1.400 (Claude Code)'\n");
        if (with_agent) {
            // One JSON line for each request the agent answers: the handshake and the loading of a
            // stored conversation.
            write_text(data.path() / "agent.jsonl", std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") +
                                                         "\n" + R"({"on": "session/load", "result": {}})" + "\n");
            // `exec` replaces the shell, so the process started is the fake agent itself. The
            // single quotes keep paths with spaces in one piece.
            write_script(bin / "claude-agent-acp", "exec '" + std::string(FAKE_AGENT_PATH) + "' '" +
                                                       (data.path() / "agent.jsonl").string() + "' '" + log.string() + "'\n");
        }
        std::vector<IndexedSession> index;
        // The two records differ only in id and archived flag, so a difference in how they are
        // treated comes from the flag.
        for (auto const& [id, archived] : {std::pair{"s-remote", false}, std::pair{"s-archived", true}}) {
            IndexedSession entry;
            entry.session = session_record(id, "p1", "2026-12-17T09:00:00.000Z");
            entry.session.agent = AgentId::ClaudeCode;
            entry.session.remote = RemoteControl{RemoteControl::On{.url = "https://remote.test/x"}};
            entry.archived = archived;
            // The conversation ids become "acp-s-remote" and "acp-s-archived", which lets the
            // agent's log show whose conversation was loaded.
            entry.acp_id = std::string("acp-") + id;
            entry.root = folder;
            entry.cwd = folder;
            index.push_back(std::move(entry));
        }
        // The index must be on disk before a test restores the supervisor from this folder.
        EXPECT_TRUE(SessionStore::open(data.path()).write_index(index).has_value());
    }

    StartOptions options(bool threads) {
        return StartOptions{.host = host,
                            .site = "https://corvane.test",
                            .data_folder = data.path(),
                            .clock = clock,
                            .environment = Environment{{"PATH", bin.string()}, {"HOME", home.string()}},
                            .store_writes = ends.first,
                            .path_source = [] { return std::optional<std::string>(); },
                            .program_dir = bin,
                            .start_up_threads = threads};
    }

    // The test runs under the supervisor's lock, so it must not take that lock itself. An unknown
    // id gives false, so a true result also proves that the session exists.
    template <typename Test>
    bool holds(std::string const& id, Test test) {
        auto state = running.supervisor->lock();
        SessionSlot* slot = find_slot(*state, id);
        return slot != nullptr && test(*slot);
    }
};

bool remote_stopped(SessionSlot const& slot) {
    return slot.live.session.remote && std::holds_alternative<RemoteControl::Stopped>(*slot.live.session.remote);
}

// The runner status has been worked out: it starts the git and gh probe.
bool tools_probed(Supervisor& supervisor) {
    // Accepts a probe that is under way as well as one that has finished, so polling can't miss a
    // quick one.
    auto state = supervisor.lock();
    return state->tool_check_running || state->tool_check.at.has_value();
}

// Start-up threads are off here, so the restored state can be checked before the test itself calls
// the resume pass.
TEST(StartUp, TheResumePassBringsBackARemoteSessionAndLeavesAnArchivedOne) {
    StoredRemoteSessions stored(true);
    stored.running = restore_sessions(stored.options(false));
    auto& supervisor = *stored.running.supervisor;
    // Restoring alone only marks the remote control as turning on; no process runs yet.
    EXPECT_TRUE(stored.holds("s-remote", [](SessionSlot& s) {
        return std::holds_alternative<RemoteControl::TurningOn>(*s.live.session.remote) && s.runner == nullptr;
    }));
    // The archived session was stored with remote control on, yet it comes back as off.
    EXPECT_TRUE(stored.holds("s-archived", [](SessionSlot& s) {
        return std::holds_alternative<RemoteControl::Off>(*s.live.session.remote);
    }));
    {
        // The service's server answered for the agent a moment ago: no probe before the start.
        auto const entry = corvane_server_entry(supervisor, AgentId::ClaudeCode, {}, std::nullopt).first;
        // Held only to the end of this block, so the lock is free again when the resume pass
        // begins.
        auto state = supervisor.lock();
        state->corvane_checks.insert_or_assign({AgentId::ClaudeCode, json::dump(entry)},
                                               StoredCorvaneCheck{CorvaneCheck::Connected{}, stored.clock.now()});
    }

    resume_pass(supervisor);
    // The start may still be going on after the pass returns, so the test polls for a runner that
    // is past its starting phase.
    ASSERT_TRUE(eventually([&] {
        return stored.holds("s-remote", [](SessionSlot& s) { return s.runner != nullptr && !s.starting; });
    }));
    // One handshake and one load for two stored sessions: a single agent was started.
    EXPECT_EQ(count_lines(stored.log, "\"initialize\""), 1u);
    EXPECT_EQ(count_lines(stored.log, "\"session/load\""), 1u);
    EXPECT_GE(count_lines(stored.log, "acp-s-remote"), 1u) << "its conversation is loaded";
    EXPECT_EQ(count_lines(stored.log, "acp-s-archived"), 0u);
    EXPECT_TRUE(stored.holds("s-archived", [](SessionSlot& s) { return s.runner == nullptr && !s.starting; }));
}

TEST(StartUp, StartSupervisorRunsTheStartUpThreadsOnItsOwnThreadsOnlyWhenAsked) {
    // No adapter program: the resume pass's bring-back fails at once and stops the remote control.
    {
        // This block's supervisor and data folder are gone before the second half sets up its own.
        StoredRemoteSessions stored(false);
        stored.running = start_supervisor(stored.options(false));
        // `holds` is false for a missing session too, so this also checks that the session was
        // restored.
        EXPECT_TRUE(stored.holds("s-remote", [](SessionSlot& s) { return !remote_stopped(s); }));
        EXPECT_FALSE(tools_probed(*stored.running.supervisor));
    }
    StoredRemoteSessions stored(false);
    stored.running = start_supervisor(stored.options(true));
    // The work now happens on other threads, so the outcome is polled for instead of read once.
    EXPECT_TRUE(eventually([&] { return stored.holds("s-remote", [](SessionSlot& s) { return remote_stopped(s); }); }));
    EXPECT_TRUE(eventually([&] { return tools_probed(*stored.running.supervisor); })) << "the runner status ran";
    // Read after the other session has stopped, so the pass had already been at work by then.
    EXPECT_TRUE(stored.holds("s-archived", [](SessionSlot& s) { return !remote_stopped(s); }));
}

}  // namespace
}  // namespace corvane
