// Readiness per window account: the recorded server checks read for a window on the program's own
// account and for one on another account, the checks they start, the runner answer per window,
// the start's check with a window account, the cached agent check, the duplicate server entries
// switched off, the notice of a session without the server, window accounts, the Kiro probe, and
// a configured entry's header kept out of every record. Agents are scripts or the fake agent; time
// is a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "fake_site.hpp"
#include "readiness_support.hpp"
#include "start_support.hpp"
#include "agents/agent_adapter.hpp"
#include "json/json.hpp"
#include "supervisor/readiness/checks.hpp"
#include "supervisor/readiness/mcp_entries.hpp"
#include "supervisor/readiness/readiness.hpp"
#include "supervisor/readiness/window_readiness.hpp"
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
using Json = nlohmann::json;

// The two accounts differ in both user and organisation. An account is written as
// "user/organisation", so this one becomes "u1/o1" when it is recorded as the program's own.
WindowAccount const ann{.id = "u1", .email = "ann@example.com", .organisation = Organisation{"o1", "Acme"}};
WindowAccount const bo{.id = "u2", .email = "bo@example.com", .organisation = Organisation{"o2", "Beta"}};
// For the case where the recorded own account is the user id alone, with no organisation after it.
WindowAccount bo_without_organisation() { return {.id = "u2", .email = "bo@example.com"}; }

// The program's own account is Ann's, as the window "main" first reported it.
void own_account_is_ann(Supervisor& supervisor) {
    // The lock is held until the function returns, so the three values are set together. Only "o9"
    // gets a name: reasons about it say "Nine", while an organisation that is not in this map is
    // shown as null.
    auto state = supervisor.lock();
    state->agents.own_corvane_account = "u1/o1";
    state->window_accounts["main"] = ann;
    state->organisation_names["o9"] = "Nine";
}

// A new check needs a reason for not being ready, so the status is built as "checking" and then
// turned: `ready` set and the reason removed. Both have to change, since a ready status carries no
// reason.
AgentStatus ready_status(AgentId agent) {
    AgentStatus status = new_agent_check(agent, std::string(adapter_for(agent).display_name()), "1.0.0", NotReady::Checking{});
    status.ready = true;
    status.reason.reset();
    return status;
}

// Gives the reason as JSON text, so the tables can compare it with a plain string. A status that
// is not ready must have a reason, which is read here without a check.
std::string reason_text(AgentStatus const& status) {
    if (status.ready) return "ready";
    return *json::to_text(*status.reason);
}

// Each search starts again from the front, so all placeholders are replaced. The server name must
// not contain the placeholder itself, or the loop would not end.
std::string replaced(std::string text, std::string const& server) {
    for (auto at = text.find("{N}"); at != std::string::npos; at = text.find("{N}")) text.replace(at, 3, server);
    return text;
}

std::string entry_name(Json const& entry) { return entry.at("name").get<std::string>(); }

// Reads 12 recorded states for five agents, 60 combinations in all, each once for a window on the
// own account and once for a window on another. The checks are put into the state by hand, so this
// tests how an answer is read and not how it is obtained.
TEST(WindowReadiness, EveryRecordedStateReadsAsTheTableSaysForEachAgentAndWindow) {
    using S = CorvaneCheck;
    // For the own account only a sign-in under another user or organisation gives a reason; the
    // other recorded states read as ready. For another account the answer also depends on the
    // agent, hence the separate columns.
    struct Row {
        char const* what;
        std::optional<CorvaneCheck> own_state;    // recorded for the own entry (a window on Ann's account)
        std::optional<CorvaneCheck> other_state;  // recorded for Bo's entry
        bool configured;                          // Claude Code's configuration holds the entry
        char const* own;                          // the own account's column, every agent
        std::array<char const*, 5> other;         // Claude Code, Codex, OpenCode, GitHub Copilot, Kiro
    };
    std::string const ready = "ready";
    // The expected reasons are complete JSON texts, so a changed field name or an added field
    // fails the comparison too.
    char const* const checking = R"({"reason":"checking"})";
    // GitHub Copilot's column holds this reason in every row: the recorded state makes no
    // difference for a window on another account.
    char const* const one = R"({"reason":"corvane-one-login"})";
    // The person comes from the recorded sign-in, the organisation's name from the names set by
    // `own_account_is_ann`, where "o9" is "Nine".
    char const* const wrong = R"({"reason":"corvane-wrong-account","server":"{N}","person":"Cy","organisation":"Nine"})";
    // Expected of Kiro alone, when the server is connected or gave no answer. The other agents'
    // columns read those two states as ready, except for GitHub Copilot's.
    char const* const unknown = R"({"reason":"corvane-account-unknown","server":"{N}"})";
    // For Claude Code this depends on its configuration: signed out is a reason when the entry is
    // configured and reads as ready when it is not. Codex, OpenCode and Kiro give the reason
    // either way.
    char const* const signed_out = R"({"reason":"corvane-signed-out","server":"{N}"})";
    char const* const missing = R"({"reason":"corvane-missing","url":"https://corvane.test/mcp","server":"{N}"})";
    char const* const off = R"({"reason":"corvane-off","server":"{N}"})";
    // Differs from both windows in user and organisation. The row before the one using it changes
    // only the organisation, which is already enough for a wrong account.
    S const cy = S::SignedIn{"u9", "o9", "Cy"};
    auto const not_ready = [](NotReady reason) { return CorvaneCheck{S::NotReady{std::move(reason)}}; };
    // Reasons name the entry's server as "{N}"; the stored reasons carry the same name, filled in below.
    Row const rows[] = {
        {"no entry yet", std::nullopt, std::nullopt, false, "ready", {checking, checking, checking, one, checking}},
        {"signed in, the window's account", S::SignedIn{"u1", "o1", "Ann"}, S::SignedIn{"u2", "o2", "Bo"}, false, "ready",
         {"ready", "ready", "ready", one, "ready"}},
        {"signed in, another organisation", S::SignedIn{"u1", "o9", "Cy"}, S::SignedIn{"u2", "o9", "Cy"}, false, wrong,
         {wrong, wrong, wrong, one, wrong}},
        {"signed in, another account", cy, cy, false, wrong, {wrong, wrong, wrong, one, wrong}},
        {"connected", S::Connected{}, S::Connected{}, false, "ready", {"ready", "ready", "ready", one, unknown}},
        {"no answer", S::NoAnswer{}, S::NoAnswer{}, false, "ready", {"ready", "ready", "ready", one, unknown}},
        {"signed out, configured", not_ready(NotReady::CorvaneSignedOut{"{N}"}), not_ready(NotReady::CorvaneSignedOut{"{N}"}),
         true, "ready", {signed_out, signed_out, signed_out, one, signed_out}},
        {"signed out, not configured", not_ready(NotReady::CorvaneSignedOut{"{N}"}),
         not_ready(NotReady::CorvaneSignedOut{"{N}"}), false, "ready", {"ready", signed_out, signed_out, one, signed_out}},
        {"missing", not_ready(NotReady::CorvaneMissing{"https://corvane.test/mcp", "{N}"}),
         not_ready(NotReady::CorvaneMissing{"https://corvane.test/mcp", "{N}"}), false, "ready",
         {"ready", missing, missing, one, missing}},
        {"off", not_ready(NotReady::CorvaneOff{"{N}"}), not_ready(NotReady::CorvaneOff{"{N}"}), false, "ready",
         {off, off, off, one, off}},
        {"unreachable", not_ready(NotReady::CorvaneUnreachable{"https://corvane.test/mcp"}),
         not_ready(NotReady::CorvaneUnreachable{"https://corvane.test/mcp"}), false, "ready",
         {"ready", "ready", "ready", one, "ready"}},
        {"keeps no login", not_ready(NotReady::CorvaneKeepsNoLogin{"{N}"}), not_ready(NotReady::CorvaneKeepsNoLogin{"{N}"}),
         false, "ready", {"ready", "ready", "ready", one, "ready"}},
    };
    // The order must match the `other` columns, because one index picks both the agent and its
    // expected text.
    AgentId const agents[] = {AgentId::ClaudeCode, AgentId::Codex, AgentId::Opencode, AgentId::Copilot, AgentId::Kiro};
    // A stored reason that names a server names this entry's.
    auto const named = [](CorvaneCheck check, std::string const& server) {
        // The check is a copy, so the row keeps its placeholder for the next agent. States other
        // than not ready name no server and pass through unchanged.
        if (auto* not_ready = std::get_if<S::NotReady>(&check)) {
            std::visit(
                [&](auto& reason) {
                    // Decided at compile time for each kind of reason. An unreachable server's
                    // reason, for one, has only an address, and assigning a name to it would not
                    // compile.
                    if constexpr (requires { reason.server; }) reason.server = server;
                },
                static_cast<NotReady::variant&>(not_ready->reason));
        }
        return check;
    };
    for (auto const& row : rows) {
        for (std::size_t column = 0; column < std::size(agents); ++column) {
            AgentId const agent = agents[column];
            std::string const what = std::string(row.what) + ", " + std::string(adapter_for(agent).display_name());
            // A new fixture for each combination, so that no recorded check, claim or
            // configuration file carries over from the one before.
            ReadinessFixture f;
            auto& supervisor = *f.supervisor;
            own_account_is_ann(supervisor);
            f.clock.advance(1h);
            // The entry for another account goes by a name of its own. It replaces the placeholder
            // in that window's expected reason and keeps the two accounts' recorded checks apart.
            std::string const bo_name = corvane_entry_name(supervisor, agent, bo);
            // Only Claude Code's configuration is written, so for the other four agents the two
            // "signed out" rows are the same case.
            if (row.configured && agent == AgentId::ClaudeCode)
                write_text(f.home / ".claude.json",
                           Json{{"mcpServers", {{bo_name, {{"type", "http"}, {"url", "https://corvane.test/mcp"}}},
                                                {"corvane", {{"type", "http"}, {"url", "https://corvane.test/mcp"}}}}}}
                               .dump());
            // Built after the configuration is written, since an entry can take over parts of what
            // the agent has configured. The entry's text is half of the key under which its check
            // is recorded, so a different entry would not find the check.
            auto const own_entry = corvane_server_entry(supervisor, agent, {}, std::nullopt).first;
            auto const bo_entry = corvane_server_entry(supervisor, agent, {}, bo_name).first;
            {
                // The block ends the lock before the readiness functions are called on the same
                // supervisor.
                auto state = supervisor.lock();
                if (row.own_state)
                    state->corvane_checks[{agent, corvane_entry_text(own_entry)}] = {named(*row.own_state, entry_name(own_entry)),
                                                                                    f.clock.now()};
                if (row.other_state)
                    state->corvane_checks[{agent, corvane_entry_text(bo_entry)}] = {named(*row.other_state, bo_name),
                                                                                   f.clock.now()};
                // No background check runs from these reads: a missing entry's check counts as running.
                if (!row.own_state) (void)state->corvane_checks_running.claim({agent, corvane_entry_text(own_entry)});
                if (!row.other_state) (void)state->corvane_checks_running.claim({agent, corvane_entry_text(bo_entry)});
            }
            AgentStatus const own = readiness_for_own_account(supervisor, ready_status(agent), ann);
            EXPECT_EQ(reason_text(own), replaced(row.own, entry_name(own_entry))) << what << ", own account";
            // The own account is named only when the status is not ready, to say which account was
            // expected. A window on another account gets its name below in either case.
            EXPECT_EQ(own.corvane_account, own.ready ? std::nullopt : std::optional<std::string>("ann@example.com in Acme"))
                << what;
            AgentStatus const other = readiness_for_window_account(supervisor, ready_status(agent), bo);
            EXPECT_EQ(reason_text(other), replaced(row.other[column], bo_name)) << what << ", another account";
            EXPECT_EQ(other.corvane_account, "bo@example.com in Beta") << what;
            EXPECT_EQ(other.version, "1.0.0") << what;
        }
    }

    // Reasons that are not the server's stay for another account's window; the server's are read again.
    ReadinessFixture f;
    // For these last cases the state is read for one agent only. Having no runner has nothing to
    // do with the account, so the whole status must come back unchanged.
    own_account_is_ann(*f.supervisor);
    AgentStatus const no_runner = new_agent_check(AgentId::Codex, "Codex", std::nullopt, NotReady::NoRunner{});
    EXPECT_EQ(readiness_for_window_account(*f.supervisor, no_runner, bo), no_runner);
    auto const name = corvane_entry_name(*f.supervisor, AgentId::Codex, bo);
    auto const entry = corvane_server_entry(*f.supervisor, AgentId::Codex, {}, name).first;
    f.supervisor->lock()->corvane_checks[{AgentId::Codex, corvane_entry_text(entry)}] = {S::Connected{}, f.clock.now()};
    // This reason was found for the own entry, "corvane", and says nothing about the other
    // account's entry. That one is recorded as connected, which reads as ready for Codex, so the
    // old reason must go.
    AgentStatus const signed_out_status =
        new_agent_check(AgentId::Codex, "Codex", "1.0.0", NotReady::CorvaneSignedOut{"corvane"});
    EXPECT_TRUE(readiness_for_window_account(*f.supervisor, signed_out_status, bo).ready);
}

// Claude Code as the fake agent, answering the server as signed in with Cy's account (u9).
void claude_signed_in_as_cy(ReadinessFixture& f, std::filesystem::path const& log, int delay_ms = 0) {
    write_script(f.bin / "claude", "echo '2.1.400 (Claude Code)'\n");
    // The script waits for the first message, sleeps, and then answers, so a delay keeps a check
    // running while the test reads again. The status reply holds person, user and organisation in
    // one sentence, from which the check takes the sign-in.
    f.fake_agent_program(
        "claude-agent-acp",
        std::string(R"({"expect": "initialize"})") + "\n" + R"({"sleep_ms": )" + std::to_string(delay_ms) + "}\n" +
            R"({"reply": {"result": {"protocolVersion": 1}}})" + "\n" +
            R"({"on": "session/new", "result": {"sessionId": "probe-1"}})" + "\n" +
            R"({"on": "_corvane/mcpStatus", "result": {"servers": [{"name": "corvane", "status": "connected", "serverInfo": {"description": "Signed in as Cy (u9) in o9."}}]}})" +
            "\n",
        log);
    f.supervisor->lock()->agents.remote_control = false;
}

// Follows one entry through its ages. A ready answer is kept for 60 s and one that shuts the
// account out for 10 s, so a user who has just signed in properly is not held up for a minute.
TEST(WindowReadiness, StaleAnswersStartOneCheckAtATimeAndAgeByWhetherTheyKeepTheAccountOut) {
    ReadinessFixture f;
    auto const log = f.data.path() / "agent.log";
    // The delay of 300 ms leaves the first check running when the second read comes, which is what
    // shows that the two share one check.
    claude_signed_in_as_cy(f, log, 300);
    auto& supervisor = *f.supervisor;
    own_account_is_ann(supervisor);
    f.clock.advance(1h);
    auto const entry = corvane_server_entry(supervisor, AgentId::ClaudeCode, {}, std::nullopt).first;
    // Recorded checks and running claims use the same key, the agent with the entry's text. The
    // test needs it for both.
    std::pair<AgentId, std::string> const key{AgentId::ClaudeCode, corvane_entry_text(entry)};
    supervisor.lock()->corvane_checks[key] = {CorvaneCheck::SignedIn{"u1", "o1", "Ann"}, f.clock.now()};
    auto const read = [&] { return readiness_for_own_account(supervisor, ready_status(AgentId::ClaudeCode), ann); };
    // The claim ends when the check is done, so the log is counted only after this. Without the
    // wait a check just started could be missed, and "no check" would pass too early.
    auto const settled = [&] { return eventually([&] { return !supervisor.lock()->corvane_checks_running.running(key); }); };

    f.clock.advance(59s);
    EXPECT_TRUE(read().ready);
    ASSERT_TRUE(settled());
    // Each check starts the agent anew and sends one "initialize", so these lines count the
    // checks.
    EXPECT_EQ(count_lines(log, "\"initialize\""), 0u) << "a ready answer is fresh for 60 s";

    f.clock.advance(1s);
    // Taken before the read that starts the check. The manual clock stands still while the agent
    // runs, so the recorded time can be compared exactly.
    auto const requested = f.clock.now();
    EXPECT_TRUE(read().ready) << "the stale answer is used meanwhile";
    EXPECT_TRUE(read().ready);
    ASSERT_TRUE(settled());
    EXPECT_EQ(count_lines(log, "\"initialize\""), 1u) << "one check for the two reads";
    auto const stored = supervisor.lock()->corvane_checks.at(key);
    EXPECT_EQ(stored.checked_at, requested) << "checked as of the request";
    // The check has replaced the answer by now: Cy is signed in where Ann was expected, and the
    // same kind of read gives the reason.
    EXPECT_EQ(reason_text(read()),
              R"({"reason":"corvane-wrong-account","server":"corvane","person":"Cy","organisation":"Nine"})");

    f.clock.advance(9s);
    (void)read();
    ASSERT_TRUE(settled());
    EXPECT_EQ(count_lines(log, "\"initialize\""), 1u) << "a wrong account is fresh for 10 s";
    f.clock.advance(1s);
    (void)read();
    // Waits for the second line first. The claim alone would not tell a finished check from one
    // that never started.
    ASSERT_TRUE(eventually([&] { return count_lines(log, "\"initialize\"") == 2; }));
    ASSERT_TRUE(settled());
}

// A claim left behind would make later reads believe that a check is running, and the entry would
// never be checked again.
TEST(WindowReadiness, AServerCheckThatCannotRunEndsItsClaim) {
    // The check claims its entry before it starts its thread: with no thread or no runner for the
    // agent, the claim still ends, so no later caller waits on a check that nobody runs.
    struct Row {
        char const* name;
        bool stopped;
    };
    for (Row const row : {Row{"no runner for the agent", false}, Row{"no thread once the supervisor stopped", true}}) {
        ReadinessFixture f;  // nothing on its PATH
        auto& supervisor = *f.supervisor;
        // Stopped before the check is asked for, so the check finds no thread to run on.
        if (row.stopped) shut_down(supervisor, {.workers = 20s, .flush = 10ms, .logins = 1s});
        auto const entry = corvane_server_entry(supervisor, AgentId::ClaudeCode, {}, std::nullopt).first;
        std::pair<AgentId, std::string> const key{AgentId::ClaudeCode, corvane_entry_text(entry)};
        start_corvane_server_check(supervisor, AgentId::ClaudeCode, entry, true);
        // Checked without waiting: when no thread can start, the claim must be gone as soon as the
        // call returns. The other row may still be at work then, so it is polled below.
        if (row.stopped) {
            EXPECT_FALSE(supervisor.lock()->corvane_checks_running.running(key)) << row.name;
        }
        EXPECT_TRUE(eventually([&] { return !supervisor.lock()->corvane_checks_running.running(key); })) << row.name;
        // A check that could not run records nothing. An invented answer would count as fresh and
        // hold back the next real check.
        EXPECT_FALSE(supervisor.cached_corvane_check(AgentId::ClaudeCode, key.second)) << row.name;
    }
}

// One cached agent status is shown to three windows: one with no account, one on the own account
// and one on another. Only the server's part may differ between them.
TEST(RunnerState, EachWindowSeesTheRecordedStateForItsOwnAccount) {
    ReadinessFixture f;
    auto& supervisor = *f.supervisor;
    own_account_is_ann(supervisor);
    AgentStatus shown = ready_status(AgentId::Codex);
    // `choices` is an optional within an optional; here both hold a value. The last expectation
    // looks at both levels to see that the value came through.
    shown.choices = std::optional<RunnerChoices>(RunnerChoices{});
    {
        auto state = supervisor.lock();
        // With Codex as the only agent in the list, `agents.at(0)` is its status in each answer
        // below.
        state->agents.list = std::vector<AgentId>{AgentId::Codex};
        state->window_accounts["bo"] = bo;
        state->agent_table[AgentId::Codex] = {f.clock.now(), shown};
    }
    // Both entries were found signed in with Bo's account just now.
    std::string const bo_name = corvane_entry_name(supervisor, AgentId::Codex, bo);
    // The same sign-in is recorded under both entries. It is the wrong account for the own entry
    // and the right one for Bo's, so the windows must get different answers.
    for (auto const& entry : {corvane_server_entry(supervisor, AgentId::Codex, {}, std::nullopt).first,
                              corvane_server_entry(supervisor, AgentId::Codex, {}, bo_name).first})
        supervisor.lock()->corvane_checks[{AgentId::Codex, corvane_entry_text(entry)}] = {
            CorvaneCheck::SignedIn{"u2", "o2", "Bo"}, f.clock.now()};

    // This window never reported an account, so there is nothing to compare with: the cached
    // status is shown as it is, and no account is named.
    AgentStatus const none = runner_state(supervisor, "no-account").agents.at(0);
    EXPECT_EQ(reason_text(none), "ready");
    EXPECT_EQ(none.corvane_account, std::nullopt);
    AgentStatus const own = runner_state(supervisor, "main").agents.at(0);
    // The organisation is null because "o2" was never given a name in this test; only "o9" has
    // one.
    EXPECT_EQ(reason_text(own), R"({"reason":"corvane-wrong-account","server":"corvane","person":"Bo","organisation":null})");
    EXPECT_EQ(own.corvane_account, "ann@example.com in Acme");
    AgentStatus const other = runner_state(supervisor, "bo").agents.at(0);
    EXPECT_EQ(reason_text(other), "ready");
    EXPECT_EQ(other.corvane_account, "bo@example.com in Beta");
    EXPECT_TRUE(other.choices && other.choices->has_value()) << "the rest of the status stays";
}

// A start must not be refused on an old answer, since the user may have signed in since. A stored
// answer that would refuse is checked once more, while one obtained just now is not.
TEST(CorvaneBeforeStart, AWindowAccountIsRefusedAfterOneForcedCheckOfAStoredAnswer) {
    struct Case {
        char const* what;
        std::optional<CorvaneCheck> stored;  // fresh; none: the check runs now
        bool answers;                        // the agent reports the server (else: no answer)
        // One in each case, for different reasons: with nothing stored it is the first check, with
        // a stored answer it is the forced one.
        std::size_t probes;
    };
    Case const cases[] = {
        {"checked now: no second check", std::nullopt, true, 1},
        {"a stored answer is checked again once", CorvaneCheck::SignedIn{"u9", "o9", "Cy"}, true, 1},
        {"a forced check without an answer keeps the first", CorvaneCheck::SignedIn{"u9", "o9", "Cy"}, false, 1},
    };
    for (auto const& c : cases) {
        ReadinessFixture f;
        auto const log = f.data.path() / "agent.log";
        claude_signed_in_as_cy(f, log);
        // The agent runs but lists no server, so the forced check learns nothing. The stored wrong
        // account must then stand; an empty result must not let the session start.
        if (!c.answers)
            f.fake_agent_program("claude-agent-acp",
                                 std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                     R"({"on": "session/new", "result": {"sessionId": "probe-1"}})" + "\n" +
                                     R"({"on": "_corvane/mcpStatus", "result": {"servers": []}})" + "\n",
                                 log);
        auto& supervisor = *f.supervisor;
        own_account_is_ann(supervisor);
        auto const entry = corvane_server_entry(supervisor, AgentId::ClaudeCode, {}, std::nullopt).first;
        if (c.stored) supervisor.lock()->corvane_checks[{AgentId::ClaudeCode, corvane_entry_text(entry)}] = {*c.stored, f.clock.now()};
        auto const answer =
            check_corvane_before_start(supervisor, AgentId::ClaudeCode, f.bin / "claude", entry, false, bo);
        // Cy's sign-in, "u9" in "o9", does not fit Bo's window, "u2" in "o2", whether it was
        // stored or found just now.
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().message, "Claude Code cannot run sessions here: corvane-wrong-account.") << c.what;
        ASSERT_TRUE(answer.error().not_ready) << c.what;
        // The refusal carries the whole status, so the caller can show the account that was
        // expected and not just the message.
        EXPECT_EQ(answer.error().not_ready->corvane_account, "bo@example.com in Beta") << c.what;
        EXPECT_EQ(count_lines(log, "\"initialize\""), c.probes) << c.what;
    }

    // The same refusal holds for an answer that, without a window account, starts the session
    // with the server: a Kiro server that only reports itself connected.
    ReadinessFixture f;
    auto& supervisor = *f.supervisor;
    own_account_is_ann(supervisor);
    auto const entry = corvane_server_entry(supervisor, AgentId::Kiro, {}, std::nullopt).first;
    // Connected says that some account is signed in, but not which one. That is enough without a
    // window account and too little with one.
    supervisor.lock()->corvane_checks[{AgentId::Kiro, corvane_entry_text(entry)}] = {CorvaneCheck::Connected{}, f.clock.now()};
    supervisor.lock()->corvane_sign_ins.insert(AgentId::Kiro);  // answers from the stored checks alone
    EXPECT_TRUE(check_corvane_before_start(supervisor, AgentId::Kiro, f.bin / "kiro-cli", entry, false, std::nullopt));
    auto const refused = check_corvane_before_start(supervisor, AgentId::Kiro, f.bin / "kiro-cli", entry, false, bo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Kiro cannot run sessions here: corvane-account-unknown.");
}

// A read returns the cached status at once and at most starts a check behind it. Age alone does
// not make a ready status due, even at 100 s: it must also belong to the default agent and lack
// its choices. A status that is not ready is due from 10 s.
TEST(AgentCheckCache, ReadsReturnTheCachedStatusAndStartAChecksOnlyWhenDue) {
    // Given to each fixture as the folder that a refreshed PATH begins with, so a refresh can be
    // seen in the result.
    testing_support::TempFolder fresh;
    struct Case {
        char const* what;
        AgentStatus status;
        std::chrono::seconds age;
        bool default_agent;
        bool checks;
        // Set for the two reasons that say no program was found. Looking again in the same folders
        // could not find one installed since, so the PATH is read anew before the check.
        bool refreshes_path;
    };
    AgentStatus with_choices = ready_status(AgentId::Codex);
    with_choices.choices = std::optional<RunnerChoices>(RunnerChoices{});
    Case const cases[] = {
        {"ready, not wanted", ready_status(AgentId::Codex), 100s, false, false, false},
        {"ready with choices, the default agent", with_choices, 100s, true, false, false},
        {"ready without choices, the default agent, 10 s", ready_status(AgentId::Codex), 10s, true, true, false},
        {"ready without choices, the default agent, 9 s", ready_status(AgentId::Codex), 9s, true, false, false},
        {"not ready, 9 s", new_agent_check(AgentId::Codex, "Codex", "1.0.0", NotReady::NoVersion{"codex"}), 9s, false,
         false, false},
        {"not ready, 10 s", new_agent_check(AgentId::Codex, "Codex", "1.0.0", NotReady::NoVersion{"codex"}), 10s, false,
         true, false},
        {"no runner: the PATH first", new_agent_check(AgentId::Codex, "Codex", std::nullopt, NotReady::NoRunner{}), 10s,
         false, true, true},
        {"missing: the PATH first", new_agent_check(AgentId::Codex, "Codex", std::nullopt, NotReady::Missing{}), 10s,
         false, true, true},
    };
    for (auto const& c : cases) {
        ReadinessFixture f(fresh.path().string());
        auto& supervisor = *f.supervisor;
        (void)supervisor.environment();  // loaded, as after the first runner answer
        f.clock.advance(1h);
        {
            auto state = supervisor.lock();
            state->agents.list = std::vector<AgentId>{AgentId::Kiro, AgentId::Codex};
            if (c.default_agent) state->agents.default_agent = AgentId::Codex;
            // The entry is dated back by the case's age instead of moving the clock, so "now" is
            // the same for the read and for the check it starts.
            state->agent_table[AgentId::Codex] = {f.clock.now() - c.age, c.status};
        }
        auto const read = agent_status_or_check(supervisor, AgentId::Codex);
        EXPECT_EQ(read, c.status) << c.what << ": the cached status";
        // The mark for a running check is set during the read, so its absence directly afterwards
        // shows that none was started.
        if (!c.checks) {
            EXPECT_FALSE(supervisor.lock()->checks_running.contains(AgentId::Codex)) << c.what;
            continue;
        }
        // The check replaces the entry as of now.
        ASSERT_TRUE(eventually([&] {
            // Both conditions are needed: the mark must be gone and the entry must have the
            // current time. The clock stands still, so the times are equal exactly.
            auto state = supervisor.lock();
            return !state->checks_running.contains(AgentId::Codex) &&
                   state->agent_table.at(AgentId::Codex).checked_at == f.clock.now();
        })) << c.what;
        bool const refreshed = environment_value(*supervisor.environment(), "PATH")->starts_with(fresh.path().string());
        EXPECT_EQ(refreshed, c.refreshes_path) << c.what;
    }

    // A read while a check runs starts no second one.
    ReadinessFixture f;
    f.clock.advance(1h);
    {
        auto state = f.supervisor->lock();
        // Missing and 100 s old, this status would be due. Only the mark set on the next line can
        // hold the check back.
        state->agent_table[AgentId::Codex] = {f.clock.now() - 100s, new_agent_check(AgentId::Codex, "Codex", std::nullopt, NotReady::Missing{})};
        state->checks_running.insert(AgentId::Codex);
    }
    (void)agent_status_or_check(*f.supervisor, AgentId::Codex);
    // No check is really running that would remove the mark, so the test does. The old time below
    // shows that the entry was not replaced.
    f.supervisor->lock()->checks_running.erase(AgentId::Codex);
    EXPECT_EQ(f.supervisor->lock()->agent_table.at(AgentId::Codex).checked_at, f.clock.now() - 100s);
}

Json http_server(std::string const& url) { return {{"type", "http"}, {"url", url}}; }

// Finds the names under which an agent already has the same server, so that it is not offered
// twice. The entry's own name is left out, since that is the one to keep.
TEST(OwnServerDuplicates, ConfiguredNamesPointingAtTheServerAreListedOnceInByteOrder) {
    ReadinessFixture f;
    auto const folder = f.data.path() / "project";
    // "zeta" matches despite its trailing slash and "Alpha" matches directly. "elsewhere" has
    // another address, and "stdio" has the right address but the wrong type.
    write_text(f.home / ".claude.json",
               Json{{"mcpServers",
                     {{"zeta", http_server("https://corvane.test/mcp/")},
                      {"Alpha", http_server("https://corvane.test/mcp")},
                      {"corvane", http_server("https://corvane.test/mcp")},
                      {"elsewhere", http_server("https://other.test/mcp")},
                      {"stdio", {{"type", "stdio"}, {"url", "https://corvane.test/mcp"}}}}}}
                   .dump());
    // The project names "zeta" a second time, with the address written differently. The result
    // must still list it once.
    write_text(folder / ".mcp.json", Json{{"mcpServers", {{"zeta", http_server("https://corvane.test/mcp")}}}}.dump());
    Json const entry{{"name", "corvane"}, {"url", "https://corvane.test/mcp"}};
    // In byte order capitals come before small letters, so "Alpha" is first; "corvane", where it
    // is kept, comes before "zeta".
    EXPECT_EQ(offer_own_mcp_server(*f.supervisor, AgentId::ClaudeCode, {folder}, entry),
              (std::vector<std::string>{"Alpha", "zeta"}));
    EXPECT_EQ(offer_own_mcp_server(*f.supervisor, AgentId::ClaudeCode, {}, Json{{"name", 3}}),
              (std::vector<std::string>{"Alpha", "corvane", "zeta"}))
        << "an entry without a text name keeps every name";
}

// Carries the list of duplicates through a real session start and looks at the configuration that
// the agent process is given.
TEST(OwnServerDuplicates, ACodexSessionStartsWithThemSwitchedOff) {
    testing_support::StartFixture f;
    auto const environments = f.data.path() / "codex-config.log";
    // Two names point at the server, one of them with a trailing slash. The third points elsewhere
    // and must not be touched.
    write_text(f.home / ".codex" / "config.toml", "[mcp_servers.alpha]\nurl = \"https://corvane.test/mcp/\"\n\n"
                                                  "[mcp_servers.zeta]\nurl = \"https://corvane.test/mcp\"\n\n"
                                                  "[mcp_servers.other]\nurl = \"https://other.test/mcp\"\n");
    write_script(f.bin / "codex", "case \"$1\" in\n  --version) echo 'codex-cli 0.160.0' ;;\nesac\n");
    auto const script = f.data.path() / "codex.jsonl";
    write_text(script, std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                           R"({"on": "session/new", "result": {"sessionId": "a-1"}})" + "\n" +
                           R"({"on": "session/prompt", "result": {"stopReason": "end_turn"}})" + "\n");
    // The script writes down its configuration before it becomes the fake agent through `exec`.
    // Once the agent has logged a prompt, the configuration is therefore in the file.
    write_script(f.bin / "codex-acp", "printf '%s\\n' \"$CODEX_CONFIG\" >> '" + environments.string() + "'\nexec '" +
                                          std::string(FAKE_AGENT_PATH) + "' '" + script.string() + "' '" +
                                          f.log.string() + "'\n");
    auto const entry = corvane_server_entry(*f.supervisor, AgentId::Codex, {}, std::nullopt).first;
    // A fresh recorded answer, so the start can rely on it and needs no agent process to check the
    // server.
    f.supervisor->lock()->corvane_checks[{AgentId::Codex, corvane_entry_text(entry)}] = {CorvaneCheck::Connected{},
                                                                                       f.clock.now()};
    {
        // Its models and modes are known: no probe runner besides the session's own process.
        auto const table = f.supervisor->agent_choices().lock();
        table->entries[AgentId::Codex] = choices_entry::Known{RunnerChoices{}};
    }
    StartSession request = f.request("Go");
    request.agent = AgentId::Codex;
    auto const id = start_session(*f.supervisor, request, std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    // The start returns before the turn is over, so the test waits for the prompt to reach the
    // agent before it reads the configuration.
    ASSERT_TRUE(eventually([&] { return count_lines(f.log, "\"session/prompt\"") == 1; }));
    // The entry took over one of the two names; the other is switched off, and nothing else is.
    std::string const own = entry_name(entry);
    // Which of the two names the entry takes over is left open; the test works out the other one
    // from it.
    std::string const other = own == "alpha" ? "zeta" : "alpha";
    // At least one, since the script adds to the file each time it is started. The two counts
    // below must be zero however often that happens.
    EXPECT_GE(count_lines(environments, "\"mcp_servers." + other + ".enabled\":false"), 1u);
    EXPECT_EQ(count_lines(environments, "mcp_servers." + own + ".enabled"), 0u);
    EXPECT_EQ(count_lines(environments, "mcp_servers.other"), 0u);
}

// `WithoutCorvane` has two levels. Empty outside means the session has its server and nothing is
// noted. Empty inside means it has none and there is no status to blame, which is the keychain
// case.
TEST(SessionWithoutServer, TheTranscriptSaysWhyWithTheReadinessAttached) {
    AgentStatus const kiro = new_agent_check(AgentId::Kiro, "Kiro", "1.0.0", NotReady::CorvaneKeepsNoLogin{"corvane"});
    AgentStatus const codex =
        new_agent_check(AgentId::Codex, "Codex", "1.0.0", NotReady::CorvaneUnreachable{"https://corvane.test/mcp"});
    struct Case {
        WithoutCorvane without;
        std::optional<std::string> text;  // none: no entry
        std::optional<AgentStatus> attached;
    };
    Case const cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {WithoutCorvane{kiro}, "The session runs without corvane: Kiro did not keep its sign-in.", kiro},
        {WithoutCorvane{codex}, "The session runs without corvane: it could not be reached.", codex},
        {WithoutCorvane{std::optional<AgentStatus>{}}, "The session runs without corvane: the keychain did not open.",
         std::nullopt},
    };
    for (auto const& c : cases) {
        LiveSession live;
        note_session_without_corvane(live, c.without);
        ASSERT_EQ(live.entries.size(), c.text ? 1u : 0u);
        if (!c.text) continue;
        auto const* error = std::get_if<entry::Error>(&live.entries.front());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, *c.text);
        // Copied into an optional so that a missing status and a present one can be compared with
        // the case in one expectation.
        auto const attached = error->not_ready ? std::optional<AgentStatus>(*error->not_ready) : std::nullopt;
        EXPECT_EQ(attached, c.attached) << *c.text;
    }
}

// An account report is published only when it changes what is known of that window. The first
// account reported also becomes the program's own, and that is the only change written to the
// store.
TEST(WindowAccounts, ChangesArePublishedOnceAndTheOwnAccountIsSetOnce) {
    ReadinessFixture f;
    auto& supervisor = *f.supervisor;
    // The list names further organisations of the same user. It only supplies names and is not
    // part of what is kept for the window.
    WindowAccount with_organisations = ann;
    with_organisations.organisations = {{"o1", "Acme"}, {"o3", "Gamma"}, {"o4", "Delta"}};

    window_account(supervisor, "main", with_organisations);
    EXPECT_EQ(f.runner_events(), 1u);
    {
        auto state = supervisor.lock();
        EXPECT_EQ(state->agents.own_corvane_account, "u1/o1");
        // The names go into the map shared by all windows, and the window's own record is kept
        // without the list.
        EXPECT_TRUE(state->window_accounts.at("main").organisations.empty());
        EXPECT_EQ(state->organisation_names,
                  (std::map<std::string, std::string>{{"o1", "Acme"}, {"o3", "Gamma"}, {"o4", "Delta"}}));
    }
    // Taking the writes out also empties the channel, so the check further down sees only what
    // came later.
    auto const writes = testing_support::only<StoreWrite::Agents>(testing_support::drain(f.ends.second));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes.front().record.own_corvane_account, "u1/o1");

    window_account(supervisor, "main", with_organisations);
    EXPECT_EQ(f.runner_events(), 0u) << "the same account again";
    // A different account in the same window is news for that window, hence the event. The own
    // account stays "u1/o1", and so nothing is written.
    window_account(supervisor, "main", bo);
    EXPECT_EQ(f.runner_events(), 1u);
    EXPECT_EQ(supervisor.lock()->agents.own_corvane_account, "u1/o1") << "set once";
    EXPECT_TRUE(testing_support::drain(f.ends.second).empty());

    // This window has no record to remove, so null changes nothing. After an account was reported,
    // the same null is a change and is published.
    window_account(supervisor, "second", std::nullopt);
    EXPECT_EQ(f.runner_events(), 0u) << "null for a window that never had an account";
    window_account(supervisor, "second", bo);
    EXPECT_EQ(f.runner_events(), 1u);
    window_account(supervisor, "second", std::nullopt);
    EXPECT_EQ(f.runner_events(), 1u) << "gone";
    EXPECT_FALSE(supervisor.lock()->window_accounts.contains("second"));

    // Needs a supervisor of its own, because the first one already has its own account and would
    // not take another.
    ReadinessFixture plain;
    window_account(*plain.supervisor, "main", bo_without_organisation());
    EXPECT_EQ(plain.supervisor->lock()->agents.own_corvane_account, "u2");
}

// Kiro's status says that the server is connected but not for whom. The check therefore uses the
// login kept for Kiro to ask the server itself, and takes the account from the server's
// description.
TEST(CorvaneCheck, KiroIsAskedWhoseItsKeptLoginIsThroughTheServer) {
    testing::FakeSite site([](testing::HttpRequest const& request) {
        testing::HttpResponse response;
        // The body is the same with and without the token, so only the status tells them apart. A
        // check that ignored the 401 would find Ann without having used the login.
        bool const ours = std::ranges::any_of(request.headers, [](auto const& header) {
            return header.first == "authorization" && header.second == "Bearer kiro-token";
        });
        response.status = ours ? 200 : 401;
        response.content_type = "application/json";
        response.body = R"({"jsonrpc": "2.0", "id": 1, "result": {"serverInfo": {"description": "Signed in as Ann (u1) in o1."}}})";
        return response;
    });
    ReadinessFixture f;
    auto const log = f.data.path() / "agent.log";
    f.fake_agent_program("kiro-cli",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"expect": "session/new", "result": {"sessionId": "k-1"}})" + "\n" +
                             R"({"notify": "_kiro/mcp/status", "params": {"servers": [{"name": "corvane", "status": "connected"}]}})" +
                             "\n",
                         log);
    auto& supervisor = *f.supervisor;
    // The agent is a real process while the clock is a manual one. Letting each sleep take 5 ms of
    // real time gives the process a chance to answer before the waits on that clock run out.
    f.clock.on_sleep([](Clock::Instant, Clock::Instant) { std::this_thread::sleep_for(5ms); });
    std::string const address = site.origin() + "/mcp";
    Json const entry{{"type", "http"}, {"name", "corvane"}, {"url", address}, {"headers", Json::array()}};
    // The login Kiro kept through the program: its discovery of the server and its tokens.
    auto const login = supervisor.client_logins().get(login_key_for_entry(supervisor, entry));
    // The discovery and the tokens are kept as JSON text inside the JSON entry, hence `dump()`.
    // The resource must be the entry's address, since that ties these tokens to this server.
    login.entry->with_locked([&](Json& kept) {
        kept["kiro.mcp.srv.discovery"] = Json{{"discovery_state", {{"resourceMetadata", {{"resource", address}}}}}}.dump();
        kept["kiro.mcp.srv.tokens"] = Json{{"token_type", "Bearer"}, {"access_token", "kiro-token"}}.dump();
    });
    auto const [check, ran_now] =
        check_corvane_server(supervisor, AgentId::Kiro, f.bin / "kiro-cli", entry, false, false);
    EXPECT_TRUE(ran_now);
    // Compared as the underlying variants, so both the kind of answer and its fields have to
    // match.
    EXPECT_EQ(static_cast<CorvaneCheck::variant const&>(check),
              static_cast<CorvaneCheck::variant const&>(CorvaneCheck{CorvaneCheck::SignedIn{"u1", "o1", "Ann"}}));
    // The answer is also recorded under the agent and the entry's text, where readiness reads look
    // for it.
    EXPECT_EQ(static_cast<CorvaneCheck::variant const&>(
                  supervisor.lock()->corvane_checks.at({AgentId::Kiro, corvane_entry_text(entry)}).check),
              static_cast<CorvaneCheck::variant const&>(check));
}

// Every file under the folder that holds the text.
std::vector<std::filesystem::path> files_holding(std::filesystem::path const& folder, std::string const& text) {
    // Each file is read whole and in binary, so the text is found wherever it stands, in files
    // that are not text as well. Folders and other special items are skipped.
    std::vector<std::filesystem::path> found;
    for (auto const& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (bytes.str().find(text) != std::string::npos) found.push_back(item.path());
    }
    return found;
}

// Takes the header through the places where an entry is used: readiness reads for two windows, a
// project check and a session start. Then it looks for the header's value in printed errors,
// published events and files.
TEST(ServerEntrySecrets, AHeaderOfTheAgentsEntryReachesNoEventStderrOrDataFile) {
    std::string const secret = "Bearer sekrit-4711";
    testing_support::StartFixture f;
    testing_support::TempFolder logs;  // the fake agent's own record lies outside the data folder
    auto const log = logs.path() / "agent.log";
    own_account_is_ann(*f.supervisor);
    // The header stands in the agent's own configuration, from which the program takes it over
    // into its entry.
    write_text(f.home / ".claude.json",
               Json{{"mcpServers",
                     {{"corvane", {{"type", "http"}, {"url", "https://corvane.test/mcp"}, {"headers", {{"Authorization", secret}}}}}}}}
                   .dump());
    f.fake_agent_program("claude-agent-acp",
                         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                             R"({"on": "session/new", "result": {"sessionId": "a-1"}})" + "\n" +
                             R"({"on": "_corvane/mcpStatus", "result": {"servers": [{"name": "corvane", "status": "needs-auth"}]}})" +
                             "\n" + R"({"on": "session/prompt", "result": {"stopReason": "end_turn"}})" + "\n",
                         log);
    ::testing::internal::CaptureStderr();
    auto& supervisor = *f.supervisor;
    // With no recorded answers left, the reads below have to start real checks, which hand the
    // entry to the agent.
    supervisor.lock()->corvane_checks.clear();
    f.clock.advance(1h);
    // A readiness read for a window on another account, and a project check.
    (void)runner_state(supervisor, "main");
    supervisor.lock()->window_accounts["bo"] = bo;
    (void)runner_state(supervisor, "bo");
    auto const entry = corvane_server_entry(supervisor, AgentId::ClaudeCode, {}, std::nullopt).first;
    // Without the header in the entry the searches below would find nothing and prove nothing, so
    // the test stops here in that case.
    ASSERT_TRUE(entry.contains("headers")) << "the agent's header is reused";
    check_project_corvane(supervisor, AgentId::ClaudeCode, f.bin / "claude", entry, true, f.clock.now());
    // A session start with the agent's entry, which the signed-out answer refuses.
    if (auto const id = start_session(supervisor, f.request("Go"), std::nullopt)) {
        ASSERT_TRUE(eventually([&] {
            return f.with_slot(*id, [](SessionSlot& slot) { return slot.live.session.stop_reason.has_value(); });
        }));
    }
    // Checks may still be running in the background and could print something. Waiting for them
    // before the capture ends keeps their output in the search.
    ASSERT_TRUE(eventually([&] {
        auto state = supervisor.lock();
        return state->corvane_checks_running.idle() && state->checks_running.empty();
    }));
    std::string const printed = ::testing::internal::GetCapturedStderr();
    // Shows that the value did pass through the program, which gives the searches that find
    // nothing their meaning.
    EXPECT_GE(count_lines(log, "sekrit-4711"), 1u) << "the agent itself is given its header";
    EXPECT_EQ(printed.find("sekrit-4711"), std::string::npos) << printed;
    for (auto const& event : f.host.take_events())
        EXPECT_EQ(write_session_event(event).value_or("").find("sekrit-4711"), std::string::npos);
    // The supervisor is stopped before the folder is searched, so its workers are no longer
    // writing files meanwhile.
    shut_down(supervisor);
    // The agent's own configuration in the home folder holds it, and nothing else.
    for (auto const& file : files_holding(f.data.path(), "sekrit-4711"))
        EXPECT_TRUE(file.string().starts_with(f.home.string())) << file;
}

}  // namespace
}  // namespace corvane
