// The small decisions of bringing an agent's process up and letting it go, on bare slots.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../acp/acp_test_support.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

using Json = acp::Json;
namespace fs = std::filesystem;

// A matching prefix is not enough: after leading white space, the command must be followed by the
// end of the text or more white space. So "/remote-controls" and "/remote-control-on" are refused,
// and so is the command after another word. White space goes beyond ASCII: U+3000 ends the
// command, and a leading U+00A0 or U+FEFF is skipped.
TEST(BringUp, TheRemoteControlCommandStandsAloneOrBeforeWhiteSpace) {
    struct Case {
        std::string text;
        bool expected;
    };
    Case const cases[] = {
        {"/remote-control", true},
        {"  /remote-control \t", true},
        {"/remote-control on", true},
        {"/remote-control\u3000please", true},
        {"\u00a0\ufeff/remote-control\n", true},
        {"/remote-controls", false},
        {"/remote-control-on", false},
        {"please /remote-control", false},
        {"/remote", false},
        {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_remote_control_command(c.text), c.expected) << c.text;
}

// The two functions answer a bad name differently: the instructions path is absent, while the
// repository folder falls back to the base folder.
TEST(BringUp, InstructionsPathsAndTheSingleRepositoryFolderTakeOnlyPlainNames) {
    fs::path const data = "/data";
    EXPECT_EQ(instructions_file_path(data, "s-1_A"), std::optional<fs::path>(data / "instructions" / "s-1_A"));
    EXPECT_TRUE(instructions_file_path(data, std::string(128, 'a')));
    // One id for each way to fail: empty, one character past the limit of 128, a dot, a path that
    // would climb out of the folder, and a space.
    for (std::string const& bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("../x"),
                                  std::string("a b")})
        EXPECT_FALSE(instructions_file_path(data, bad)) << bad;

    fs::path const base = "/base";
    struct Case {
        std::vector<std::string> names;
        fs::path expected;
    };
    // This rule is looser inside the name, where dots and spaces may stand, but a leading dot, a
    // slash, an empty name or 129 characters gives the base folder. So does any count other than
    // one, which is why no names and two good names end up the same.
    Case const cases[] = {
        {{"my repo-1.x_y"}, base / "my repo-1.x_y"},
        {{std::string(128, 'r')}, base / std::string(128, 'r')},
        {{}, base},
        {{"a", "b"}, base},
        {{".hidden"}, base},
        {{"a/b"}, base},
        {{""}, base},
        {{std::string(129, 'r')}, base},
    };
    for (auto const& c : cases) EXPECT_EQ(single_repository_folder(base, c.names), c.expected);
    EXPECT_EQ(init_rest_duration(), std::chrono::seconds(600));
}

// Both conditions must hold. Opencode gets no option even when the answer says supported, and
// Claude Code gets none unless _meta.steering.supported is the boolean true.
TEST(BringUp, SteeringNeedsTheAdaptersOptionAndTheAgentsWord) {
    Json const supported{{"_meta", {{"steering", {{"supported", true}}}}}};
    EXPECT_EQ(steering_option_name(AgentId::ClaudeCode, supported), std::optional<std::string>("promptRequired"));
    EXPECT_EQ(steering_option_name(AgentId::Codex, supported), std::optional<std::string>("promptRequired"));
    EXPECT_FALSE(steering_option_name(AgentId::Opencode, supported));
    // Answers of the wrong shape count as no: the string "true", a number in place of the steering
    // object, an empty object and a null value. None of them may throw, since the answer comes
    // from another process.
    for (Json const& answer : {Json{{"_meta", {{"steering", {{"supported", "true"}}}}}},
                               Json{{"_meta", {{"steering", {{"supported", false}}}}}},
                               Json{{"_meta", {{"steering", 1}}}},
                               Json::object(), Json()})
        EXPECT_FALSE(steering_option_name(AgentId::ClaudeCode, answer)) << answer.dump();
}

// Codex passes with 0.162.0 and fails with 0.100.0, so the lowest accepted version lies between
// them. A missing or unparsable version counts as too old, and for Claude Code even a high number
// does not help.
TEST(BringUp, AnInstantInterruptNeedsAKnownVersionTheAdapterAccepts) {
    testing_support::TempFolder home;  // no Codex configuration in it
    // HOME points into the empty folder, so the result does not depend on the configuration of
    // whoever runs the tests.
    Environment const environment{{"HOME", home.path().string()}};
    struct Case {
        AgentId agent;
        std::optional<std::string> version;
        bool expected;
    };
    Case const cases[] = {
        {AgentId::Codex, "0.162.0", true},
        {AgentId::Codex, "0.100.0", false},
        {AgentId::Codex, "not a version", false},
        {AgentId::Codex, std::nullopt, false},
        {AgentId::ClaudeCode, "9.9.9", false},
    };
    for (auto const& c : cases) {
        SupervisorState state;
        state.agent_table[c.agent].status.version = c.version;
        EXPECT_EQ(agent_version_supports(state, c.agent, environment), c.expected) << c.version.value_or("none");
    }
    // Here the agent has no table entry at all, which must read as an unknown version.
    EXPECT_FALSE(agent_version_supports(SupervisorState{}, AgentId::Codex, environment));
}

TEST(BringUp, ANotReadyAgentIsRunnerUnavailableWithItsStatus) {
    AgentStatus status;
    status.id = AgentId::Codex;
    status.name = "Codex";
    status.reason = NotReady::SignedOut{};
    auto const error = not_ready_error(status);
    EXPECT_EQ(error.code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(error.message, "Codex cannot run sessions here: signed-out.");
    // The whole status travels in the error beside the text, so a caller can read the reason
    // without parsing the message.
    EXPECT_EQ(error.not_ready, std::optional<AgentStatus>(status));
    status.reason.reset();
    EXPECT_EQ(not_ready_error(status).message, "Codex cannot run sessions here: .");
}

// --- Letting an idle process go -------------------------------------------------------------------

class LetGo : public ::testing::Test {
protected:
    // The connection talks to a socket peer held by the test, so no agent process is started.
    // value() throws if the start fails, which stops a test before it can use a null connection.
    LetGo() {
        acp::ConnectionSetup setup;
        setup.streams = peer.streams();
        connection = acp::AcpConnection::start(std::move(setup)).value();
    }
    // Members are destroyed in reverse order of declaration, which would drop the connection
    // first. The body closes the peer before that, so the connection is released with its other
    // end already closed.
    ~LetGo() override {
        peer.close();
        connection.reset();
    }
    // The slot's process has generation 3. A restart armed for 3 therefore means this process, and
    // one armed for 2 means a process that is already gone.
    SessionSlot fresh_slot() {
        SessionSlot slot;
        slot.live.session.id = "s1";
        slot.live.session.agent = AgentId::Codex;
        // The fixture keeps its own reference, so a test can still compare against the connection
        // after the slot has given it up.
        slot.runner = connection;
        slot.runner_generation = 3;
        slot.generation_counter = 3;
        return slot;
    }

    acp::testing::SocketPeer peer;
    std::shared_ptr<acp::AcpConnection> connection;
};

// The background flag decides how the subagent counts: true makes it work that goes on beside the
// turn, which an armed restart must have confirmed under the key "teammate " plus its id.
Subagent teammate(std::string id, bool background) {
    Subagent subagent;
    subagent.id = std::move(id);
    subagent.background = background;
    subagent.state = SubagentState::Running;
    return subagent;
}

// Two things can let a process go: a restart armed for its generation, or a Chrome setting that
// differs from the one it runs with. The restart goes ahead despite an open ask, and the Chrome
// change waits for it.
TEST_F(LetGo, TakesTheProcessOnlyWhenItMayGoNow) {
    auto const armed = [](SessionSlot& slot) { slot.restart_pending_for = 3; };
    // chrome_running is left alone, so the session's wish and the running process differ. The last
    // case sets it too, and the reason to let go disappears.
    auto const chrome_on = [](SessionSlot& slot) { slot.live.session.chrome = Chrome{.on = true}; };
    struct Case {
        std::string name;
        std::function<void(SessionSlot&)> prepare;
        bool taken;
        // Holds the agent to start again, or nothing when the process is just released. A Chrome
        // change fills it only while remote control is on.
        std::optional<AgentId> restart_agent;
        bool requests_were_open = false;
    };
    Case const cases[] = {
        {"restart armed, quiet", armed, true, AgentId::Codex},
        {"restart armed, an ask open",
         [&](SessionSlot& s) { armed(s); s.ask_ids["r-1"] = Json(4); }, true, AgentId::Codex, true},
        {"restart armed, the turn answered",
         [&](SessionSlot& s) { armed(s); s.live.turns_in_flight = 1; s.live.turn_answered = true; }, true,
         AgentId::Codex},
        {"restart armed, the turn running", [&](SessionSlot& s) { armed(s); s.live.turns_in_flight = 1; }, false, {}},
        {"restart armed for an older process", [](SessionSlot& s) { s.restart_pending_for = 2; }, false, {}},
        {"restart armed, standing down",
         [&](SessionSlot& s) { armed(s); s.live.session.standing_down = true; }, false, {}},
        {"restart armed, known work goes on",
         [&](SessionSlot& s) {
             // The teammate is still running, but its key is among the confirmed work, so it does
             // not hold the restart back.
             armed(s);
             s.live.session.subagents = {teammate("t1", true)};
             s.restart_confirmed = {"teammate t1"};
         },
         true, AgentId::Codex},
        {"restart armed, a message queued",
         [&](SessionSlot& s) { armed(s); s.queued_messages = {QueuedMessage{"p-1", "hi", {}}}; }, false, {}},
        {"restart armed, rewinding", [&](SessionSlot& s) { armed(s); s.rewinding = true; }, false, {}},
        {"restart armed, archived", [&](SessionSlot& s) { armed(s); s.archived = true; }, false, {}},
        {"restart armed, starting", [&](SessionSlot& s) { armed(s); s.starting = true; }, false, {}},
        {"restart armed, no process", [&](SessionSlot& s) { armed(s); s.runner.reset(); }, false, {}},
        {"chrome changed, remote control off", chrome_on, true, std::nullopt},
        {"chrome changed, remote control on",
         [&](SessionSlot& s) { chrome_on(s); s.live.session.remote = RemoteControl::On{"https://r/"}; }, true,
         AgentId::Codex},
        {"chrome changed, an ask pending",
         [&](SessionSlot& s) { chrome_on(s); s.live.session.pending = {PendingRequest::Question{}}; }, false, {}},
        {"chrome changed, a subagent running",
         [&](SessionSlot& s) { chrome_on(s); s.live.session.subagents = {teammate("t1", false)}; }, false, {}},
        {"chrome changed, the turn running", [&](SessionSlot& s) { chrome_on(s); s.live.turns_in_flight = 1; }, false,
         {}},
        {"chrome as the process runs",
         [&](SessionSlot& s) { chrome_on(s); s.chrome_running = true; }, false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSlot slot = fresh_slot();
        c.prepare(slot);
        // One case starts without a process, so a refusal is checked against the prepared slot: it
        // must neither take a runner away nor make one appear.
        bool const had_runner = slot.runner != nullptr;
        auto const let_go = let_go_if_idle(slot);
        ASSERT_EQ(let_go.has_value(), c.taken);
        if (!let_go) {
            EXPECT_EQ(slot.runner != nullptr, had_runner);
            continue;
        }
        EXPECT_EQ(let_go->taken.connection, connection);
        EXPECT_EQ(let_go->restart_agent, c.restart_agent);
        EXPECT_EQ(let_go->requests_were_open, c.requests_were_open);
        EXPECT_EQ(slot.runner, nullptr);
        // The number has to move on from 3, or marks stamped for the old process, such as
        // restart_pending_for, would also match the next one.
        EXPECT_NE(slot.runner_generation, 3u);
        // The answered-turn case goes in with one turn in flight, so this shows that the count is
        // reset along with the process.
        EXPECT_EQ(slot.live.turns_in_flight, 0u);
    }
}

// Only t1 was confirmed. t3, the workflow and the held check-in are new background work, so the
// restart is called off; t2 belongs to the turn and is no reason to cancel.
TEST_F(LetGo, NewWorkBesideTheTurnCancelsTheArmedRestart) {
    SessionSlot slot = fresh_slot();
    slot.restart_pending_for = 3;
    slot.restart_confirmed = {"teammate t1"};
    Session& session = slot.live.session;
    session.subagents = {teammate("t1", true), teammate("t2", false), teammate("t3", true)};
    session.subagents[2].name = "reviewer";
    Workflow workflow;
    workflow.id = "w1";
    workflow.name = "release";
    session.workflows = {workflow};
    session.checkins = {HeldCheckIn{.id = "k1", .due = "2026-01-01T10:00:00.000Z"}};

    // An empty result is not free of effects here: the same call clears the mark and the confirmed
    // list and adds a transcript entry, while the process stays in its slot.
    EXPECT_FALSE(let_go_if_idle(slot));
    EXPECT_EQ(slot.runner, connection);
    EXPECT_FALSE(slot.restart_pending_for);
    EXPECT_TRUE(slot.restart_confirmed.empty());
    // Fatal on purpose, because back() on an empty list is undefined.
    ASSERT_FALSE(slot.live.entries.empty());
    auto const* cancelled = std::get_if<entry::RestartCancelled>(&slot.live.entries.back());
    ASSERT_NE(cancelled, nullptr);
    // Teammates come first, then workflows, then check-ins. t3 appears under its name, "reviewer",
    // and t1 and t2 are absent.
    EXPECT_EQ(cancelled->work, (std::vector<BesideWork>{BesideWork::Teammate{"reviewer", std::nullopt},
                                                         BesideWork::Workflow{"release"},
                                                         BesideWork::Checkin{"2026-01-01T10:00:00.000Z"}}));
    // Once cancelled, there is nothing left to cancel.
    EXPECT_FALSE(cancel_restart_for_beside_work(slot));
}

TEST(BringUp, TheAgentCheckMarkIsCleared) {
    testing_support::SupervisorFixture fixture;
    {
        // The block gives the lock back before the call below, which receives the supervisor and
        // has to reach the state through it.
        auto state = fixture.supervisor->lock();
        state->checks_running = {AgentId::Codex, AgentId::Kiro};
    }
    clear_agent_check_mark(*fixture.supervisor, AgentId::Codex);
    auto state = fixture.supervisor->lock();
    // Only the named agent's mark goes; a check of another agent that is still running keeps its
    // own.
    EXPECT_EQ(state->checks_running, (std::set<AgentId>{AgentId::Kiro}));
}

}  // namespace
}  // namespace corvane
