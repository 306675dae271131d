// The agent sign-in thread against the scripted fake agent standing in for Kiro, with the
// supervisor's manual clock driving its 30 s and 300 s limits.
#include "supervisor/readiness/sign_in.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "acp/agent_process.hpp"
#include "agents/kiro/kiro_extension.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor_test_support.hpp"
#include "../support/eventually.hpp"

namespace corvane {
namespace sign_in_outcome {
void PrintTo(OpenBrowser const& open, std::ostream* out) { *out << "OpenBrowser: " << open.address; }
void PrintTo(SignedIn const&, std::ostream* out) { *out << "SignedIn"; }
void PrintTo(Failed const& failed, std::ostream* out) { *out << "Failed: " << failed.message; }
}  // namespace sign_in_outcome
namespace {

using namespace std::chrono_literals;
using testing_support::SupervisorFixture;

constexpr auto hang_limit = 20s;  // every wait of these tests; a fault fails instead of hanging

std::string status_line(std::string const& server, std::string const& fields) {
    return R"({"notify": "_kiro/mcp/status", "params": {"servers": [{"name": ")" + server + "\", " + fields + "}]}}\n";
}
std::string const connected = status_line("corvane", R"("status": "connected")");
std::string const needs_auth = status_line("corvane", R"("status": "failed", "failedAuthorization": true)");

using testing_support::read_file;

struct SignInRun {
    SupervisorFixture fixture;
    std::filesystem::path log = fixture.data.path() / "received.log";
    std::shared_ptr<std::atomic<bool>> browser_opened = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RunnerLoginFlags> flags = std::make_shared<RunnerLoginFlags>();
    LoginKey key{"https://corvane.test", std::string("corvane")};
    std::optional<Receiver<SignInOutcome>> answer;
    std::shared_ptr<acp::AcpConnection> connection;
    std::optional<SignInSlot> slot;  // given to the thread when set
    std::jthread thread;

    // A thread still waiting sees its process end, and ends too.
    ~SignInRun() {
        if (connection) connection->kill();
    }

    void start(std::string const& script, bool again = false) {
        auto const script_path = fixture.data.path() / "script.jsonl";
        std::ofstream(script_path, std::ios::binary) << script;
        platform::SpawnRequest request;
        request.program = FAKE_AGENT_PATH;
        request.args = {script_path.string(), log.string()};
        request.environment = platform::current_environment();
        auto started = acp::AgentProcess::spawn(std::move(request));
        ASSERT_TRUE(started) << started.error().message();
        acp::ConnectionSetup setup;
        setup.streams = std::move(started->streams);
        setup.process = started->process;
        auto [inbox, messages] = channel<InboxMessage>();
        setup.deliver = inbox_delivery(std::move(inbox), 0);
        connection = acp::AcpConnection::start(std::move(setup)).value();

        auto [outcome, receiver] = channel<SignInOutcome>();
        answer.emplace(std::move(receiver));
        SignInJob job{.messages = std::move(messages),
                      .outcome = std::move(outcome),
                      .agent = AgentId::Kiro,
                      .extension = &kiro_extension(),
                      .server_name = "corvane",
                      .agent_session_id = "kiro-1",
                      .login_key = key,
                      .browser_opened = browser_opened,
                      .login_flags = flags,
                      .again = again,
                      .connection = connection,
                      .supervisor = fixture.supervisor.get(),
                      .times = {.limit = sign_in_limit, .step_limit = sign_in_step_limit, .pass = 20ms},
                      .slot = std::move(slot)};
        thread = std::jthread([job = std::move(job)](std::stop_token stop) mutable {
            job.stop = stop;
            run_sign_in(std::move(job));
        });
    }

    // Waits until the agent received a line holding `text`.
    bool received(std::string const& text) {
        return tests::eventually([&] { return read_file(log).find(text) != std::string::npos; }, hang_limit, 10ms);
    }

    std::optional<SignInOutcome> wait_for(std::chrono::milliseconds limit) {
        return answer->recv_until(std::chrono::steady_clock::now() + limit);
    }

    SignInOutcome outcome() {
        auto got = wait_for(hang_limit);
        if (!got) {
            ADD_FAILURE() << "no outcome";
            return sign_in_outcome::Failed{"(none)"};
        }
        return *got;
    }

    bool noted() {
        auto state = fixture.supervisor->lock();
        return state->no_login_notes.contains({AgentId::Kiro, login_store_key(key)});
    }
    bool stored() {
        auto state = fixture.supervisor->lock();
        return state->stored_logins.contains({AgentId::Kiro, login_store_key(key)});
    }
};

SignInOutcome const signed_in = sign_in_outcome::SignedIn{};
SignInOutcome const did_not = sign_in_outcome::Failed{"Kiro did not sign in to corvane."};

TEST(SignIn, ConnectedAtOnceIsSignedInWithoutARequest) {
    SignInRun run;
    // Reports about another server and other messages change nothing.
    run.start(status_line("other", R"("status": "failed", "failedAuthorization": true)") +
              R"({"notify": "session/update", "params": {}})" "\n" +
              status_line("corvane", R"("status": "connecting")") + connected);
    EXPECT_EQ(run.outcome(), signed_in);
    EXPECT_EQ(read_file(run.log).find("resetServer"), std::string::npos);
    EXPECT_FALSE(run.stored());
    EXPECT_FALSE(run.noted());
}

TEST(SignIn, ALoginNeededIsResetAndTheConnectionThatFollowsSignsIn) {
    for (bool const stored_something : {true, false}) {
        SCOPED_TRACE(stored_something);
        SignInRun run;
        run.browser_opened->store(true);
        run.flags->stored_since_open.store(stored_something);
        run.start(needs_auth + R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n" + connected);
        EXPECT_EQ(run.outcome(), signed_in);
        EXPECT_NE(read_file(run.log).find(
                      R"("method":"_kiro/mcp/resetServer","params":{"serverName":"corvane","sessionId":"kiro-1","startOAuth":true})"),
                  std::string::npos);
        EXPECT_TRUE(run.stored());
        EXPECT_EQ(run.noted(), !stored_something);
    }
}

TEST(SignIn, ConnectedWhileAnotherAccountIsSignedInStillAsks) {
    SignInRun run;
    run.browser_opened->store(true);
    run.flags->stored_since_open.store(true);
    run.start(connected + R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n" + connected, true);
    EXPECT_EQ(run.outcome(), signed_in);
    EXPECT_TRUE(run.stored());
}

TEST(SignIn, AnswersAndEndsThatFail) {
    struct Case {
        std::string name;
        std::string script;
        bool browser_opened;
        SignInOutcome outcome;
        bool noted;
    };
    std::vector<Case> const cases = {
        {"reset unknown",
         needs_auth + R"({"expect": "_kiro/mcp/resetServer", "error": {"code": -32601, "message": "Method not found"}})" "\n",
         true, did_not, true},
        {"reset refused",
         needs_auth + R"({"expect": "_kiro/mcp/resetServer", "error": {"code": -32603, "message": "broken"}})" "\n",
         true, did_not, false},
        {"server failed", status_line("corvane", R"("status": "failed")"), false,
         sign_in_outcome::Failed{"Kiro could not reach corvane."}, false},
        {"needs auth after the request",
         needs_auth + R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n" + needs_auth, true, did_not, false},
        {"ended before the browser", R"({"exit": 0})" "\n", false,
         sign_in_outcome::Failed{"Kiro could not reach corvane."}, false},
        {"ended after the browser", R"({"exit": 0})" "\n", true, did_not, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SignInRun run;
        run.browser_opened->store(c.browser_opened);
        run.start(c.script);
        EXPECT_EQ(run.outcome(), c.outcome);
        EXPECT_EQ(run.noted(), c.noted);
        EXPECT_FALSE(run.stored());
    }
}

TEST(SignIn, TheLimitsEndASignInThatStalls) {
    {
        // No report of the server within 30 s.
        SignInRun run;
        run.start(R"({"hang": true})" "\n");
        // The thread notes its start when it runs: move the clock on until it has seen 30 s pass.
        std::optional<SignInOutcome> got;
        auto const deadline = std::chrono::steady_clock::now() + hang_limit;
        while (!got && std::chrono::steady_clock::now() < deadline) {
            run.fixture.clock.advance(31s);
            got = run.wait_for(50ms);
        }
        EXPECT_EQ(got, did_not);
        EXPECT_FALSE(run.noted());
    }
    {
        // Reset asked, but no browser opened within 30 s of it.
        SignInRun run;
        run.start(needs_auth + R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n");
        ASSERT_TRUE(run.received("resetServer"));
        run.fixture.clock.advance(31s);
        EXPECT_EQ(run.outcome(), did_not);
        EXPECT_TRUE(run.noted());
    }
    {
        // The browser opened but nothing connected within 300 s; a malformed login request the
        // agent sent meanwhile is the reason noted.
        SignInRun run;
        run.browser_opened->store(true);
        run.flags->odd_request.store(true);
        run.start(needs_auth + R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n");
        ASSERT_TRUE(run.received("resetServer"));
        run.fixture.clock.advance(200s);
        std::this_thread::sleep_for(100ms);  // several passes at 200 s: still signing in
        EXPECT_FALSE(run.answer->try_recv());
        run.fixture.clock.advance(101s);
        EXPECT_EQ(run.outcome(), did_not);
        EXPECT_TRUE(run.noted());
    }
}

// Quitting asks the thread to stop: a sign-in still waiting for the browser ends at once, failed,
// instead of waiting out its limit.
TEST(SignIn, AStopEndsAWaitingSignInAtOnceAsFailed) {
    SignInRun run;
    run.browser_opened->store(true);
    run.start(needs_auth + R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n");
    ASSERT_TRUE(run.received("resetServer"));
    run.thread.request_stop();
    EXPECT_EQ(run.outcome(), did_not);
    EXPECT_FALSE(run.stored());
}

// The thread's outcome comes first; only then is the agent's place free and the windows told.
TEST(SignIn, TheSlotIsDroppedAfterTheOutcome) {
    SignInRun run;
    auto slot = SignInSlot::claim(*run.fixture.supervisor, AgentId::Kiro);
    ASSERT_TRUE(slot.has_value());
    run.slot.emplace(std::move(*slot));
    run.start(connected);
    EXPECT_EQ(run.outcome(), signed_in);
    run.thread.join();
    EXPECT_FALSE(run.fixture.supervisor->lock()->corvane_sign_ins.contains(AgentId::Kiro));
    std::size_t runner_events = 0;
    for (auto const& event : run.fixture.host.take_events())
        if (std::holds_alternative<SessionEvent::Runner>(event)) ++runner_events;
    EXPECT_EQ(runner_events, 1u);
}

TEST(SignInSlot, OnePerAgentReleasedOnceWithItsReadinessRefreshed) {
    SupervisorFixture f;
    auto& supervisor = *f.supervisor;
    AgentStatus ready;
    ready.id = AgentId::Codex;
    ready.ready = true;
    AgentStatus signed_out;
    signed_out.id = AgentId::Kiro;
    signed_out.reason = NotReady::CorvaneSignedOut{"corvane"};
    auto const checked_at = f.clock.now();
    {
        auto state = supervisor.lock();
        state->agent_table[AgentId::Codex] = AgentTableEntry{checked_at, ready};
        state->agent_table[AgentId::Kiro] = AgentTableEntry{checked_at, signed_out};
        state->corvane_checks[{AgentId::Kiro, "a"}] = StoredCorvaneCheck{CorvaneCheck::Connected{}, checked_at};
        state->corvane_checks[{AgentId::Kiro, "b"}] = StoredCorvaneCheck{CorvaneCheck::Connected{}, checked_at};
        state->corvane_checks[{AgentId::Codex, "a"}] = StoredCorvaneCheck{CorvaneCheck::Connected{}, checked_at};
        state->agent_generations[AgentId::Kiro] = 4;
    }
    auto const runner_events = [&] {
        std::size_t count = 0;
        for (auto const& event : f.host.take_events())
            if (std::holds_alternative<SessionEvent::Runner>(event)) ++count;
        return count;
    };

    auto kiro = SignInSlot::claim(supervisor, AgentId::Kiro);
    ASSERT_TRUE(kiro.has_value());
    auto again = SignInSlot::claim(supervisor, AgentId::Kiro);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::NotPending);
    EXPECT_EQ(again.error().message, sign_in_already_open);
    {
        auto codex = SignInSlot::claim(supervisor, AgentId::Codex);
        ASSERT_TRUE(codex.has_value()) << "another agent has a place of its own";
        SignInSlot moved = std::move(*codex);
        codex->release();  // the moved-from slot holds nothing
        EXPECT_TRUE(supervisor.lock()->corvane_sign_ins.contains(AgentId::Codex));
    }
    EXPECT_EQ(runner_events(), 1u);
    {
        auto state = supervisor.lock();
        EXPECT_FALSE(state->agent_table.contains(AgentId::Codex)) << "a ready status is checked from scratch";
        EXPECT_EQ(state->corvane_checks.size(), 2u);
        EXPECT_EQ(state->agent_generations[AgentId::Codex], 1u);
    }

    kiro->release();
    kiro->release();
    EXPECT_EQ(runner_events(), 1u);
    auto state = supervisor.lock();
    EXPECT_FALSE(state->corvane_sign_ins.contains(AgentId::Kiro));
    EXPECT_EQ(state->agent_table.at(AgentId::Kiro).checked_at, checked_at - std::chrono::seconds(10));
    EXPECT_EQ(state->agent_table.at(AgentId::Kiro).status.reason, signed_out.reason) << "the last reason is still shown";
    EXPECT_EQ(state->agent_generations[AgentId::Kiro], 5u);
    EXPECT_TRUE(state->corvane_checks.empty());
}

TEST(SignIn, FailureTexts) {
    EXPECT_EQ(sign_in_failure_text(AgentId::Kiro, true), "Kiro did not sign in to corvane.");
    EXPECT_EQ(sign_in_failure_text(AgentId::Kiro, false), "Kiro could not reach corvane.");
}

}  // namespace
}  // namespace corvane
