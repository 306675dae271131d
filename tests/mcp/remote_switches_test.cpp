// The remote-control and Chrome switches over a session whose agent is the scripted fake agent
// (it logs what it receives and answers no remote-control request, so the state stays where the
// switch put it), and the Chrome list. The switches run against a Claude Code whose adapter program
// serves remote control; the shipped one does not, and its refusal is tested too.
#include "mcp/remote_switches.hpp"

#include <gtest/gtest.h>

#include "agents/remote_claude_code.hpp"
#include "running_session_support.hpp"
#include "start_support.hpp"
#include "supervisor/runner/remote_control.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using dispatch_support::eventually;
using dispatch_support::RunningSession;
using testing_support::SupervisorFixture;
using Json = acp::Json;

// A live session s1 on the scripted agent, with helpers that read a switch's outcome from the
// slot, the agent's log, the store's write queue and the host's events. Members are built in
// declaration order and destroyed in reverse: `remote` is in place before the supervisor exists,
// and the session, which is built on `f`, goes before it.
struct SwitchFixture {
    testing_support::RemoteClaudeCodeInPlace remote;
    SupervisorFixture f;
    RunningSession session{f, "s1", R"({"hang": true})" "\n", AgentId::ClaudeCode};

    // Writes the state straight into the slot under the lock, past the switch itself, so a row can
    // begin from a state the silent agent would never bring about. The parameter hides the member
    // of the same name, so the move takes the argument.
    void set_state(std::optional<RemoteControl> remote) {
        auto state = f.supervisor->lock();
        find_slot(*state, "s1")->live.session.remote = std::move(remote);
    }
    // An unset state reads as Off here. A test that must tell "never touched" from Off has to
    // compare the slot's own optional, as the refusal tests below do.
    [[nodiscard]] RemoteControl state() {
        auto state = f.supervisor->lock();
        return find_slot(*state, "s1")->live.session.remote.value_or(RemoteControl::Off{});
    }
    // Read from the slot and not from the agent's log, so the number is known as soon as the
    // switch returns, with no wait for the other process.
    [[nodiscard]] std::uint64_t requests_sent() {
        auto state = f.supervisor->lock();
        return find_slot(*state, "s1")->remote_request;
    }
    // The `enabled` of every remote-control request the agent received so far.
    [[nodiscard]] std::vector<bool> received() {
        // Reads the whole log again on each call, so it can be polled. The parse throws nothing: a
        // half-written last line gives a discarded value, which is no object and is skipped. The
        // object check must come first, since `value` throws on other kinds. A request without
        // `enabled` counts as false.
        std::vector<bool> enabled;
        std::istringstream lines(dispatch_support::read_file(session.received));
        for (std::string line; std::getline(lines, line);) {
            auto value = Json::parse(line, nullptr, false);
            if (value.is_object() && value.value("method", "") == remote_control_method)
                enabled.push_back(value["params"].value("enabled", false));
        }
        return enabled;
    }
    // Draining takes the writes out of the queue, so a call reports what was queued since the last
    // one. Writes of other kinds are drained with them and dropped.
    [[nodiscard]] std::vector<StoreWrite::Agents> agents_writes() {
        return testing_support::only<StoreWrite::Agents>(testing_support::drain(f.writes));
    }
    // Takes the host's events as well as counting them, so a second call counts only later ones.
    // The other kinds of event are lost to the caller.
    [[nodiscard]] std::size_t runner_events() {
        std::size_t count = 0;
        for (auto const& event : f.host.take_events())
            if (std::holds_alternative<SessionEvent::Runner>(event)) ++count;
        return count;
    }
};

// One row for each starting state and direction that matters. A switch to where the session
// already is or is heading sends nothing; the others move the state at once and send one request,
// except that Off and Refused are switched off without asking the agent.
TEST(SetRemote, EveryStateAndSwitch) {
    RemoteControl const on_state = RemoteControl::On{"https://remote.test/s/1"};
    // `request` has two layers: unset means that no request may go out, while a set value is the
    // `enabled` it must carry. `default_off` is true in just the rows that end in Off; there the
    // switch also stores the agent's default as off and tells the host.
    struct Case {
        bool on;
        std::optional<RemoteControl> before;
        RemoteControl after;
        std::optional<bool> request;  // the request sent, and its `enabled`
        bool default_off;
    };
    // Turning on forgets an old address or refusal: TurningOff with its address becomes a bare
    // TurningOn. Turning off keeps the address while the agent has yet to confirm, so On becomes
    // TurningOff with the same one. From TurningOn or Stopped there is no address to keep: the
    // state is Off at once, yet the agent is still sent false.
    std::vector<Case> const cases = {
        {true, RemoteControl::TurningOn{}, RemoteControl::TurningOn{}, std::nullopt, false},
        {true, on_state, on_state, std::nullopt, false},
        {true, std::nullopt, RemoteControl::TurningOn{}, true, false},
        {true, RemoteControl::TurningOff{"https://remote.test/s/1"}, RemoteControl::TurningOn{}, true, false},
        {true, RemoteControl::Refused{.policy = true, .words = "no"}, RemoteControl::TurningOn{}, true, false},
        {true, RemoteControl::Stopped{}, RemoteControl::TurningOn{}, true, false},
        {false, RemoteControl::Off{}, RemoteControl::Off{}, std::nullopt, true},
        {false, RemoteControl::Refused{}, RemoteControl::Off{}, std::nullopt, true},
        {false, RemoteControl::TurningOn{}, RemoteControl::Off{}, false, true},
        {false, RemoteControl::Stopped{}, RemoteControl::Off{}, false, true},
        {false, on_state, RemoteControl::TurningOff{"https://remote.test/s/1"}, false, false},
        {false, RemoteControl::TurningOff{"https://remote.test/s/1"},
         RemoteControl::TurningOff{"https://remote.test/s/1"}, std::nullopt, false},
    };
    for (std::size_t at = 0; at < cases.size(); ++at) {
        auto const& c = cases[at];
        SCOPED_TRACE(at);
        // A new fixture for each row keeps the slot's request number at 0 and the log free of
        // earlier rows, which the exact comparisons below need.
        SwitchFixture s;
        // Order matters here: the state is forced first, then whatever the set-up queued is thrown
        // away, so that the writes and events counted later come from the switch alone.
        s.set_state(c.before);
        (void)s.agents_writes();
        (void)s.runner_events();
        ASSERT_TRUE(set_remote(*s.f.supervisor, "s1", c.on).has_value());
        EXPECT_EQ(s.state(), c.after);
        EXPECT_EQ(s.requests_sent(), c.request ? 1u : 0u);
        // The request travels to another process, so its arrival is awaited before the log is
        // compared. Comparing the whole list also shows that no second request had arrived by
        // then. Rows without a request rely on the slot's number alone.
        if (c.request) {
            EXPECT_TRUE(eventually([&] { return !s.received().empty(); }));
            EXPECT_EQ(s.received(), std::vector<bool>{*c.request});
        }
        // Drained once and kept, because a second call would find the queue empty.
        auto const writes = s.agents_writes();
        EXPECT_EQ(writes.size(), c.default_off ? 1u : 0u);
        if (!writes.empty()) {
            EXPECT_EQ(writes.front().record.remote_control, false);
        }
        EXPECT_EQ(s.runner_events(), c.default_off ? 1u : 0u);
        // Switching on also notes that a person asked. Rows that switch off are left out, as this
        // test claims nothing about the asker there.
        if (c.request && c.on) {
            auto state = s.f.supervisor->lock();
            EXPECT_EQ(find_slot(*state, "s1")->remote_asker, RemoteAsker::Person);
        }
    }
}

// Three grounds for refusal in turn: the agent's program is not found, the agent has no remote
// control, and the session is archived. `remote` stays in scope throughout, so Claude Code itself
// can serve remote control and is not refused for lacking it.
TEST(SetRemote, RefusalsChangeNothing) {
    testing_support::RemoteClaudeCodeInPlace const remote;
    SupervisorFixture f;  // no agent programs on its PATH
    auto record = testing_support::session_record("let-go", "p1", "2026-12-17T09:00:00.000Z");
    f.add(record);
    auto const missing = set_remote(*f.supervisor, "let-go", true);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::RunnerUnavailable);
    {
        // The lock lives only in this block, so the supervisor calls that follow run without it.
        // The raw optional is compared, as a failed start must leave the state unset, not Off, and
        // no start pending.
        auto state = f.supervisor->lock();
        SessionSlot const* slot = find_slot(*state, "let-go");
        EXPECT_EQ(slot->live.session.remote, std::nullopt);
        EXPECT_FALSE(slot->starting);
    }
    auto codex = testing_support::session_record("codex", "p1", "2026-12-17T09:00:00.000Z");
    codex.agent = AgentId::Codex;
    f.add(codex);
    auto const refused = set_remote(*f.supervisor, "codex", true);
    ASSERT_FALSE(refused.has_value());
    // No agent program is on the PATH for Codex either, yet the code is NotImplemented and not
    // RunnerUnavailable: what the agent can do is decided before its program matters.
    EXPECT_EQ(refused.error().code, ErrorCode::NotImplemented);
    EXPECT_EQ(refused.error().message, "Codex has no Remote Control.");

    (void)testing_support::drain(f.writes);
    // The queue was emptied just before, so the check for no Agents write covers this refused
    // default alone.
    auto const by_default = set_remote_default(*f.supervisor, AgentId::Codex, true);
    ASSERT_FALSE(by_default.has_value());
    EXPECT_EQ(by_default.error().message, "Codex has no Remote Control.");
    EXPECT_TRUE(testing_support::only<StoreWrite::Agents>(testing_support::drain(f.writes)).empty());

    // The default belongs to the agent and not to a session, so it is stored even though no Claude
    // Code program can be started here: one write, holding true.
    ASSERT_TRUE(set_remote_default(*f.supervisor, AgentId::ClaudeCode, true).has_value());
    auto const writes = testing_support::only<StoreWrite::Agents>(testing_support::drain(f.writes));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes.front().record.remote_control, true);

    // The guard is a temporary and releases the lock at the end of this statement, before the
    // switch runs. An archived session gets the answer for an id that is not there, even when
    // switching off.
    f.supervisor->lock()->sessions.at("let-go").archived = true;
    auto const archived = set_remote(*f.supervisor, "let-go", false);
    ASSERT_FALSE(archived.has_value());
    EXPECT_EQ(archived.error().message, "No session let-go on this PC");
}

// No RemoteClaudeCodeInPlace is made here, which is the whole difference from the other tests: the
// default that was stored there is refused here.
TEST(SetRemote, TheShippedClaudeCodeHasNoRemoteControlAndNothingChanges) {
    SupervisorFixture f;
    auto record = testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z");
    f.add(record);
    (void)testing_support::drain(f.writes);
    // Off is refused as well, although the state is unset and nothing would have to be done. The
    // agent's lack of the feature outranks the shortcut for a switch that is already off.
    for (bool const on : {true, false}) {
        auto const refused = set_remote(*f.supervisor, "s1", on);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(refused.error().message, "Claude Code has no Remote Control.");
        auto const by_default = set_remote_default(*f.supervisor, AgentId::ClaudeCode, on);
        ASSERT_FALSE(by_default.has_value());
        EXPECT_EQ(by_default.error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(by_default.error().message, "Claude Code has no Remote Control.");
    }
    auto state = f.supervisor->lock();
    SessionSlot const* slot = find_slot(*state, "s1");
    EXPECT_EQ(slot->live.session.remote, std::nullopt);
    EXPECT_FALSE(slot->starting);
    // The last checks take in the agent's default as well as the session, and the drained queue
    // must hold no write of any kind, not just none for agents.
    EXPECT_EQ(state->agents.remote_control, std::nullopt);
    EXPECT_TRUE(testing_support::drain(f.writes).empty());
}

TEST(SetRemote, SwitchingOnASessionWithoutAProcessStartsItAndAsksOnceItIsUp) {
    testing_support::RemoteClaudeCodeInPlace const remote;
    testing_support::StartFixture f;
    // The script answers `initialize` and `session/load`, then expects the remote-control request,
    // then hangs. The request therefore has its place after the load, and the process stays up
    // without answering it.
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/load", "result": {}})" + "\n" +
                             R"({"expect": "_corvane/remoteControl"})" + "\n" + R"({"hang": true})" + "\n",
                         f.log);
    f.add_opened_session("s1", "2026-12-17T09:00:00.000Z");
    ASSERT_TRUE(set_remote(*f.supervisor, "s1", true).has_value());
    // Checked without waiting: the slot already shows TurningOn and the person as asker when the
    // switch returns, whether or not the process is up yet.
    EXPECT_TRUE(f.with_slot("s1", [](SessionSlot& slot) {
        return slot.remote_asker == RemoteAsker::Person &&
               slot.live.session.remote == std::optional<RemoteControl>(RemoteControl::TurningOn{});
    }));
    EXPECT_TRUE(eventually([&] {
        auto const request = dispatch_support::received_request(f.log, remote_control_method);
        return request && (*request)["params"].value("enabled", false);
    })) << dispatch_support::read_file(f.log);
    // A single `initialize` in the log shows that the switch and the request it held back shared
    // one process start.
    EXPECT_EQ(testing_support::count_lines(f.log, "\"initialize\""), 1u);
}

// TurningOff still has an address and so still opens; TurningOn and an unset state have none. With
// an address, only https passes: the file and plain http rows are refused with their own message.
TEST(OpenRemote, OnlyAnAddressThatIsOnAndSecure) {
    struct Case {
        std::optional<RemoteControl> state;
        std::optional<std::string> opened;  // else the error's message
        std::string message;
    };
    std::vector<Case> const cases = {
        {RemoteControl::On{"https://remote.test/s/1"}, "https://remote.test/s/1", ""},
        {RemoteControl::TurningOff{"https://remote.test/s/2"}, "https://remote.test/s/2", ""},
        {RemoteControl::TurningOn{}, std::nullopt, "Remote Control is not on for this session."},
        {std::nullopt, std::nullopt, "Remote Control is not on for this session."},
        {RemoteControl::On{"file:///etc/passwd"}, std::nullopt, "That remote control has no web address."},
        {RemoteControl::On{"http://remote.test/s/1"}, std::nullopt, "That remote control has no web address."},
    };
    for (auto const& c : cases) {
        SupervisorFixture f;
        f.add(testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z"));
        f.supervisor->lock()->sessions.at("s1").live.session.remote = c.state;
        auto const answer = open_remote(*f.supervisor, "s1");
        if (c.opened) {
            EXPECT_TRUE(answer.has_value());
            // The whole list is compared, so the address must be opened exactly once and
            // unchanged.
            EXPECT_EQ(f.host.opened(), std::vector<std::string>{*c.opened});
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().message, c.message);
            EXPECT_TRUE(f.host.opened().empty());
        }
    }
    SupervisorFixture f;
    f.add(testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z"));
    f.supervisor->lock()->sessions.at("s1").live.session.remote = RemoteControl::On{"https://remote.test/s/1"};
    // The host's own failure words reach the caller unchanged, under the Internal code. The
    // address is a good one, so nothing earlier can refuse it.
    f.host.fail_opens("no browser");
    auto const failed = open_remote(*f.supervisor, "s1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, ErrorCode::Internal);
    EXPECT_EQ(failed.error().message, "no browser");
}

TEST(SetChrome, AnIdleProcessWithTheOtherSettingIsLetGo) {
    {
        SwitchFixture s;
        {
            auto state = s.f.supervisor->lock();
            SessionSlot* slot = find_slot(*state, "s1");
            // Both the wanted setting and the one the process runs with are on, so switching to
            // false creates the mismatch that makes the idle process go.
            slot->live.session.chrome = Chrome{.on = true};
            slot->chrome_running = true;
        }
        ASSERT_TRUE(set_chrome(*s.f.supervisor, "s1", false).has_value());
        auto state = s.f.supervisor->lock();
        SessionSlot const* slot = find_slot(*state, "s1");
        EXPECT_FALSE(slot->live.session.chrome->on);
        // Compared with the connection the fixture opened, so this holds whether the slot has no
        // runner or a different one.
        EXPECT_NE(slot->runner, s.session.connection) << "the process was let go";
    }
    {
        // Without a Chrome record nothing changes, and the process stays.
        SwitchFixture s;
        // The call succeeds without creating a Chrome record, so success alone does not mean that
        // the setting took effect.
        ASSERT_TRUE(set_chrome(*s.f.supervisor, "s1", true).has_value());
        auto state = s.f.supervisor->lock();
        SessionSlot const* slot = find_slot(*state, "s1");
        EXPECT_EQ(slot->live.session.chrome, std::nullopt);
        EXPECT_EQ(slot->runner, s.session.connection);
    }
    SupervisorFixture f;
    auto codex = testing_support::session_record("codex", "p1", "2026-12-17T09:00:00.000Z");
    codex.agent = AgentId::Codex;
    f.add(codex);
    auto const refused = set_chrome(*f.supervisor, "codex", true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Codex cannot use Chrome.");
}

TEST(ChromeDefault, SessionsWithTheirSwitchOn) {
    SupervisorFixture f;
    for (std::string const id : {"on", "off", "none", "archived"}) {
        auto record = testing_support::session_record(id, "p1", "2026-12-17T09:00:00.000Z");
        // "archived" gets its switch on just like "on", so only the archived flag set below can
        // keep it out. "none" has no Chrome record at all, and "off" has one that is off.
        if (id != "none") record.chrome = Chrome{.on = id != "off"};
        f.add(record);
    }
    f.supervisor->lock()->sessions.at("archived").archived = true;
    auto const references = chrome_default(*f.supervisor);
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(references.front().id, "on");
}

}  // namespace
}  // namespace corvane
