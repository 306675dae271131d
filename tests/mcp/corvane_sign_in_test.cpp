// Signing agents in to the service's MCP server: the agent's own sign-in command (fake Codex and
// OpenCode scripts), the sign-in runner (the fake agent as Kiro), and the route the readiness
// chooses. Time on the supervisor's manual clock; the sign-in command's waiter on real time with
// short limits.
#include "mcp/corvane_sign_in.hpp"

#include <gtest/gtest.h>

#include <future>

#include "../platform/process/process_probe.hpp"
#include "mcp_support.hpp"
#include "supervisor/start/life.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::leftover_members;
using testing_support::agent_program;
using testing_support::count_lines;
using testing_support::eventually;
using testing_support::McpRun;
using testing_support::ReadinessFixture;
using testing_support::set_reason;
using testing_support::write_script;
using testing_support::write_text;

using Answer = std::expected<std::optional<std::string>, CommandError>;

NotReady const signed_out = NotReady::CorvaneSignedOut{"corvane"};

void expect_error(Answer const& answer, ErrorCode code, std::string const& message) {
    ASSERT_FALSE(answer.has_value()) << (answer->has_value() ? **answer : "null");
    EXPECT_EQ(answer.error().code, code);
    EXPECT_EQ(answer.error().message, message);
}

// True once the agent's slot is empty, false if polling gives up first. The lock is taken anew on
// each try, so the thread that releases the slot can get in between.
bool slot_free(ReadinessFixture& f, AgentId agent) {
    return eventually([&] { return !f.supervisor->lock()->corvane_sign_ins.contains(agent); });
}

// Runner events published from now until the agent's slot is free and the release's event is out.
std::size_t runner_events_until_free(ReadinessFixture& f, AgentId agent) {
    // Each poll gets only the events since the one before, so they are added up. A free slot alone
    // would not do: a poll could fall between the release and its event and return 0.
    std::size_t events = 0;
    (void)eventually([&] {
        events += f.runner_events();
        return events > 0 && !f.supervisor->lock()->corvane_sign_ins.contains(agent);
    });
    return events;
}

TEST(SignInAddress, TheFirstWebWordWithAQueryIsTheAddress) {
    struct Case {
        std::string line;
        std::optional<std::string> address;
    };
    // A word loses the marks around it, must begin with its http or https scheme and must have a
    // query. So the first case drops its angle brackets and full stop, and the third passes over
    // the help page, which has no query, for the login address. The U+2003 case shows that words
    // end at Unicode spaces too, not only at ASCII ones.
    std::vector<Case> const cases = {
        {"Open <https://h/x?a=1>.", "https://h/x?a=1"},
        {"visit (\"http://h/p?x\"), then", "http://h/p?x"},
        {"see https://docs.test/help first, then `https://h/login?code=2`", "https://h/login?code=2"},
        {"https://h/no-query only", std::nullopt},
        {"ftp://h/x?a=1 and xhttps://h/?b", std::nullopt},
        {"\xe2\x80\x83https://h/x?wide\xe2\x80\x83space", "https://h/x?wide"},  // U+2003 around it
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(sign_in_address(c.line), c.address) << c.line;
}

// The answer does not wait for the command's end: the script prints its address and runs on until
// run.end(), holding the slot all that time. The two agents differ in their arguments and in who
// opens the browser: OpenCode's address is opened through the host, Codex's is only answered.
TEST(CorvaneSignIn, TheCommandAnswersItsAddressAndHoldsTheSlotUntilItEnds) {
    struct Case {
        AgentId agent;
        std::string version;
        std::string args;
        bool opened;  // the agent's command does not open the browser itself
    };
    for (Case const& c : {Case{AgentId::Codex, "", "mcp login corvane", false},
                          Case{AgentId::Opencode, "2.1.0", "mcp auth corvane", true}}) {
        SCOPED_TRACE(adapter_for(c.agent).display_name());
        ReadinessFixture f;
        McpRun run(f.data.path());
        agent_program(f, c.agent, run.script("echo 'Open <https://h/x?a=1>.'\n" + run.wait_for_stop()), c.version);
        set_reason(f, c.agent, signed_out);

        auto const first = sign_in_corvane(*f.supervisor, c.agent, "main");
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(*first, "https://h/x?a=1");
        EXPECT_EQ(run.logged_args(), c.args);
        EXPECT_EQ(f.host.opened(), c.opened ? std::vector<std::string>{"https://h/x?a=1"} : std::vector<std::string>{});
        (void)f.runner_events();

        // Another window is refused while the command still runs, its address already answered.
        expect_error(sign_in_corvane(*f.supervisor, c.agent, "other"), ErrorCode::NotPending,
                     std::string(sign_in_already_open));
        EXPECT_EQ(f.runner_events(), 0u);

        run.end();
        EXPECT_EQ(runner_events_until_free(f, c.agent), 1u);
        // The slot is free, so a new sign-in is accepted. Nothing calls end() again, yet the slot
        // must come free once more: the stop given above also lets this script finish.
        auto const third = sign_in_corvane(*f.supervisor, c.agent, "main");
        ASSERT_TRUE(third.has_value()) << third.error().message;
        EXPECT_EQ(*third, "https://h/x?a=1");
        EXPECT_TRUE(slot_free(f, c.agent));
    }
}

TEST(CorvaneSignIn, ACommandThatEndsWithoutAnAddress) {
    struct Case {
        std::string what;
        std::string body;
        std::chrono::milliseconds limit;
        std::optional<std::string> failure;  // none: answered null
    };
    // Errors are trimmed line by line: the spaces around the first line go, even the one before
    // its line break. A link without a query is no address, so with exit 3 the output becomes the
    // message. In the last case the script ends at once, but its child still holds the output
    // open, so the wait runs to the 500 ms limit.
    std::vector<Case> const cases = {
        {"errors only", "echo '  the server said no ' >&2\necho 'try again later' >&2\nexit 1", 20s,
         "the server said no\ntry again later"},
        {"silent success", "exit 0", 20s, std::nullopt},
        {"a link without a query", "echo 'see https://h/help'\nexit 3", 20s, "see https://h/help"},
        {"never ends", "/bin/sleep 600", 500ms, "Codex did not sign in to corvane."},
        {"a descendant keeps the output", "/bin/sleep 600 &\nexit 0", 500ms, "Codex did not sign in to corvane."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ReadinessFixture f;
        McpRun run(f.data.path());
        agent_program(f, AgentId::Codex, run.script(c.body));
        set_reason(f, AgentId::Codex, signed_out);
        CorvaneSignInTimes times;
        times.command.limit = c.limit;

        auto const answer = sign_in_corvane(*f.supervisor, AgentId::Codex, "main", times);
        if (c.failure) {
            expect_error(answer, ErrorCode::Internal, *c.failure);
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(*answer, std::nullopt);
        }
        // The outcome comes after the release: the slot is free and the refresh done.
        EXPECT_FALSE(f.supervisor->lock()->corvane_sign_ins.contains(AgentId::Codex));
        EXPECT_EQ(f.runner_events(), 1u);
        {
            // at() throws when there is no entry, so the entry must have outlived the release. The
            // block drops the lock before the polling below.
            auto state = f.supervisor->lock();
            auto const& entry = state->agent_table.at(AgentId::Codex);
            EXPECT_LE(entry.checked_at, f.clock.now() - 10s) << "a reason kept, its check due";
            EXPECT_EQ(entry.status.reason, signed_out);
        }
        // /bin/sleep 600 would run on long after the test, so the sign-in has to end it too, even
        // when the script that started it has already exited.
        EXPECT_TRUE(eventually([&] { return leftover_members(run.logged_pid()).empty(); }));
        EXPECT_TRUE(f.host.opened().empty());
    }
}

TEST(CorvaneSignIn, TheReasonChoosesTheRoute) {
    struct Case {
        std::string what;
        AgentId agent;
        std::optional<NotReady> reason;
        ErrorCode code;
        std::string message;
    };
    // There are two kinds of refusal: NotPending when the reason is not one Codex can sign in for,
    // NotImplemented when the agent is signed out but signs in on its own screen. A wrong account
    // with both optional values empty is refused for Codex, though Kiro starts a sign-in for the
    // same reason.
    std::vector<Case> const cases = {
        {"ready", AgentId::Codex, std::nullopt, ErrorCode::NotPending, "Codex is not signed out of corvane."},
        {"missing", AgentId::Codex, NotReady{NotReady::CorvaneMissing{"https://corvane.test/mcp", "corvane"}},
         ErrorCode::NotPending, "Codex is not signed out of corvane."},
        {"wrong account without an extension", AgentId::Codex,
         NotReady{NotReady::CorvaneWrongAccount{"corvane", std::nullopt, std::nullopt}}, ErrorCode::NotPending,
         "Codex is not signed out of corvane."},
        {"Claude Code", AgentId::ClaudeCode, signed_out, ErrorCode::NotImplemented,
         "Claude Code signs in to corvane in its own screen."},
        {"GitHub Copilot", AgentId::Copilot, signed_out, ErrorCode::NotImplemented,
         "GitHub Copilot signs in to corvane in its own screen."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ReadinessFixture f;
        McpRun run(f.data.path());
        agent_program(f, c.agent, run.script("exit 0"));
        if (c.reason) {
            set_reason(f, c.agent, *c.reason);
        } else {
            AgentStatus ready;
            ready.id = c.agent;
            ready.ready = true;
            // Written straight into the table, as there is no reason to set: a fresh time and
            // ready = true stand for a check that found nothing wrong.
            f.supervisor->lock()->agent_table[c.agent] = AgentTableEntry{f.clock.now(), ready};
        }
        expect_error(sign_in_corvane(*f.supervisor, c.agent, "main"), c.code, c.message);
        EXPECT_FALSE(std::filesystem::exists(run.args)) << "nothing ran";
        EXPECT_EQ(f.runner_events(), 0u);
    }
    // An agent that cannot run answers as the runner check does, and holds no slot.
    ReadinessFixture f;
    // This fixture gets a reason that allows a sign-in but no program, so the failure comes from
    // the agent itself and not from the route.
    set_reason(f, AgentId::Codex, signed_out);
    auto const missing = sign_in_corvane(*f.supervisor, AgentId::Codex, "main");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_FALSE(f.supervisor->lock()->corvane_sign_ins.contains(AgentId::Codex));
}

// --- The sign-in runner (Kiro) ---------------------------------------------------------------------

std::string status_line(std::string const& fields) {
    // Builds one step of the fake agent's script. fields is raw JSON put after the name, so it
    // must be whole pairs with no comma at the end: "status": "failed" gives one server with its
    // name and that status. The line break closes the step, as the script holds one step per line.
    return R"({"notify": "_kiro/mcp/status", "params": {"servers": [{"name": "corvane", )" + fields + "}]}}\n";
}
// The answers that bring the agent as far as an open session: first initialize, then session/new.
// What a test adds after them is how the agent behaves from there on.
std::string const opened_session = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                   R"({"expect": "session/new", "result": {"sessionId": "k-1"}})" + "\n";
// The authorization failure starts the browser route: the agent reports it, expects a reset of the
// server, then asks for a page to be opened and waits for the reply. The hang keeps the process
// alive, so that the sign-in has to end it. A failed status without failedAuthorization is an
// error instead, as in ASignInRunnerThatFails.
std::string const asks_browser =
    status_line(R"("status": "failed", "failedAuthorization": true)") +
    R"({"expect": "_kiro/mcp/resetServer", "result": {}})" "\n" +
    R"({"request": "_kiro/openExternalUrl", "params": {"url": "https://auth.test/start?s=1", "serverName": "corvane"}, "wait": true})" "\n" +
    R"({"hang": true})" "\n";

// Kiro's program: the probes answer, "acp" plays the fake agent's script and notes its pid.
struct KiroRun {
    // Has to stay the first member: the paths below read f.data while they are initialised, which
    // happens in the order of declaration.
    ReadinessFixture& f;
    std::filesystem::path log = f.data.path() / "kiro.log";
    std::filesystem::path pid = f.data.path() / "kiro.pid";

    KiroRun(ReadinessFixture& fixture, std::string const& script) : f(fixture) {
        auto const script_path = f.data.path() / "kiro.jsonl";
        write_text(script_path, script);
        // exec keeps the shell's process id, so the number noted by echo $$ is the fake agent's
        // own. The version and whoami calls write no pid file, which tells a probe from a started
        // runner.
        write_script(f.bin / "kiro-cli", "case \"$1\" in\n"
                                         "  --version) echo 'kiro-cli 3.9.0' ;;\n"
                                         "  whoami) exit 0 ;;\n"
                                         "  acp) echo $$ > '" + pid.string() + "'; exec '" + FAKE_AGENT_PATH + "' '" +
                                             script_path.string() + "' '" + log.string() + "' ;;\n"
                                         "esac\n");
        set_reason(f, AgentId::Kiro, signed_out);
    }

    // Call it only after acp has run: with no number to read, std::stol throws.
    [[nodiscard]] pid_t process() const { return static_cast<pid_t>(std::stol(McpRun::first_line(pid))); }
    // Gives the first logged line with this method, or an empty string when there is none yet or
    // no log at all, so it can be polled. The match is on compact JSON, with no space after the
    // colon.
    [[nodiscard]] std::string received(std::string const& method) const {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.find("\"method\":\"" + method + "\"") != std::string::npos) return line;
        return {};
    }
    // Moves the manual clock on until the answer comes: the sign-in thread's limits are on it.
    Answer answer_while_time_passes(std::future<Answer>& pending, std::chrono::seconds step) {
        // Two clocks are at work: the future is waited for in real time, 20 ms a turn and about 20
        // s before the test is marked as failed, while each turn moves the manual clock by step.
        // Ten turns with a step of 31 s put 310 s on it in about 0.2 s.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (pending.wait_for(20ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no answer";
                break;
            }
            f.clock.advance(step);
        }
        return pending.get();
    }
};

// request_limit bounds the wait for answers such as the one to session/new; one case further down
// lowers it to 3 s.
CorvaneSignInTimes quick_passes() {
    CorvaneSignInTimes times;
    times.runner.pass = 20ms;
    times.request_limit = 20s;
    return times;
}

TEST(CorvaneSignIn, KiroSignsInThroughARunnerOfItsOwn) {
    ReadinessFixture f;
    KiroRun kiro(f, opened_session + asks_browser);

    // Returns once the agent has asked for the browser page. The agent hangs after that, so the
    // sign-in itself is not over yet.
    auto const first = sign_in_corvane(*f.supervisor, AgentId::Kiro, "main", quick_passes());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(*first, "https://auth.test/start?s=1");
    EXPECT_EQ(f.host.opened(), std::vector<std::string>{"https://auth.test/start?s=1"});

    // received() gives an empty string for a message that never came, and parse throws on that, so
    // this also proves that the message was sent. The comparison is exact: one more entry under
    // kiro would fail it.
    auto const initialize = nlohmann::json::parse(kiro.received("initialize"));
    EXPECT_EQ(initialize["params"]["clientCapabilities"]["_meta"]["kiro"],
              (nlohmann::json{{"secretStorage", true}, {"openExternalUrl", true}}));
    auto const opened = nlohmann::json::parse(kiro.received("session/new"));
    EXPECT_EQ(opened["params"]["mcpServers"].size(), 1u);
    EXPECT_EQ(opened["params"]["mcpServers"][0]["url"], "https://corvane.test/mcp");
    EXPECT_EQ(opened["params"]["_meta"], (nlohmann::json{{"kiro", {{"timeout", 300000}}}}));
    EXPECT_TRUE(std::filesystem::path(opened["params"]["cwd"].get<std::string>()).is_absolute());
    EXPECT_NE(kiro.received("_kiro/mcp/resetServer").find(R"("serverName":"corvane")"), std::string::npos);
    (void)f.runner_events();

    // The sign-in goes on behind the answer, holding the slot.
    expect_error(sign_in_corvane(*f.supervisor, AgentId::Kiro, "other", quick_passes()), ErrorCode::NotPending,
                 std::string(sign_in_already_open));
    // Nothing connects: the thread gives up at its limit, ends the runner and frees the slot.
    f.clock.advance(301s);
    // Earlier events were drained, so the count of 1 covers the refusal, which adds none, and the
    // release, which adds one.
    EXPECT_EQ(runner_events_until_free(f, AgentId::Kiro),
              1u);
    EXPECT_TRUE(eventually([&] { return leftover_members(kiro.process()).empty(); }));
}

// A quit ends a sign-in at every wait: the command's, for the runner's first word, and the
// thread's, once the browser was asked for. Neither waits out its limit on the manual clock.
TEST(CorvaneSignIn, AQuitEndsTheCommandAndTheThreadWaitingForTheBrowser) {
    constexpr ShutDownLimits quick_exit{.workers = 20s, .flush = 10ms, .logins = 1s};
    {
        SCOPED_TRACE("the command waits for the runner's first word");
        ReadinessFixture f;
        KiroRun kiro(f, opened_session + R"({"hang": true})" "\n");
        // The call blocks until the runner's first word, so it runs on another thread. The future
        // is declared after f and kiro, and its destructor waits for that thread while both still
        // exist.
        auto pending = std::async(std::launch::async,
                                  [&] { return sign_in_corvane(*f.supervisor, AgentId::Kiro, "main", quick_passes()); });
        // The quit must not come before the session is asked for, or it would meet an earlier wait
        // than the one meant here.
        ASSERT_TRUE(eventually([&] { return !kiro.received("session/new").empty(); }));
        ::testing::internal::CaptureStderr();
        shut_down(*f.supervisor, quick_exit);
        std::string const logged = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the command still waits";
        EXPECT_FALSE(pending.get().has_value());
        EXPECT_EQ(logged.find("did not end"), std::string::npos) << logged;
        EXPECT_TRUE(eventually([&] { return leftover_members(kiro.process()).empty(); }));
        EXPECT_TRUE(slot_free(f, AgentId::Kiro));
    }
    {
        SCOPED_TRACE("the thread waits for the person in the browser");
        ReadinessFixture f;
        KiroRun kiro(f, opened_session + asks_browser);
        // Here the call has already answered, so what the quit has to end is the thread behind it
        // and the runner.
        auto const first = sign_in_corvane(*f.supervisor, AgentId::Kiro, "main", quick_passes());
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(*first, "https://auth.test/start?s=1");
        ::testing::internal::CaptureStderr();
        shut_down(*f.supervisor, quick_exit);
        std::string const logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged.find("did not end"), std::string::npos) << logged;
        EXPECT_TRUE(eventually([&] { return leftover_members(kiro.process()).empty(); }));
        EXPECT_TRUE(slot_free(f, AgentId::Kiro));
    }
}

TEST(CorvaneSignIn, ASignInRunnerThatFails) {
    struct Case {
        std::string what;
        std::string script;
        std::optional<NotReady> reason;
        ErrorCode code;
        std::string message;
        std::chrono::milliseconds request_limit = 20s;
    };
    // The scripts fail at initialize, at session/new and after the session is open. The agent's
    // error is passed on without its "Internal error: " prefix. A failed status without
    // failedAuthorization means that the server was not reached, so no browser is asked for. That
    // last case starts from a wrong account, which shows that Kiro's runner serves this reason
    // too.
    std::vector<Case> const cases = {
        {"initialize refused",
         R"({"on": "initialize", "error": {"code": -32603, "message": "Internal error: no storage"}})" "\n",
         std::nullopt, ErrorCode::Internal, "no storage"},
        {"session/new unanswered",
         std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
             R"({"expect": "session/new"})" "\n" R"({"hang": true})" "\n",
         // The limit holds for the initialize before it too, which a loaded machine can take a
         // while to answer: long enough for that, short enough not to hold the test up for long.
         std::nullopt, ErrorCode::Internal, "The session runner did not answer session/new.", 3s},
        {"the runner ends", std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                R"({"expect": "session/new"})" "\n" R"({"exit": 0})" "\n",
         std::nullopt, ErrorCode::Internal, "agent process exited"},
        {"no word from the agent", opened_session + R"({"hang": true})" "\n", std::nullopt, ErrorCode::Internal,
         "Kiro did not sign in to corvane."},
        {"the server fails", opened_session + status_line(R"("status": "failed")"),
         NotReady{NotReady::CorvaneWrongAccount{"corvane", std::nullopt, std::nullopt}}, ErrorCode::Internal,
         "Kiro could not reach corvane."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ReadinessFixture f;
        KiroRun kiro(f, c.script);
        // Replaces the signed-out reason that KiroRun has just set, so it has to come after it.
        if (c.reason) set_reason(f, AgentId::Kiro, *c.reason);
        (void)f.runner_events();
        auto times = quick_passes();
        times.request_limit = c.request_limit;
        auto pending = std::async(std::launch::async,
                                  [&] { return sign_in_corvane(*f.supervisor, AgentId::Kiro, "main", times); });
        auto const answer = kiro.answer_while_time_passes(pending, 31s);
        expect_error(answer, c.code, c.message);
        EXPECT_EQ(runner_events_until_free(f, AgentId::Kiro), 1u);
        EXPECT_TRUE(eventually([&] { return leftover_members(kiro.process()).empty(); }));
        EXPECT_TRUE(f.host.opened().empty());
    }
}

// A keychain whose every read fails.
class ClosedKeychain final : public KeyValueStore {
public:
    // An error and not an empty value: nullopt would mean that nothing is stored under the key,
    // which is a different case from a keychain that cannot be read.
    std::expected<std::optional<std::string>, std::string> get(std::string_view) const override {
        return std::unexpected(std::string("the keychain is locked"));
    }
    void put(std::string, std::string) override {}
};

TEST(CorvaneSignIn, AClosedKeychainStartsNoRunnerAndFreesTheSlot) {
    ReadinessFixture f(std::nullopt, default_rest_after, std::make_shared<ClosedKeychain>());
    KiroRun kiro(f, opened_session);
    (void)f.runner_events();
    // The answer is a fixed sentence; the keychain's own text is not passed on.
    expect_error(sign_in_corvane(*f.supervisor, AgentId::Kiro, "main", quick_passes()), ErrorCode::Internal,
                 "The keychain did not open.");
    // Read once and not polled: the slot must be free by the time the error is answered.
    EXPECT_FALSE(f.supervisor->lock()->corvane_sign_ins.contains(AgentId::Kiro));
    EXPECT_EQ(f.runner_events(), 1u);
    // Only acp writes the pid file, so probes may have run without failing this check.
    EXPECT_FALSE(std::filesystem::exists(kiro.pid)) << "no runner";
}

TEST(AgentReasonForWindow, AWindowWithoutAnAccountSeesTheLastCheck) {
    ReadinessFixture f;
    set_reason(f, AgentId::Codex, signed_out);
    // Codex has an entry and gives its reason; Kiro has none, which is an empty answer and not an
    // error.
    EXPECT_EQ(agent_reason_for_window(*f.supervisor, AgentId::Codex, "main"), signed_out);
    EXPECT_EQ(agent_reason_for_window(*f.supervisor, AgentId::Kiro, "main"), std::nullopt) << "never checked";
}

}  // namespace
}  // namespace corvane
