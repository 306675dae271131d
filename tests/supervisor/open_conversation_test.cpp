// Bringing a started agent up: `initialize` as the scripted fake agent reads it, and how replies
// become results or errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_agent_launch.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::SupervisorFixture;

using testing_support::read_file;

// Runs one scripted fake agent under a supervisor of its own and holds the connection to it. The
// script says what the agent answers; the log it writes shows what it was sent.
struct FakeSession {
    // Must stay the first member: the initialiser of received reads its data folder, and since
    // members are destroyed in reverse order, this session's hold on the connection ends before
    // the supervisor does.
    SupervisorFixture fixture;
    std::filesystem::path received = fixture.data.path() / "received.log";
    std::shared_ptr<acp::AcpConnection> connection;

    explicit FakeSession(std::string const& script_text, Environment environment = {})
        : fixture(std::move(environment)) {
        auto spawned = testing_support::launch_fake_agent(fixture, fixture.data.path() / "script.jsonl", script_text,
                                                          received);
        // A fatal gtest assertion can't be used in a constructor, so a failed launch leaves the
        // connection null and each test asserts it before use.
        if (!spawned) return;
        connection = std::move(spawned->connection);
    }
};

TEST(OpenConversation, InitializeParamsAreByteExactInTheAgentsLog) {
    struct Case {
        AgentId agent;
        std::string meta;
    };
    // Kiro gets a key of its own beside the common one; it comes first because the keys are
    // written in alphabetical order.
    Case const cases[] = {
        {AgentId::Codex, R"({"subagent-transcript":true})"},
        {AgentId::Kiro, R"({"kiro":{"secretStorage":true},"subagent-transcript":true})"},
    };
    for (auto const& c : cases) {
        FakeSession session(R"({"on": "initialize", "result": {"protocolVersion": 1, "agentInfo": {"name": "fake"}}})"
                            "\n");
        ASSERT_TRUE(session.connection);
        auto answer = initialize_runner(*session.fixture.supervisor, c.agent, *session.connection, 20s);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ((*answer)["agentInfo"]["name"], "fake");
        // The whole log is compared, so this checks the bytes of the request and also that the
        // agent had been sent nothing else by then.
        EXPECT_EQ(read_file(session.received),
                  R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":)" + c.meta +
                      R"(,"elicitation":{"form":{}},"fs":{"readTextFile":false,"writeTextFile":false},)"
                      R"("session":{"compaction":{},"notices":{}},"terminal":false},)"
                      R"("clientInfo":{"name":"corvane","version":"9.8.7"},"protocolVersion":1}})"
                      "\n");
    }
}

TEST(OpenConversation, RefusalsOfInitializeBecomeErrors) {
    {
        // Signed out: "runner-unavailable" with the agent's text.
        FakeSession session(R"({"on": "initialize", "error": {"code": -32000, "message": "Authentication required"}})"
                            "\n");
        ASSERT_TRUE(session.connection);
        auto answer = initialize_runner(*session.fixture.supervisor, AgentId::Codex, *session.connection, 20s);
        ASSERT_FALSE(answer);
        // The code -32000 makes this the unavailable error; the next block sends -32603 the same
        // way and gets Internal. Both keep the agent's own text as the message.
        EXPECT_EQ(answer.error().code, ErrorCode::RunnerUnavailable);
        EXPECT_EQ(answer.error().message, "Authentication required");
    }
    {
        FakeSession session(R"({"on": "initialize", "error": {"code": -32603, "message": "broken"}})"
                            "\n");
        ASSERT_TRUE(session.connection);
        auto answer = initialize_runner(*session.fixture.supervisor, AgentId::Codex, *session.connection, 20s);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, ErrorCode::Internal);
        EXPECT_EQ(answer.error().message, "broken");
    }
    {
        // The agent never answers: no answer within the limit.
        FakeSession session(R"({"hang": true})"
                            "\n");
        ASSERT_TRUE(session.connection);
        // The agent hangs, so the whole limit is waited out; 200 ms keeps that short, where the
        // tests that expect an answer allow 20 s.
        auto answer = initialize_runner(*session.fixture.supervisor, AgentId::Codex, *session.connection, 200ms);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, ErrorCode::Internal);
        EXPECT_EQ(answer.error().message, "The session runner did not answer initialize.");
    }
}

TEST(OpenConversation, RunnerRequestErrorTurnsEachReplyKind) {
    // A result passes through unchanged, while the other two kinds become errors. The method name
    // is there for the text of a missing answer.
    EXPECT_EQ(runner_request_error("session/new", runner_answer::Result{{{"sessionId", "s"}}}).value(),
              (acp::Json{{"sessionId", "s"}}));
    auto const none = runner_request_error("session/load", runner_answer::NoAnswer{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "The session runner did not answer session/load.");
    // A -32000 given as text is not the signed-out code.
    auto const text_code = runner_request_error("x", runner_answer::Error{{{"code", "-32000"}, {"message", "m"}}});
    ASSERT_FALSE(text_code);
    EXPECT_EQ(text_code.error().code, ErrorCode::Internal);
}

// Picks the requests of one method out of the agent's log, in the order they were received. The
// log holds one JSON value per line; a line that does not parse would throw and fail the test.
std::vector<acp::Json> received_requests(std::filesystem::path const& log, std::string_view method) {
    std::vector<acp::Json> found;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        auto value = acp::Json::parse(line);
        // The default keeps a message without a method from throwing: it compares as an empty name
        // and is passed over.
        if (value.value("method", "") == method) found.push_back(std::move(value));
    }
    return found;
}

TEST(OpenConversation, ANewConversationSendsOneRequestWithItsParameters) {
    FakeSession session(R"({"on": "session/new", "result": {"sessionId": "s-1"}})"
                        "\n");
    ASSERT_TRUE(session.connection);
    RunnerSpec spec;
    spec.agent = AgentId::Opencode;
    // Folders and an MCP entry are both given, so their absence from the request below is a choice
    // made for this agent and not missing input.
    OpenContext context{.working_folder = "/w", .additional_folders = {"/more"},
                        .mcp_entry = {{"name", "corvane"}, {"url", "http://x"}}};
    auto outcome = open_acp_session(*session.fixture.supervisor, *session.connection, spec,
                                    conversation_open::New{}, context, 20s);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->chrome);
    // The outcome carries the agent's answer as a RunnerAnswer, which still has to be turned into
    // its value or an error.
    auto const answer = runner_request_error("session/new", outcome->reply);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["sessionId"], "s-1");
    // The agent takes neither the program's entry nor further folders: an empty list, no key.
    auto const sent = received_requests(session.received, "session/new");
    ASSERT_EQ(sent.size(), 1u);
    // Compared as a whole object, so an additionalDirectories key would fail the test even with an
    // empty list.
    EXPECT_EQ(sent[0]["params"], (acp::Json{{"cwd", "/w"}, {"mcpServers", acp::Json::array()}, {"_meta", acp::Json::object()}}));
}

TEST(OpenConversation, ALoadCarriesTheIdAndTheFoldersForAnAgentThatTakesThem) {
    FakeSession session(R"({"on": "session/load", "result": {}})"
                        "\n");
    ASSERT_TRUE(session.connection);
    RunnerSpec spec;
    spec.agent = AgentId::Codex;
    OpenContext context{.working_folder = "/w", .resume_at = ResumeAt{"c-9", "m-1"}, .additional_folders = {"/more"},
                        .mcp_entry = {{"name", "corvane"}}};
    auto outcome = open_acp_session(*session.fixture.supervisor, *session.connection, spec,
                                    conversation_open::Load{"c-9"}, context, 20s);
    ASSERT_TRUE(outcome) << outcome.error().message;
    auto const sent = received_requests(session.received, "session/load");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"]["sessionId"], "c-9");
    // A single string in braces makes a JSON array of one element, so the expected value is
    // ["/more"].
    EXPECT_EQ(sent[0]["params"]["additionalDirectories"], (acp::Json{"/more"}));
    EXPECT_EQ(sent[0]["params"]["mcpServers"], (acp::Json::array({{{"name", "corvane"}}})));
}

// The session's resume point goes with a load of the conversation it was taken in, and with no
// other: a fallback to another conversation resumes that one whole.
TEST(OpenConversation, ALoadResumesAtThePointOnlyInItsOwnConversation) {
    struct Case {
        std::string point_in;
        acp::Json sent;
    };
    for (auto const& c : {Case{"c-9", "u-1"}, Case{"c-8", nullptr}}) {
        SCOPED_TRACE(c.point_in);
        FakeSession session(R"({"on": "session/load", "result": {}})"
                            "\n");
        ASSERT_TRUE(session.connection);
        RunnerSpec spec;
        spec.agent = AgentId::ClaudeCode;
        OpenContext context{.working_folder = "/w", .resume_at = ResumeAt{c.point_in, "u-1"}};
        auto outcome = open_acp_session(*session.fixture.supervisor, *session.connection, spec,
                                        conversation_open::Load{"c-9"}, context, 20s);
        ASSERT_TRUE(outcome) << outcome.error().message;
        auto const sent = received_requests(session.received, "session/load");
        ASSERT_EQ(sent.size(), 1u);
        // The log entries are const here, and a const Json must not be indexed with a missing key,
        // so _meta, claudeCode and options have to be present even when no resume point is sent.
        acp::Json const options = sent[0]["params"]["_meta"]["claudeCode"]["options"];
        // An absent key reads as null through the default, which is what the c-8 case expects; for
        // c-9 the value must be u-1.
        EXPECT_EQ(options.value("resumeSessionAt", acp::Json()), c.sent) << options.dump();
    }
}

TEST(OpenConversation, ChromeRefusedTwiceIsRetriedWithoutIt) {
    // The "expect" lines are used up in order, one per request: refused, refused, accepted. A
    // single "on" rule answers alike each time and could not let the third try succeed.
    FakeSession session(R"({"expect": "session/new", "error": {"code": -32603, "message": "no chrome"}})"
                        "\n"
                        R"({"expect": "session/new", "error": {"code": -32603, "message": "no chrome"}})"
                        "\n"
                        R"({"expect": "session/new", "result": {"sessionId": "s-2"}})"
                        "\n");
    ASSERT_TRUE(session.connection);
    RunnerSpec spec;
    spec.agent = AgentId::ClaudeCode;
    OpenContext context{.working_folder = "/w", .chrome = true};
    ::testing::internal::CaptureStderr();
    auto outcome = open_acp_session(*session.fixture.supervisor, *session.connection, spec,
                                    conversation_open::New{}, context, 20s);
    // Ends the capture before the first assertion that can leave the test, so stderr is restored
    // even when that one fails.
    auto const err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->chrome);
    EXPECT_TRUE(std::holds_alternative<runner_answer::Result>(outcome->reply));
    EXPECT_NE(err.find("corvane sessions: Claude Code refused --chrome twice; the session runs without it\n"),
              std::string::npos);
    auto const sent = received_requests(session.received, "session/new");
    ASSERT_EQ(sent.size(), 3u);
    // extraArgs marks a request that asks for Chrome. Two requests must have it and the third must
    // not, so one refusal alone does not drop the flag.
    auto const chrome_of = [](acp::Json const& request) {
        return request["params"]["_meta"]["claudeCode"]["options"].contains("extraArgs");
    };
    EXPECT_TRUE(chrome_of(sent[0]));
    EXPECT_TRUE(chrome_of(sent[1]));
    EXPECT_FALSE(chrome_of(sent[2]));
}

TEST(OpenConversation, ChromeRepliesThatAreNotRefusalsAreTakenAtOnce) {
    using runner_answer::Error;
    struct Case {
        RunnerAnswer reply;
        bool refusal;
    };
    // Of these codes only -32603 counts as a refusal, and not when data.settingsErrors is an
    // array, where even an empty one is enough; a text under that key changes nothing. The codes
    // -32000, -32002 and -32099 lie in the range JSON-RPC leaves to servers and are taken as they
    // are, like a result or a missing answer.
    Case const cases[] = {
        {runner_answer::Result{{}}, false},
        {runner_answer::NoAnswer{}, false},
        {Error{{{"code", -32099}}}, false},
        {Error{{{"code", -32000}}}, false},
        {Error{{{"code", -32002}}}, false},
        {Error{{{"code", -32603}, {"data", {{"settingsErrors", acp::Json::array()}}}}}, false},
        {Error{{{"code", -32603}, {"data", {{"settingsErrors", "text"}}}}}, true},
        {Error{{{"code", -32603}}}, true},
    };
    for (auto const& c : cases) EXPECT_EQ(rpc_error_is_refusal(c.reply), c.refusal);
}

TEST(OpenConversation, AResumeTheAgentDoesNotKnowTwiceFallsBackToTheStoredConversation) {
    // The script names only the method, so the third load succeeds whatever id it carries; the ids
    // are checked from the log at the end.
    FakeSession session(R"({"expect": "session/load", "error": {"code": -32002, "message": "unknown"}})"
                        "\n"
                        R"({"expect": "session/load", "error": {"code": -32002, "message": "unknown"}})"
                        "\n"
                        R"({"expect": "session/load", "result": {"modes": null}})"
                        "\n");
    ASSERT_TRUE(session.connection);
    RunnerSpec spec;
    spec.agent = AgentId::Opencode;
    OpenContext context{.working_folder = "/w"};
    ::testing::internal::CaptureStderr();
    auto result = load_session_with_fallback(*session.fixture.supervisor, *session.connection, spec, context,
                                             std::string("resume-1"), "stored-1", 20s);
    auto const err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.loaded_id, "stored-1");
    EXPECT_TRUE(result.fell_back);
    ASSERT_TRUE(result.outcome) << result.outcome.error().message;
    EXPECT_NE(err.find("corvane sessions: the conversation \"resume-1\" would not load; \"stored-1\" comes back in its place\n"),
              std::string::npos);
    auto const sent = received_requests(session.received, "session/load");
    // Two tries for resume-1, then one for stored-1: a single -32002 does not bring on the
    // fallback.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["params"]["sessionId"], "resume-1");
    EXPECT_EQ(sent[1]["params"]["sessionId"], "resume-1");
    EXPECT_EQ(sent[2]["params"]["sessionId"], "stored-1");
}

TEST(OpenConversation, AResumeEqualToTheStoredConversationIsLoadedOnceAndAnUnknownOneIsAnError) {
    // An "on" rule answers every load alike, so a second try would be answered too and show in the
    // count at the end.
    FakeSession session(R"({"on": "session/load", "error": {"code": -32002, "message": "unknown"}})"
                        "\n");
    ASSERT_TRUE(session.connection);
    RunnerSpec spec;
    spec.agent = AgentId::Opencode;
    auto result = load_session_with_fallback(*session.fixture.supervisor, *session.connection, spec,
                                             OpenContext{.working_folder = "/w"}, std::string("same"), "same", 20s);
    // With both ids equal there is nothing to fall back to, so the error comes back after one
    // request. loaded_id is filled in although the load failed.
    EXPECT_EQ(result.loaded_id, "same");
    EXPECT_FALSE(result.fell_back);
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error().code, ErrorCode::Internal);
    EXPECT_EQ(result.outcome.error().message, "unknown");
    EXPECT_EQ(received_requests(session.received, "session/load").size(), 1u);
}

TEST(OpenConversation, ANewAgentSessionNotesWhatTheAgentCanDoThenOpens) {
    testing_support::TempFolder home;  // no Codex configuration: a recent Codex stops at once
    FakeSession session(R"({"on": "session/new", "result": {"sessionId": "n-1"}})"
                        "\n",
                        Environment{{"HOME", home.path().string()}});
    ASSERT_TRUE(session.connection);
    auto& fixture = session.fixture;
    // The slot needs the id that is given to open_new_agent_session below, as the call notes what
    // the agent can do in that slot.
    SessionSlot& slot = fixture.add(testing_support::session_record("s1", "p1", "2026-01-01T00:00:00.000Z"));
    {
        // The block lets the lock go before the call below, which changes the same slot.
        auto state = fixture.supervisor->lock();
        state->agent_table[AgentId::Codex].status.version = "0.162.0";
        // Set to true first, so that the false checked at the end shows a write by the call and
        // not a default.
        slot.live.runner_names_steers = true;
    }
    RunnerSpec spec;
    spec.agent = AgentId::Codex;
    // Takes the place of the agent's reply to initialize, which this test does not send; it says
    // that steering is supported.
    acp::Json const initialized{{"_meta", {{"steering", {{"supported", true}}}}}};
    auto opened = open_new_agent_session(*fixture.supervisor, "s1", *session.connection, spec,
                                         OpenContext{.working_folder = "/w"}, initialized, 20s);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->result["sessionId"], "n-1");
    EXPECT_FALSE(opened->chrome);
    auto state = fixture.supervisor->lock();
    EXPECT_EQ(slot.steering_key, std::optional<std::string>("promptRequired"));
    EXPECT_TRUE(slot.live.runner_interrupts_main);
    EXPECT_FALSE(slot.live.runner_names_steers);  // Codex does not name the steers it takes
    EXPECT_TRUE(slot.live.runner_can_take_back);
}

TEST(OpenConversation, ANewAgentSessionThatIsSignedOutIsRunnerUnavailableWithItsReadiness) {
    FakeSession session(R"({"on": "session/new", "error": {"code": -32000, "message": "Authentication required"}})"
                        "\n");
    ASSERT_TRUE(session.connection);
    RunnerSpec spec;
    spec.agent = AgentId::Codex;
    // No session "gone" was added to the table, so there is no slot to note anything in; the
    // agent's error must still come back.
    auto opened = open_new_agent_session(*session.fixture.supervisor, "gone", *session.connection, spec,
                                         OpenContext{.working_folder = "/w"}, acp::Json::object(), 20s);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(opened.error().message, "Authentication required");
    // The signed-out error also carries the agent's readiness, so a caller learns which agent it
    // concerns and not only the message.
    ASSERT_TRUE(opened.error().not_ready);
    EXPECT_EQ(opened.error().not_ready->id, AgentId::Codex);
}

}  // namespace
}  // namespace corvane
