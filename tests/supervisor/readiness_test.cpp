// Runner readiness, the git and gh probe, the models-and-modes cache, the corvane server checks,
// the sign-in recheck, and the agent check against a moved generation: the agents' programs and gh
// are scripts on the supervisor's PATH; time is a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "readiness_support.hpp"
#include "agents/agent_adapter.hpp"
#include "agents/remote_claude_code.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/start/session_start.hpp"
#include "supervisor/start/life.hpp"
#include "util/programs.hpp"
#include "util/version.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::count_lines;
using testing_support::eventually;
using testing_support::ReadinessFixture;
using testing_support::write_script;
using testing_support::write_text;

// --- git and gh -------------------------------------------------------------------------------

TEST(ToolProbe, OneProbeAtATimeAndAgainOnlyAfterTenSecondsWhileOneIsNotReady) {
    // Time here is the fixture's manual clock, so the 10 s limit is tested without waiting. The
    // files decide what gh does: `gate` lets a running probe end, and `token`, absent at first,
    // turns its answer from signed out to signed in.
    ReadinessFixture f;
    auto const runs = f.data.path() / "gh-runs";
    auto const gate = f.data.path() / "gate";
    auto const token = f.data.path() / "token";  // present: gh is signed in
    // The line is written before the wait, so a probe still held at the gate is already counted.
    // /bin/sleep has its full path because PATH names the bin folder alone, and a bare `sleep`
    // would not be found there.
    write_script(f.bin / "gh", "echo run >> '" + runs.string() + "'\n"
                               "while [ ! -e '" + gate.string() + "' ]; do /bin/sleep 0.02; done\n"
                               "[ -e '" + token.string() + "' ] && exit 0\nexit 1\n");
    write_script(f.bin / "git", "exit 0\n");
    auto& supervisor = *f.supervisor;
    // True as well before a first probe has started, so it shows that nothing is running now, not
    // that an answer is stored. The run counts beside it tell the two apart.
    auto const probe_done = [&] { return !supervisor.lock()->tool_check_running; };

    // The reply comes back while gh is still blocked at the gate, so the status call starts the
    // probe in the background and reports Checking for both tools until it ends.
    RunnerReply first = runner_status(supervisor);
    EXPECT_EQ(first.github, GitHubToolState::Checking);
    EXPECT_EQ(first.git, GitToolState::Checking);
    ASSERT_TRUE(eventually([&] { return count_lines(runs, "run") == 1; }));
    // While the first probe runs, asking again starts none, even when its time has come.
    f.clock.advance(30s);
    EXPECT_EQ(runner_status(supervisor).github, GitHubToolState::Checking);
    write_text(gate, "");
    ASSERT_TRUE(eventually(probe_done));
    EXPECT_EQ(count_lines(runs, "run"), 1u);
    // Counting takes the events out of the host, so each count in these tests covers what was
    // published since the count before it.
    EXPECT_EQ(f.runner_events(), 0u) << "the first probe has nothing to compare with";

    // An answer's age counts from the end of the probe, not from its start. The clock moved 30 s
    // while gh was held, so an age taken from the start would make this call run gh a second time.
    RunnerReply const after = runner_status(supervisor);
    EXPECT_EQ(after.github, GitHubToolState::SignedOut);
    EXPECT_EQ(after.git, GitToolState::Ready);
    // The git answer is Ready, but gh is signed out, and one tool that is not ready is enough to
    // make a new probe due at 10 s. This step reaches 9 s and the next one adds the last second.
    f.clock.advance(9s);
    (void)runner_status(supervisor);
    ASSERT_TRUE(eventually(probe_done));
    EXPECT_EQ(count_lines(runs, "run"), 1u) << "9 s after the probe nothing runs";

    write_text(token, "");
    f.clock.advance(1s);
    (void)runner_status(supervisor);
    // Both conditions are needed: the script writes its line when it starts, so a count of 2 alone
    // could be seen before the new answer is stored.
    ASSERT_TRUE(eventually([&] { return count_lines(runs, "run") == 2 && probe_done(); }));
    EXPECT_EQ(runner_status(supervisor).github, GitHubToolState::Ready);
    EXPECT_EQ(f.runner_events(), 1u) << "a changed value is published once";

    // Both ready: no probe however late.
    f.clock.advance(1h);
    (void)runner_status(supervisor);
    ASSERT_TRUE(eventually(probe_done));
    EXPECT_EQ(count_lines(runs, "run"), 2u);
}


// The constructor argument is what the fixture's `path_source` returns, while the supervisor's
// environment starts with the bin folder alone. Neither folder holds an agent program, so the
// whole of `all_agents` is missing and offered for installation.
TEST(RunnerStatus, WithNoAgentsChosenEveryMissingAgentIsInstallableAndThePathIsReadAfresh) {
    testing_support::TempFolder fresh;
    ReadinessFixture f(fresh.path().string());
    auto& supervisor = *f.supervisor;
    // A list that is set but empty means no agent is chosen, which is a different state from a
    // list that is not set.
    supervisor.lock()->agents.list = std::vector<AgentId>{};
    supervisor.lock()->agents.default_agent = AgentId::Codex;
    RunnerReply const reply = runner_status(supervisor);
    EXPECT_TRUE(reply.agents.empty());
    // Codex is the recorded default, but it is neither in the list nor installed here, so the
    // reply names no default.
    EXPECT_FALSE(reply.default_agent);
    EXPECT_EQ(reply.installable, (std::vector<AgentId>(std::begin(all_agents), std::end(all_agents))));
    // The fresh folders first; the folder the program started with is kept after them.
    EXPECT_TRUE(eventually([&] {
        return environment_value(*supervisor.environment(), "PATH") == fresh.path().string() + ":" + f.bin.string();
    }));
}

// --- Models and modes ---------------------------------------------------------------------------

constexpr char const* choices_reply =
    R"({"sessionId": "probe", "configOptions": [)"
    R"({"id": "model", "currentValue": "m1", "options": [{"value": "m1", "name": "M1"}]},)"
    R"({"id": "mode", "currentValue": "build", "options": [{"value": "build", "name": "Build"}]}]})";

// An agent program in the fixture's "bin" folder that answers "session/new" with `error` until the
// file `good` exists, and with the choices after.
void refuses_until(ReadinessFixture& f, std::string const& name, std::string const& error,
                   std::filesystem::path const& good, std::filesystem::path const& log) {
    std::string const initialize = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n";
    auto const refusing = f.data.path() / (name + "-refusing.jsonl");
    // `error` is pasted in as raw JSON, so the caller passes a whole object with its braces, and
    // any quotes inside its message must already be escaped.
    write_text(refusing, initialize + R"({"on": "session/new", "error": )" + error + "}\n");
    auto const answering = f.data.path() / (name + "-answering.jsonl");
    write_text(answering, initialize + R"({"on": "session/new", "result": )" + choices_reply + "}\n");
    // The shell picks the script file each time the program starts. Creating `good` therefore
    // changes the answer of the next process, not of one already running. `exec` then replaces the
    // shell with the fake agent.
    write_script(f.bin / name, "script='" + refusing.string() + "'\n[ -e '" + good.string() + "' ] && script='" +
                                   answering.string() + "'\nexec '" + FAKE_AGENT_PATH + "' \"$script\" '" +
                                   log.string() + "'\n");
}

// The delay is 30 s doubled for each further failure and capped at 600 s: the fifth gives 30 × 16
// = 480, and the sixth would give 960 but is cut to 600.
TEST(ChoicesCache, FailedProbesBackOffThirtySecondsDoublingToTenMinutes) {
    EXPECT_EQ(choices_retry_delay(1), 30s);
    EXPECT_EQ(choices_retry_delay(2), 60s);
    EXPECT_EQ(choices_retry_delay(5), 480s);
    EXPECT_EQ(choices_retry_delay(6), 600s);
    // A long row of failures must stay at the cap. Plain doubling would reach about 1.6e13 s here,
    // more than a 64-bit count of nanoseconds can hold.
    EXPECT_EQ(choices_retry_delay(40), 600s);

    ReadinessFixture f;
    auto const log = f.data.path() / "agent.log";
    auto const good = f.data.path() / "good";
    // Without the "good" file the agent refuses to open a session.
    refuses_until(f, "opencode", R"({"code": -32603, "message": "no"})", good, log);
    auto& supervisor = *f.supervisor;
    auto const program = f.bin / "opencode";
    // Each agent process logs the "initialize" request it receives, so the number of these lines
    // is the number of times the agent was started.
    auto const starts = [&] { return count_lines(log, "\"initialize\""); };

    // The call runs the probe itself and returns when it has ended, so the log can be counted at
    // once. A refused session gives an empty answer and counts as the first failure.
    EXPECT_FALSE(cached_agent_choices(supervisor, AgentId::Opencode, program));
    EXPECT_EQ(starts(), 1u);
    std::size_t expected = 1;
    // A call made 1 s early neither starts the agent nor begins the wait anew: one more second
    // makes the probe due, counted from the last real failure. The second 600 s shows that the
    // delay stays at the cap.
    for (auto const delay : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) {
        f.clock.advance(delay - 1s);
        EXPECT_FALSE(cached_agent_choices(supervisor, AgentId::Opencode, program));
        EXPECT_EQ(starts(), expected) << "1 s early after " << delay.count();
        f.clock.advance(1s);
        EXPECT_FALSE(cached_agent_choices(supervisor, AgentId::Opencode, program));
        // The increment belongs to the check: seven delays, each with one due probe, take the
        // count from 1 to 8.
        EXPECT_EQ(starts(), ++expected) << "due after " << delay.count();
    }

    write_text(good, "");
    // The file alone changes nothing until the delay after the eighth failure, again 600 s, has
    // passed, because a failure is remembered as well as a success.
    f.clock.advance(600s);
    auto const known = cached_agent_choices(supervisor, AgentId::Opencode, program);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->default_model, "m1");
    EXPECT_EQ(known->default_mode, "build");
    EXPECT_EQ(cached_agent_choices(supervisor, AgentId::Opencode, program), known);
    EXPECT_EQ(starts(), expected + 1) << "known choices are answered without the agent";
}

// The agent sleeps 300 ms of real time before its first reply, which keeps the first probe open
// long enough for the second call to meet it.
TEST(ChoicesCache, TwoStartsOfOneAgentProbeOnce) {
    ReadinessFixture f;
    auto const log = f.data.path() / "agent.log";
    f.fake_agent_program("opencode",
                         std::string(R"({"expect": "initialize"})") + "\n" + R"({"sleep_ms": 300})" + "\n" +
                             R"({"reply": {"result": {"protocolVersion": 1}}})" + "\n" +
                             R"({"on": "session/new", "result": )" + choices_reply + "}\n",
                         log);
    auto& supervisor = *f.supervisor;
    auto const program = f.bin / "opencode";
    // Destroying a future from std::async waits for its task. Being declared after the fixture,
    // the future goes first, so the task cannot outlive the supervisor it uses.
    auto first =
        std::async(std::launch::async, [&] { return cached_agent_choices(supervisor, AgentId::Opencode, program); });
    // Without this wait the second call could come first and run the probe itself. The table is
    // read through `with_locked` because the other thread changes it at the same time.
    ASSERT_TRUE(eventually([&] {
        return supervisor.agent_choices().with_locked(
            [](AgentChoiceTable const& table) { return table.checks.running(AgentId::Opencode); });
    }));
    // With nothing cached yet, a caller that meets a running probe gets an empty answer at once.
    // The corvane server checks below differ: there the second caller waits for the first one's
    // answer.
    EXPECT_FALSE(cached_agent_choices(supervisor, AgentId::Opencode, program)) << "the second start does not wait";
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_EQ(count_lines(log, "\"initialize\""), 1u);
}

// --- Corvane server checks ----------------------------------------------------------------------

nlohmann::json corvane_entry() {
    // Dumped to text and paired with the agent, this object is the key of the stored and running
    // checks. Tests that fill those tables must therefore use exactly the entry they pass to the
    // check.
    return {{"type", "http"}, {"name", "corvane"}, {"url", "https://corvane.test/mcp"}, {"headers", nlohmann::json::array()}};
}

// A not-ready answer is reused for less than 10 s and a connected one for less than 60 s. At
// exactly the limit the check runs again, and `force` runs it even at age zero.
TEST(CorvaneCheck, StoredAnswersAreReusedWhileFresh) {
    struct Case {
        char const* what;
        CorvaneCheck stored;
        std::chrono::seconds age;
        bool force;
        bool runs;
    };
    CorvaneCheck const signed_out = CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{"corvane"}};
    Case const cases[] = {
        {"not ready, 9 s", signed_out, 9s, false, false},
        {"not ready, 10 s", signed_out, 10s, false, true},
        {"connected, 59 s", CorvaneCheck::Connected{}, 59s, false, false},
        {"connected, 60 s", CorvaneCheck::Connected{}, 60s, false, true},
        {"forced, fresh", CorvaneCheck::Connected{}, 0s, true, true},
    };
    for (auto const& c : cases) {
        ReadinessFixture f;
        auto const runs = f.data.path() / "codex-runs";
        // The script logs its arguments, so the test can count the runs of `mcp list --json`, and
        // prints an empty list, which means that codex has no corvane server configured.
        write_script(f.bin / "codex", "echo \"$*\" >> '" + runs.string() + "'\necho '[]'\n");
        auto& supervisor = *f.supervisor;
        auto const entry = corvane_entry();
        // Moves the clock away from its start, so that the stored time, up to 60 s earlier, still
        // lies after that start.
        f.clock.advance(1h);
        supervisor.lock()->corvane_checks.insert_or_assign({AgentId::Codex, json::dump(entry)},
                                                           StoredCorvaneCheck{c.stored, f.clock.now() - c.age});
        auto const [check, ran_now] =
            check_corvane_server(supervisor, AgentId::Codex, f.bin / "codex", entry, false, c.force);
        EXPECT_EQ(ran_now, c.runs) << c.what;
        EXPECT_EQ(count_lines(runs, "mcp list --json"), c.runs ? 1u : 0u) << c.what;
        // The script's empty list gives CorvaneMissing, which differs from both stored answers.
        // The comparison therefore tells a new check from a reused one, apart from what `ran_now`
        // claims.
        CorvaneCheck const missing = CorvaneCheck::NotReady{NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"}};
        // The cast compares the answers as plain variants, so both the alternative held and the
        // fields inside it must match.
        EXPECT_EQ(static_cast<CorvaneCheck::variant const&>(check),
                  static_cast<CorvaneCheck::variant const&>(c.runs ? missing : c.stored))
            << c.what;
    }
}

// Claude Code is asked through its adapter program, claude-agent-acp, so that is the one with a
// script. The 300 ms pause keeps the first check running while the second caller arrives.
TEST(CorvaneCheck, TwoCallersOfOneKeyStartOneProbeRunner) {
    ReadinessFixture f;
    auto const log = f.data.path() / "agent.log";
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"expect": "initialize"})") + "\n" + R"({"sleep_ms": 300})" + "\n" +
                             R"({"reply": {"result": {"protocolVersion": 1}}})" + "\n" +
                             R"({"on": "session/new", "result": {"sessionId": "probe-1"}})" + "\n" +
                             R"({"on": "_corvane/mcpStatus", "result": {"servers": [{"name": "corvane", "status": "connected"}]}})" +
                             "\n",
                         log);
    write_script(f.bin / "claude", "exit 0\n");
    auto& supervisor = *f.supervisor;
    // The script has no reply to the remote-control question, so the setting is given here as
    // already known.
    supervisor.lock()->agents.remote_control = false;
    auto const entry = corvane_entry();
    auto first = std::async(std::launch::async, [&] {
        return check_corvane_server(supervisor, AgentId::ClaudeCode, f.bin / "claude", entry, false, false);
    });
    // The second call must find the key claimed, otherwise it would become the one that starts the
    // probe runner.
    ASSERT_TRUE(eventually([&] {
        return supervisor.lock()->corvane_checks_running.running({AgentId::ClaudeCode, json::dump(entry)});
    }));
    // This call blocks until the first check ends and then takes its answer. Its `ran_now` is true
    // although it started nothing: the flag tells that the answer is new, not who fetched it.
    auto const [second, second_ran] =
        check_corvane_server(supervisor, AgentId::ClaudeCode, f.bin / "claude", entry, false, false);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    auto const [check, ran_now] = first.get();
    EXPECT_TRUE(std::holds_alternative<CorvaneCheck::Connected>(check));
    EXPECT_TRUE(ran_now);
    EXPECT_TRUE(std::holds_alternative<CorvaneCheck::Connected>(second));
    EXPECT_TRUE(second_ran) << "the awaited check stored its answer";
    EXPECT_EQ(count_lines(log, "\"initialize\""), 1u);
}

// The two cases hang at the first request and at a later one. If each request had a limit of its
// own, the second case would show it, since requests before the hanging one have already been
// answered.
TEST(CorvaneCheck, OneDeadlineForTheWholeCheckAnswersUnknownAfterThirtySeconds) {
    // Whichever answer the probe runner keeps back, the check's 30 s count from its start.
    struct Case {
        char const* name;
        std::string script;
        char const* last_asked;
    };
    std::string const opened = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                               R"({"on": "session/new", "result": {"sessionId": "probe-1"}})" + "\n";
    Case const cases[] = {
        {"initialize unanswered", std::string(R"({"expect": "initialize"})") + "\n" + R"({"hang": true})" + "\n",
         "\"initialize\""},
        {"the remote-control question unanswered",
         opened + R"({"expect": "_corvane/remoteControl"})" + "\n" + R"({"hang": true})" + "\n",
         "\"_corvane/remoteControl\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the fixture, so it is in place when the supervisor is created and is
        // removed after the supervisor is gone.
        testing_support::RemoteClaudeCodeInPlace const remote;
        ReadinessFixture f;
        auto const log = f.data.path() / "agent.log";
        f.fake_agent_program("claude-agent-acp", c.script, log);
        write_script(f.bin / "claude", "exit 0\n");
        auto& supervisor = *f.supervisor;
        auto const entry = corvane_entry();
        auto check = std::async(std::launch::async, [&] {
            return check_corvane_server(supervisor, AgentId::ClaudeCode, f.bin / "claude", entry, false, false);
        });
        // The clock may move only once the agent has received the request it will leave
        // unanswered. Moved earlier, the time could run out before that request and the case would
        // test something else.
        ASSERT_TRUE(eventually([&] { return count_lines(log, c.last_asked) == 1; }));
        f.clock.advance(corvane_reply_limit);
        ASSERT_EQ(check.wait_for(20s), std::future_status::ready) << "the check's time is over";
        auto const [answer, ran_now] = check.get();
        EXPECT_TRUE(std::holds_alternative<CorvaneCheck::NoAnswer>(answer));
        // A check that ran out of time still counts as having run, unlike a waiter that gave up on
        // another caller's check.
        EXPECT_TRUE(ran_now);
        EXPECT_EQ(count_lines(log, "\"_corvane/mcpStatus\""), 0u) << "nothing is asked once the time is over";
    }
}

// The script can answer the remote-control question in both rounds, so a count of zero means that
// the supervisor did not ask, not that the agent failed to reply.
TEST(CorvaneCheck, OnlyAnAgentWithRemoteControlIsAskedForItsDefault) {
    for (bool const serves : {false, true}) {
        SCOPED_TRACE(serves ? "an adapter program that serves remote control" : "the shipped one");
        std::optional<testing_support::RemoteClaudeCodeInPlace> remote;
        if (serves) remote.emplace();
        ReadinessFixture f;
        auto const log = f.data.path() / "agent.log";
        f.fake_agent_program("claude-agent-acp",
                             std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                 R"({"on": "session/new", "result": {"sessionId": "probe-1"}})" + "\n" +
                                 R"({"on": "_corvane/remoteControl", "result": {"autoEnable": true}})" + "\n" +
                                 R"({"on": "_corvane/mcpStatus", "result": {"servers": [{"name": "corvane", "status": "connected"}]}})" +
                                 "\n",
                             log);
        write_script(f.bin / "claude", "exit 0\n");
        auto& supervisor = *f.supervisor;
        auto const [check, ran_now] =
            check_corvane_server(supervisor, AgentId::ClaudeCode, f.bin / "claude", corvane_entry(), false, false);
        EXPECT_TRUE(std::holds_alternative<CorvaneCheck::Connected>(check));
        EXPECT_EQ(count_lines(log, "\"_corvane/remoteControl\""), serves ? 1u : 0u);
        // The `autoEnable` value of the reply is kept in the agents' settings. Where the question
        // is not asked, the setting stays unset instead of becoming false.
        EXPECT_EQ(supervisor.lock()->agents.remote_control, serves ? std::optional<bool>(true) : std::nullopt);
    }
}

// The test claims the key itself and does not finish it, which plays a check that hangs. No codex
// program is needed, because the waiter does not start one.
TEST(CorvaneCheck, AWaiterGivesUpAfterThirtyFiveSeconds) {
    ReadinessFixture f;
    auto& supervisor = *f.supervisor;
    auto const entry = corvane_entry();
    std::pair<AgentId, std::string> const key{AgentId::Codex, json::dump(entry)};
    (void)supervisor.lock()->corvane_checks_running.claim(key);
    auto const started = f.clock.now();
    auto waiter = std::async(std::launch::async, [&] {
        return check_corvane_server(supervisor, AgentId::Codex, f.bin / "codex", entry, false, false);
    });
    auto const waits = [&] { return supervisor.lock()->corvane_checks_running.waiting() == 1; };
    // The clock must stand still until the waiter is counted as waiting. If it moved before, the
    // waiter's 35 s would start later than `started` and the steps below would miss the limit.
    ASSERT_TRUE(eventually(waits));
    f.clock.advance(35s - 1ms);
    EXPECT_NE(waiter.wait_for(0s), std::future_status::ready) << "not before 35 s";
    f.clock.advance(1ms);
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "the move to 35 s wakes the waiter";
    auto const [check, ran_now] = waiter.get();
    EXPECT_TRUE(std::holds_alternative<CorvaneCheck::NoAnswer>(check));
    // The waiter gives up with no answer and reports that nothing ran. The 35 s are longer than
    // the 30 s a check itself may take, so a check that keeps to its limit ends before its waiters
    // give up.
    EXPECT_FALSE(ran_now);
    EXPECT_EQ(f.clock.now() - started, 35s);
    EXPECT_TRUE(supervisor.lock()->corvane_checks_running.running(key)) << "the running check goes on";
}

TEST(CorvaneCheck, AWaiterEndsWhenTheSupervisorStops) {
    ReadinessFixture f;
    auto& supervisor = *f.supervisor;
    auto const entry = corvane_entry();
    (void)supervisor.lock()->corvane_checks_running.claim({AgentId::Codex, json::dump(entry)});
    auto waiter = std::async(std::launch::async, [&] {
        return check_corvane_server(supervisor, AgentId::Codex, f.bin / "codex", entry, false, false);
    });
    ASSERT_TRUE(eventually([&] { return supervisor.lock()->corvane_checks_running.waiting() == 1; }));
    // The clock is not moved in this test, so the 35 s limit cannot end the wait and the stop is
    // what wakes it.
    shut_down(supervisor, {.workers = 1s, .flush = 1s, .logins = 1s});
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready) << "the stop wakes the wait";
    EXPECT_TRUE(std::holds_alternative<CorvaneCheck::NoAnswer>(waiter.get().first));
}

// The same wait ends in two ways: with the key finished and nothing new stored, and with a new
// answer stored first. The flag in the result must tell them apart.
TEST(CorvaneCheck, AWaiterIsToldItRanNowOnlyWhenTheAwaitedCheckStoredAnAnswer) {
    CorvaneCheck const old = CorvaneCheck::NotReady{NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"}};
    for (bool const stores : {false, true}) {
        ReadinessFixture f;
        auto& supervisor = *f.supervisor;
        auto const entry = corvane_entry();
        std::pair<AgentId, std::string> const key{AgentId::Codex, json::dump(entry)};
        f.clock.advance(1h);
        {
            // The old answer and the claim go in under one lock. The answer is 100 s old and the
            // waiter forces a check, so on both grounds it cannot be handed back without waiting.
            auto state = supervisor.lock();
            state->corvane_checks.insert_or_assign(key, StoredCorvaneCheck{old, f.clock.now() - 100s});
            (void)state->corvane_checks_running.claim(key);
        }
        auto waiter = std::async(std::launch::async, [&] {
            return check_corvane_server(supervisor, AgentId::Codex, f.bin / "codex", entry, false, true);
        });
        // The other caller's check ends while the first one waits: its generation moved and it
        // stored nothing, or it stored a new answer. Its end wakes the waiter; the clock stays.
        ASSERT_TRUE(eventually([&] { return supervisor.lock()->corvane_checks_running.waiting() == 1; }));
        {
            // Storing and finishing share one lock, so the waiter cannot wake between them and
            // find the key free but the answer still old.
            auto state = supervisor.lock();
            if (stores)
                state->corvane_checks.insert_or_assign(key, StoredCorvaneCheck{CorvaneCheck::Connected{}, f.clock.now()});
            state->corvane_checks_running.finish(key);
        }
        ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
        auto const [check, ran_now] = waiter.get();
        EXPECT_EQ(ran_now, stores);
        EXPECT_EQ(std::holds_alternative<CorvaneCheck::Connected>(check), stores);
    }
}

// --- Sign-in recheck and agent checks -------------------------------------------------------------

void kiro_program(ReadinessFixture& f, std::string const& before_version = {}) {
    // The program logs its arguments first, then runs `before_version`, then answers. Text passed
    // there must end with a line break, or it would run into the `case` line. The `whoami` command
    // fails until the `signed-in` file exists.
    auto const runs = f.data.path() / "kiro-runs";
    auto const signed_in = f.data.path() / "signed-in";
    write_script(f.bin / "kiro-cli", "echo \"$*\" >> '" + runs.string() + "'\n" + before_version +
                                         "case \"$1\" in\n"
                                         "  --version) echo 'kiro-cli 3.9.0' ;;\n"
                                         "  whoami) [ -e '" + signed_in.string() + "' ] || exit 1 ;;\n"
                                         "esac\n");
}

TEST(SignInRecheck, ASignedOutAgentIsMarkedOnceAndPublishedOnce) {
    ReadinessFixture f;
    kiro_program(f);
    auto& supervisor = *f.supervisor;
    // `seen` is the time at which the agent was reported as signed out. The recheck needs it to
    // drop a report that is older than a later sign-in.
    auto const seen = f.clock.now();
    recheck_agent_sign_in(supervisor, AgentId::Kiro, seen);
    {
        // The block releases the lock before the second recheck, which works on the same state.
        auto state = supervisor.lock();
        auto const& shown = state->agent_table.at(AgentId::Kiro).status;
        EXPECT_FALSE(shown.ready);
        EXPECT_TRUE(shown.reason && std::holds_alternative<NotReady::SignedOut>(*shown.reason));
        // The runner entry is there but holds no program, so a session cannot be started from a
        // program found before the agent was signed out.
        EXPECT_FALSE(state->runner_table.at(AgentId::Kiro).program);
        // The generation goes from 0 to 1. An agent check that began under the old number then
        // stores nothing and runs again, so it cannot overwrite the signed-out status with an
        // older result.
        EXPECT_EQ(state->agent_generations[AgentId::Kiro], 1u);
        EXPECT_TRUE(state->signed_out_agents.contains(AgentId::Kiro));
    }
    EXPECT_EQ(f.runner_events(), 1u);

    // The agent still says it is signed out, but it is already marked, so neither the generation
    // nor the published events change.
    recheck_agent_sign_in(supervisor, AgentId::Kiro, seen);
    EXPECT_EQ(f.runner_events(), 0u);
    EXPECT_EQ(supervisor.lock()->agent_generations[AgentId::Kiro], 1u);
}

TEST(SignInRecheck, ASignInAfterTheReportWinsAndASignedInAgentIsLeftAlone) {
    ReadinessFixture f;
    kiro_program(f);
    auto& supervisor = *f.supervisor;
    auto const seen = f.clock.now();
    // The `signed-in` file is still missing, so asking the agent would give signed out. That no
    // table entry appears shows that the recorded sign-in, 1 s after the report, settles it.
    supervisor.lock()->signed_in_at[AgentId::Kiro] = seen + 1s;
    recheck_agent_sign_in(supervisor, AgentId::Kiro, seen);
    EXPECT_FALSE(supervisor.lock()->agent_table.contains(AgentId::Kiro));

    // Now the other way round: no sign-in is recorded, but the agent itself says it is signed in,
    // and that is enough to leave its entry alone.
    write_text(f.data.path() / "signed-in", "");
    supervisor.lock()->signed_in_at.clear();
    recheck_agent_sign_in(supervisor, AgentId::Kiro, seen);
    EXPECT_FALSE(supervisor.lock()->agent_table.contains(AgentId::Kiro));
    EXPECT_EQ(f.runner_events(), 0u);
}

TEST(AgentCheck, APassRacedByAGenerationBumpStoresNothingAndRunsAgain) {
    ReadinessFixture f;
    auto const started = f.data.path() / "started";
    auto const gate = f.data.path() / "gate";
    write_text(f.data.path() / "signed-in", "");
    // The first version probe waits at the gate; later ones answer at once.
    kiro_program(f, "if [ \"$1\" = --version ] && [ ! -e '" + started.string() + "' ]; then\n  : > '" + started.string() +
                        "'\n  while [ ! -e '" + gate.string() + "' ]; do /bin/sleep 0.02; done\nfi\n");
    auto& supervisor = *f.supervisor;
    supervisor.lock()->agents.list = std::vector<AgentId>{AgentId::Codex};  // no corvane check, no choices
    auto check = std::async(std::launch::async, [&] { check_agent(supervisor, AgentId::Kiro); });
    // The `started` file shows that the first pass is inside its version probe: it has begun under
    // the old generation and has stored nothing yet. The bump must fall exactly in that span to
    // cause the race.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
    ++supervisor.lock()->agent_generations[AgentId::Kiro];
    write_text(gate, "");
    ASSERT_EQ(check.wait_for(20s), std::future_status::ready);
    // The first run is logged before it waits at the gate, so it counts as well. The second finds
    // the `started` file and does not wait, and its result is the one stored.
    EXPECT_EQ(count_lines(f.data.path() / "kiro-runs", "--version"), 2u) << "the second pass probed again";
    auto state = supervisor.lock();
    ASSERT_TRUE(state->agent_table.contains(AgentId::Kiro));
    EXPECT_TRUE(state->agent_table.at(AgentId::Kiro).status.ready);
    EXPECT_TRUE(state->runner_table.contains(AgentId::Kiro));
}


// One agent goes through three checks: no corvane server, then a server but no reason to read the
// choices, and then the default agent, whose choices are read.
TEST(AgentCheck, TheCorvaneAnswerDecidesReadinessAndOnlyAWantedAgentGetsItsChoices) {
    ReadinessFixture f;
    auto const list_file = f.data.path() / "mcp-list.json";
    auto const log = f.data.path() / "agent.log";
    // `mcp` prints a file, so the test changes what codex reports by rewriting that file. /bin/cat
    // has its full path because it is not in the bin folder.
    write_script(f.bin / "codex", "case \"$1\" in\n  --version) echo 'codex-cli 0.160.0' ;;\n  mcp) /bin/cat '" +
                                      list_file.string() + "' ;;\nesac\n");
    f.fake_agent_program("codex-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/new", "result": )" + choices_reply + "}\n",
                         log);
    auto& supervisor = *f.supervisor;
    supervisor.lock()->agents.list = std::vector<AgentId>{AgentId::Kiro, AgentId::Codex};
    // Returns a copy made while the lock is held, so its fields can be read after the lock is gone
    // and do not change with the next check.
    auto const shown = [&] { return supervisor.lock()->agent_table.at(AgentId::Codex).status; };

    write_text(list_file, "[]\n");
    check_agent(supervisor, AgentId::Codex);
    AgentStatus status = shown();
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.reason, (NotReady{NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"}}));
    EXPECT_EQ(f.runner_events(), 0u) << "no entry before: nothing to tell";

    write_text(list_file, R"([{"name": "corvane", "enabled": true, "transport": {"url": "https://corvane.test/mcp"},)"
                          R"( "auth_status": "o_auth"}])");
    // The not-ready answer is reused for less than 10 s. Without this step the second check would
    // still report the server as missing, whatever the file now says.
    f.clock.advance(10s);
    check_agent(supervisor, AgentId::Codex);
    status = shown();
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.choices && status.choices->has_value()) << "neither wanted nor the default agent";
    EXPECT_EQ(count_lines(log, "\"initialize\""), 0u);
    // The reason went from CorvaneMissing to none, and that change is what gets published.
    EXPECT_EQ(f.runner_events(), 1u);

    // The clock stays where it was: the connected answer is still fresh and is reused, so the one
    // start of the adapter below is for the choices alone.
    supervisor.lock()->agents.default_agent = AgentId::Codex;
    check_agent(supervisor, AgentId::Codex);
    status = shown();
    ASSERT_TRUE(status.choices && status.choices->has_value());
    EXPECT_EQ((*status.choices)->default_model, "m1");
    EXPECT_EQ(count_lines(log, "\"initialize\""), 1u);
    EXPECT_EQ(f.runner_events(), 0u) << "the reason did not change";
}

TEST(AgentCheck, ChoicesThatFailCarryTheAgentsOwnWordsUntilTheyAreRead) {
    ReadinessFixture f;
    auto const log = f.data.path() / "agent.log";
    auto const good = f.data.path() / "good";
    write_script(f.bin / "codex", "case \"$1\" in\n  --version) echo 'codex-cli 0.160.0' ;;\n  mcp) echo '"
                                  R"([{"name": "corvane", "enabled": true, "transport": {"url": "https://corvane.test/mcp"}, "auth_status": "o_auth"}])"
                                  "' ;;\nesac\n");
    // Without the "good" file the agent refuses to open a session, as Claude Code refuses to start.
    std::string const words = "--dangerously-skip-permissions cannot be used with root/sudo privileges";
    // The message becomes `Internal error: ` followed by the words. The test expects that prefix
    // to be cut and the rest kept letter for letter.
    refuses_until(f, "codex-acp", R"({"code": -32603, "message": "Internal error: )" + words + "\"}", good, log);
    auto& supervisor = *f.supervisor;
    {
        auto state = supervisor.lock();
        state->agents.list = std::vector<AgentId>{AgentId::Codex};
        state->agents.default_agent = AgentId::Codex;
    }
    auto const shown = [&] { return supervisor.lock()->agent_table.at(AgentId::Codex).status; };

    check_agent(supervisor, AgentId::Codex);
    AgentStatus status = shown();
    // Failing to read the choices does not make the agent unready. The failure is reported beside
    // a ready status.
    EXPECT_TRUE(status.ready);
    EXPECT_TRUE(status.choices_failed);
    EXPECT_EQ(status.choices_error, words) << "the agent's words, without the protocol's prefix";

    write_text(good, "");
    // One failure has happened, so the wait is 30 s. Before that the check would repeat the
    // remembered failure without starting the adapter, even though `good` now exists.
    f.clock.advance(choices_retry_delay(1));
    check_agent(supervisor, AgentId::Codex);
    status = shown();
    ASSERT_TRUE(status.choices && status.choices->has_value());
    EXPECT_FALSE(status.choices_failed);
    EXPECT_EQ(status.choices_error, std::nullopt);
}

TEST(ToolProbe, AProbeAfterOneThatFoundGhMissingReadsTheFreshPathFirst) {
    // The folder is what `path_source` returns, and it stays empty until the first probe has found
    // no gh. The programs are then added there, not in the bin folder.
    testing_support::TempFolder installed;
    ReadinessFixture f(installed.path().string());
    auto& supervisor = *f.supervisor;
    // `at` is tested as well as the flag, because before the first probe the flag alone is already
    // clear and the wait would end with no answer stored.
    auto const probe_done = [&] {
        auto state = supervisor.lock();
        return state->tool_check.at && !state->tool_check_running;
    };
    (void)runner_status(supervisor);
    ASSERT_TRUE(eventually(probe_done));
    EXPECT_EQ(runner_status(supervisor).github, GitHubToolState::Missing);

    write_script(installed.path() / "gh", "exit 0\n");
    write_script(installed.path() / "git", "exit 0\n");
    f.clock.advance(10s);
    supervisor.lock()->tool_check_running = true;  // held back until the agent checks have settled
    ASSERT_TRUE(eventually([&] { return supervisor.lock()->checks_running.empty(); }));
    supervisor.lock()->tool_check_running = false;
    (void)runner_status(supervisor);
    ASSERT_TRUE(eventually([&] { return probe_done() && supervisor.lock()->tool_check.github == GitHubToolState::Ready; }));
    EXPECT_EQ(supervisor.lock()->tool_check.git, GitToolState::Ready);
    EXPECT_EQ(*environment_value(*supervisor.environment(), "PATH"), installed.path().string() + ":" + f.bin.string());
}

// The second and third cases report the same server state. What separates them is whether a login
// was stored just before: then the failed sign-in means that Kiro does not keep logins, not that
// the user must sign in.
TEST(CorvaneCheck, KiroAnswersFromTheServerStatesItReports) {
    struct Case {
        char const* what;
        char const* server;  // the reported server object
        bool login_stored_just_now;
        CorvaneCheck expected;
    };
    Case const cases[] = {
        {"failed", R"({"name": "corvane", "status": "failed"})", false,
         CorvaneCheck::NotReady{NotReady::CorvaneUnreachable{"https://corvane.test/mcp"}}},
        {"needs a sign-in", R"({"name": "corvane", "status": "failed", "failedAuthorization": true})", false,
         CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{"corvane"}}},
        {"a login just stored was not found",
         R"({"name": "corvane", "status": "failed", "failedAuthorization": true})", true,
         CorvaneCheck::NotReady{NotReady::CorvaneKeepsNoLogin{"corvane"}}},
        {"connected", R"({"name": "corvane", "status": "connected"})", false, CorvaneCheck::Connected{}},
    };
    for (auto const& c : cases) {
        ReadinessFixture f;
        auto const log = f.data.path() / "agent.log";
        // Kiro reports its servers in notices after the session opens. The first says
        // `connecting`, so the check has to go on past it to the state under test.
        f.fake_agent_program("kiro-cli",
                             std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                 R"({"expect": "session/new", "result": {"sessionId": "k-1"}})" + "\n" +
                                 R"({"notify": "_kiro/mcp/status", "params": {"servers": [{"name": "corvane", "status": "connecting"}]}})" +
                                 "\n" + R"({"notify": "_kiro/mcp/status", "params": {"servers": [)" + c.server + "]}}\n",
                             log);
        auto& supervisor = *f.supervisor;
        // When the check sleeps on the manual clock, the thread pauses for 5 ms of real time, so
        // the agent's process gets time to send its notices before the clock's limit is used up.
        f.clock.on_sleep([](Clock::Instant, Clock::Instant) { std::this_thread::sleep_for(5ms); });
        auto const entry = corvane_entry();
        if (c.login_stored_just_now) {
            auto const key = login_store_key(login_key_for_entry(supervisor, entry));
            // The time of the stored login is the current clock time, which makes it a login
            // stored just now.
            supervisor.lock()->stored_logins[{AgentId::Kiro, key}] = f.clock.now();
        }
        auto const [check, ran_now] =
            check_corvane_server(supervisor, AgentId::Kiro, f.bin / "kiro-cli", entry, false, false);
        EXPECT_TRUE(ran_now) << c.what;
        EXPECT_EQ(static_cast<CorvaneCheck::variant const&>(check), static_cast<CorvaneCheck::variant const&>(c.expected))
            << c.what;
        if (c.login_stored_just_now) {
            // The note answers for a day without starting Kiro again.
            f.clock.advance(1h);
            // This call is forced and comes an hour later, far past the 10 s a not-ready answer is
            // otherwise reused, and still Kiro is not started.
            auto const [again, again_ran] =
                check_corvane_server(supervisor, AgentId::Kiro, f.bin / "kiro-cli", entry, false, true);
            EXPECT_FALSE(again_ran);
            EXPECT_EQ(static_cast<CorvaneCheck::variant const&>(again),
                      static_cast<CorvaneCheck::variant const&>(c.expected));
            EXPECT_EQ(count_lines(log, "\"initialize\""), 1u);
        }
    }
}


// There are three outcomes: connected or no answer starts with the server, unreachable or keeping
// no login starts without it, and missing or switched off refuses the start. An unanswered check
// therefore does not block a session.
TEST(CorvaneBeforeStart, TheAnswerDecidesWhetherASessionStartsAndWithTheServer) {
    struct Case {
        char const* what;
        CorvaneCheck stored;
        std::optional<std::string> refused;  // the not-ready reason of the refusal
        bool without_server;
    };
    Case const cases[] = {
        {"connected", CorvaneCheck::Connected{}, std::nullopt, false},
        {"no answer", CorvaneCheck::NoAnswer{}, std::nullopt, false},
        {"unreachable", CorvaneCheck::NotReady{NotReady::CorvaneUnreachable{"https://corvane.test/mcp"}}, std::nullopt, true},
        {"keeps no login", CorvaneCheck::NotReady{NotReady::CorvaneKeepsNoLogin{"corvane"}}, std::nullopt, true},
        {"missing", CorvaneCheck::NotReady{NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"}},
         "corvane-missing", false},
        {"off", CorvaneCheck::NotReady{NotReady::CorvaneOff{"corvane"}}, "corvane-off", false},
    };
    for (auto const& c : cases) {
        ReadinessFixture f;
        auto& supervisor = *f.supervisor;
        auto const entry = corvane_entry();
        // The answer is put in place with the current clock time, because the bin folder holds no
        // codex program that could give one.
        supervisor.lock()->corvane_checks.insert_or_assign({AgentId::Codex, json::dump(entry)},
                                                           StoredCorvaneCheck{c.stored, f.clock.now()});
        auto const answer = check_corvane_before_start(supervisor, AgentId::Codex, f.bin / "codex", entry, false, std::nullopt);
        if (c.refused) {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error().code, ErrorCode::RunnerUnavailable) << c.what;
            EXPECT_EQ(answer.error().message, "Codex cannot run sessions here: " + *c.refused + ".") << c.what;
            ASSERT_TRUE(answer.error().not_ready) << c.what;
            continue;
        }
        ASSERT_TRUE(answer) << c.what;
        // The result has two layers. The outer one tells whether the session may start, and the
        // inner one is filled when it starts without the server and then carries the reason.
        EXPECT_EQ(answer->has_value(), c.without_server) << c.what;
        if (c.without_server) {
            EXPECT_TRUE(answer->value() && answer->value()->reason) << c.what;
        }
    }

    // GitHub Copilot keeps one login for the machine: a window of another account cannot use it.
    ReadinessFixture f;
    // The refusal depends on the account passed in, so nothing is stored beforehand and no copilot
    // program exists. The error also names the account, as its e-mail followed by the
    // organisation's name.
    WindowAccount const other{.id = "u2", .email = "bo@example.com", .organisation = Organisation{"o1", "Acme"}};
    auto const refused = check_corvane_before_start(*f.supervisor, AgentId::Copilot, f.bin / "copilot", corvane_entry(),
                                                    false, other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "GitHub Copilot cannot run sessions here: corvane-one-login.");
    EXPECT_EQ(refused.error().not_ready->corvane_account, "bo@example.com in Acme");
}

TEST(RunnerForAgent, AnAgentWithoutItsAdapterProgramIsUnavailable) {
    ReadinessFixture f;
    // Claude itself is present and gives its version, but claude-agent-acp is missing from the bin
    // folder, which is also the fixture's `program_dir`. The reason is therefore `no-runner` and
    // not that the agent is missing.
    write_script(f.bin / "claude", "echo '2.1.400 (Claude Code)'\n");
    auto const runner = runner_for_agent(*f.supervisor, AgentId::ClaudeCode);
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(runner.error().message, "Claude Code cannot run sessions here: no-runner.");
}

TEST(RunnerForAgent, StartsWhilePathRefreshesRunNeverFindTheAgentMissing) {
    struct Case {
        char const* what;
        bool started_with_agents;  // the program's own PATH holds the agents' folder
        bool login_shell_has_agents;
    };
    // In each case just one of the two PATHs holds the agents' folder, so codex is found reliably
    // only if a refresh joins both and a start does not judge by a PATH that is not yet complete.
    Case const cases[] = {
        {"a login shell whose PATH lacks a folder the program was started with", true, false},
        {"a program started without the folder its login shell adds", false, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::TempFolder root;
        std::string const agents = (root.path() / "agents").string();
        std::string const system = "/usr/bin:/bin";
        // The argument plays the PATH of the login shell, which is what each refresh reads.
        ReadinessFixture f(c.login_shell_has_agents ? agents + ":" + system : system);
        write_script(f.bin / "codex-acp", "exit 0\n");
        write_script(std::filesystem::path(agents) / "codex", "case \"$1\" in --version) echo 'codex-cli 0.160.0' ;; esac\n");
        // This replaces the fixture's PATH, so the bin folder is no longer on it. The adapter
        // program there can still be found because the fixture passes that folder as
        // `program_dir`.
        f.supervisor->set_environment(
            Environment{{"PATH", c.started_with_agents ? agents + ":" + system : system}, {"HOME", f.home.string()}});
        {
            auto state = f.supervisor->lock();
            state->workspaces.push_back(WorkspaceRecord{
                .project_id = "p1", .folder = root.path() / "project",
                .repositories = {RepositoryRecord{.id = "r1", .name = "web", .path = root.path() / "project" / "web"}}});
        }
        // Each start gets as far as its repositories, after the agent check, and is refused there.
        StartSession request;
        request.project_id = "p1";
        request.project_name = "Shop";
        request.prompt = "Go";
        request.agent = AgentId::Codex;
        request.repositories = std::vector<StartRepository>{};

        std::atomic<bool> starts_done{false};
        std::atomic<std::size_t> refreshes{0};
        // Each turn moves the clock by 11 s, more than the 10 s a not-ready answer is kept, so the
        // starts keep meeting both a changing PATH and answers that have become due.
        std::jthread refresher([&] {
            while (!starts_done) {
                f.clock.advance(11s);
                refresh_path(*f.supervisor);
                ++refreshes;
                std::this_thread::yield();
            }
        });
        std::atomic<int> next{0};
        std::mutex answers_mutex;
        std::vector<std::string> unavailable;
        {
            // Leaving this block joins the starters, since a jthread joins when it is destroyed.
            // The refresher is told to stop after that, so refreshes go on for as long as there
            // are starts.
            std::vector<std::jthread> starters;
            for (int thread = 0; thread < 8; ++thread)
                starters.emplace_back([&] {
                    // The counter is shared: the eight threads make 50 starts between them, not 50
                    // each.
                    while (next++ < 50) {
                        auto const answer = start_session(*f.supervisor, request, std::nullopt);
                        // NotFound, for the empty list of repositories, is the expected end,
                        // because it is reached after the agent was found. A different error, or a
                        // session that starts, is collected as a failure.
                        if (answer || answer.error().code != ErrorCode::NotFound) {
                            std::lock_guard lock(answers_mutex);
                            unavailable.push_back(answer ? "started" : answer.error().message);
                        }
                    }
                });
        }
        // The refresher's loop looks at this flag and not at a stop token, so joining it before
        // the flag is set would wait forever.
        starts_done = true;
        refresher.join();
        // The text after the check is built only when the check fails, so `front` is not called on
        // an empty list.
        EXPECT_TRUE(unavailable.empty()) << unavailable.size() << " starts, the first: " << unavailable.front();
        EXPECT_GT(refreshes.load(), 0u);
        EXPECT_NE(environment_value(*f.supervisor->environment(), "PATH")->find(agents), std::string_view::npos);
    }
}

TEST(ProjectCheck, AChangedAnswerMakesANotReadyAgentDueAndIsPublishedOnce) {
    ReadinessFixture f;
    auto const list_file = f.data.path() / "mcp-list.json";
    write_script(f.bin / "codex", "/bin/cat '" + list_file.string() + "'\n");
    write_text(list_file, "[]\n");
    auto& supervisor = *f.supervisor;
    auto const entry = corvane_entry();
    f.clock.advance(1h);
    auto const shown_at = f.clock.now();
    {
        auto state = supervisor.lock();
        // Codex is shown as not ready, last checked at `shown_at`, while the stored corvane answer
        // says connected. The check below gives a different answer, because the script prints an
        // empty list.
        state->agent_table[AgentId::Codex] = {shown_at, new_agent_check(AgentId::Codex, "Codex", std::nullopt, NotReady::Missing{})};
        state->corvane_checks.insert_or_assign({AgentId::Codex, json::dump(entry)},
                                               StoredCorvaneCheck{CorvaneCheck::Connected{}, shown_at});
    }
    f.clock.advance(1s);
    // The stored answer is 1 s old and would still be fresh for an ordinary check. The project
    // check asks codex all the same, and so notices the change.
    check_project_corvane(supervisor, AgentId::Codex, f.bin / "codex", entry, false, f.clock.now());
    // The entry's time is moved back from 1 s ago to 10 s ago, the age at which a not-ready answer
    // is due, so the next status request checks the agent again without a further wait.
    EXPECT_EQ(supervisor.lock()->agent_table.at(AgentId::Codex).checked_at, f.clock.now() - 10s);
    EXPECT_EQ(f.runner_events(), 1u);

    // The same answer again: nothing moves, nothing is published.
    f.clock.advance(1s);
    // The stored answer is now the missing server, so the same result is no change. Had the entry
    // been moved again, its time would be 1 s later than this one.
    auto const before = supervisor.lock()->agent_table.at(AgentId::Codex).checked_at;
    check_project_corvane(supervisor, AgentId::Codex, f.bin / "codex", entry, false, f.clock.now());
    EXPECT_EQ(supervisor.lock()->agent_table.at(AgentId::Codex).checked_at, before);
    EXPECT_EQ(f.runner_events(), 0u);
}

// --- MCP entries ----------------------------------------------------------------------------------

WindowAccount account(std::string organisation = {}) {
    // An account without an organisation has the key `u1` in the table of entries, and one with
    // `o1` has `u1/o1`. An empty argument leaves the organisation unset.
    WindowAccount made{.id = "u1", .email = "ann@example.com"};
    if (!organisation.empty()) made.organisation = Organisation{organisation, "Org " + organisation};
    return made;
}

TEST(McpEntries, EntryNamesAreKeptPerAccount) {
    struct Case {
        char const* what;
        std::map<std::string, std::string> entries;
        WindowAccount account;
        std::optional<std::string> name;  // none: a new name, not one of the entries'
        std::optional<std::string> recorded_key;
    };
    // `recorded_key` is set where the lookup must add a key to the settings. Carrying over a bare
    // name adds `u1/o3` with that same name, unless another organisation already uses it. The map
    // is sorted, so `u1/o1` is the first key although it is written second.
    Case const cases[] = {
        {"exact key", {{"u1/o1", "corvane-one"}}, account("o1"), "corvane-one", std::nullopt},
        {"no organisation: the first key of the account", {{"u1/o2", "corvane-b"}, {"u1/o1", "corvane-a"}}, account(),
         "corvane-a", std::nullopt},
        {"the bare key carried over", {{"u1", "corvane-bare"}}, account("o3"), "corvane-bare", "u1/o3"},
        {"a bare name another organisation took is not carried over",
         {{"u1", "corvane-bare"}, {"u1/o2", "corvane-bare"}}, account("o3"), std::nullopt, "u1/o3"},
        {"a new account", {{"u2", "corvane-x"}}, account(), std::nullopt, "u1"},
    };
    for (auto const& c : cases) {
        ReadinessFixture f;
        auto& supervisor = *f.supervisor;
        supervisor.lock()->agents.corvane_entries = c.entries;
        std::string const name = corvane_entry_name(supervisor, AgentId::Codex, c.account);
        if (c.name) {
            EXPECT_EQ(name, *c.name) << c.what;
        } else {
            // The exact new name is left open here. What matters is that it differs from each name
            // in use, as two accounts with one name would share an entry.
            for (auto const& [key, taken] : c.entries) EXPECT_NE(name, taken) << c.what;
        }
        // The supervisor sends its settings to the store through this channel. A name that was
        // found as it stands causes no write, and a newly recorded key causes exactly one.
        auto const writes = testing_support::only<StoreWrite::Agents>(testing_support::drain(f.ends.second));
        if (c.recorded_key) {
            EXPECT_EQ(supervisor.lock()->agents.corvane_entries.at(*c.recorded_key), name) << c.what;
            ASSERT_EQ(writes.size(), 1u) << c.what;
        } else {
            EXPECT_TRUE(writes.empty()) << c.what;
        }
    }
}

// Numbering starts at 2: with `corvane` taken the next name is `corvane-2`, and with both taken it
// is `corvane-3`.
TEST(McpEntries, TheDefaultNameIsNumberedWhenTakenAndLoginsAreScopedToKeptNames) {
    struct Case {
        std::map<std::string, std::string> entries;
        std::string name;
    };
    Case const cases[] = {
        {{}, "corvane"},
        {{{"u1", "corvane"}}, "corvane-2"},
        {{{"u1", "corvane"}, {"u2", "corvane-2"}}, "corvane-3"},
    };
    for (auto const& c : cases) {
        ReadinessFixture f;
        auto& supervisor = *f.supervisor;
        supervisor.lock()->agents.corvane_entries = c.entries;
        // No account is passed, so the name is made up for this entry but not kept, which is why
        // the login key below has no scope.
        auto const [entry, configured] = corvane_server_entry(supervisor, AgentId::Codex, {}, std::nullopt);
        EXPECT_EQ(entry["name"], c.name);
        EXPECT_EQ(entry["url"], "https://corvane.test/mcp");
        EXPECT_FALSE(configured);
        EXPECT_FALSE(login_key_for_entry(supervisor, entry).scope) << "a name not kept for an account";
    }
    ReadinessFixture f;
    f.supervisor->lock()->agents.corvane_entries = {{"u1", "corvane-ann"}};
    // The entry given here has a name but no address, so the server part of the key comes from the
    // supervisor's own settings. It is the address without the `/mcp` path, and the kept name
    // becomes the scope, which separates the logins of two accounts.
    auto const kept = login_key_for_entry(*f.supervisor, {{"name", "corvane-ann"}});
    EXPECT_EQ(kept, (LoginKey{"https://corvane.test", "corvane-ann"}));
}

}  // namespace
}  // namespace corvane
