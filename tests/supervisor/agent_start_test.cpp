// Starting a session's agent: the scripted fake agent (or a shell) behind a real connection, its
// messages in the session's inbox, its error output in the shared adapter log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "supervisor/runner/agent_start.hpp"
#include "supervisor/inbox.hpp"
#include "supervisor_test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::SupervisorFixture;
using testing_support::TempFolder;
using testing_support::next_message;

using testing_support::read_file;

// A delivered inbox message as the inbox thread reads it: a batch of the agent's becomes its messages.
std::vector<InboxMessage> agent_messages(InboxMessage message) {
    // The message is consumed here: callers pass theirs with std::move and afterwards read the
    // returned list alone.
    std::vector<InboxMessage> out;
    unpack_agent_lines(std::move(message), out);
    return out;
}

// The end arrives as a message like the others and may share a batch with earlier lines, so the
// whole unpacked list is searched. get_if gives null for another kind of payload, which then
// counts as no match.
bool holds_end(std::vector<InboxMessage> const& messages) {
    return std::ranges::any_of(messages, [](InboxMessage const& message) {
        auto const* agent = std::get_if<InboxMessage::Agent>(&message.payload);
        return agent != nullptr && std::holds_alternative<acp::AgentEnded>(agent->message);
    });
}

void write_file(std::filesystem::path const& path, std::string const& text) {
    // An ofstream creates a missing file but not a missing folder. The stream below is a
    // temporary, so the text is flushed and the file closed before the function returns and a
    // child can read it.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(AgentStart, MessagesReachTheInboxInOrderWithTheGenerationAndTheErrorOutputIsAppendedToTheLog) {
    TempFolder store;
    auto const log = store.path() / "logs" / "adapter.log";
    write_file(log, "earlier run\n");
    auto const script = store.path() / "script.jsonl";
    // Five steps give three inbox messages: the notification, the request and the end. The two
    // error-output steps must show up in the log and nowhere else.
    write_file(script,
               "{\"notify\": \"session/update\", \"params\": {\"n\": 1}}\n"
               "{\"request\": \"session/request_permission\", \"params\": {\"n\": 2}}\n"
               "{\"stderr_hex\": \"00ff0a\"}\n"
               "{\"stderr\": \"second\\n\"}\n"
               "{\"exit\": 0}\n");
    AgentLaunch launch{.program = FAKE_AGENT_PATH,
                       .args = {script.string()},
                       .folder = store.path(),
                       .environment = {},
                       .generation = 7};
    // The launch is moved away, so nothing below may read it; the folder and generation are
    // checked against literals instead.
    auto spawned = launch_agent(store.path(), std::move(launch));
    ASSERT_TRUE(spawned) << spawned.error().message;
    EXPECT_EQ(adapter_log_path(store.path()), log);

    std::vector<acp::AgentMessage> got;
    // empty() is tested first because back() on an empty vector is undefined. An end that was not
    // the last of its batch would keep the loop going, and the timed wait below would then fail
    // the test rather than hang it.
    while (got.empty() || !std::holds_alternative<acp::AgentEnded>(got.back())) {
        auto message = next_message(spawned->inbox_receiver);
        ASSERT_TRUE(message) << "no message in time";
        EXPECT_EQ(message->generation, 7u);
        for (auto& unpacked : agent_messages(std::move(*message))) {
            // The batch and its parts are both checked, since unpacking has to carry the
            // generation over to each message it makes.
            EXPECT_EQ(unpacked.generation, 7u);
            auto* agent = std::get_if<InboxMessage::Agent>(&unpacked.payload);
            ASSERT_TRUE(agent);
            got.push_back(std::move(agent->message));
        }
    }
    ASSERT_EQ(got.size(), 3u);
    auto const* update = std::get_if<acp::AgentNotification>(&got[0]);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->method, "session/update");
    EXPECT_EQ(update->params, (acp::Json{{"n", 1}}));
    auto const* ask = std::get_if<acp::AgentRequest>(&got[1]);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->method, "session/request_permission");
    // The script names no id for its request; the id expected for this first request is 0.
    EXPECT_EQ(ask->id, acp::Json(0));

    spawned->connection.reset();  // joins the copier, so the log is complete
    // The length 3 is needed: the bytes begin with a zero byte, and without a length the string
    // would end there and be empty. "earlier run" in front shows that the start did not truncate
    // the log.
    EXPECT_EQ(read_file(log), std::string("earlier run\n") + std::string("\x00\xff\n", 3) + "second\n");
}

TEST(AgentStart, TheChildGetsExactlyTheGivenEnvironmentAndFolderAndALaterPairWins) {
    TempFolder store;
    auto const folder = store.path() / "work";
    std::filesystem::create_directories(folder);
    // The shell reports on its error output, so the log becomes the answer. ${HOME-unset} prints
    // "unset" when HOME is absent, which exposes a variable inherited from the test's own process.
    AgentLaunch launch{.program = "/bin/sh",
                       .args = {"-c", "printf '%s|%s|%s|%s' \"$A\" \"${HOME-unset}\" \"$(pwd)\" \"$B\" >&2"},
                       .folder = folder,
                       .environment = {{"A", "first"}, {"B", "b"}, {"A", "second"}},
                       .generation = 1};
    auto spawned = launch_agent(store.path(), std::move(launch));
    ASSERT_TRUE(spawned) << spawned.error().message;
    // The end is awaited before the connection is dropped, so the shell has had time to print.
    while (true) {
        auto message = next_message(spawned->inbox_receiver);
        ASSERT_TRUE(message) << "no end in time";
        if (holds_end(agent_messages(std::move(*message)))) break;
    }
    spawned->connection.reset();
    // A had "first" and then "second", and the later one is printed. The folder is made canonical
    // because pwd reports the resolved path, while the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(read_file(adapter_log_path(store.path())),
              "second|unset|" + std::filesystem::canonical(folder).string() + "|b");
}

TEST(AgentStart, AProgramThatCannotStartIsRunnerUnavailable) {
    TempFolder store;
    auto spawned = launch_agent(store.path(), AgentLaunch{.program = (store.path() / "missing").string(),
                                                          .folder = store.path()});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_TRUE(spawned.error().message.starts_with("The session runner did not start: ")) << spawned.error().message;
    // The prefix check would also pass with no reason after it; the size comparison demands at
    // least one more character.
    EXPECT_GT(spawned.error().message.size(), std::string_view("The session runner did not start: ").size());
}

// The whole start for an agent whose own program speaks the protocol: its launch arguments, the
// supervisor's environment filtered for it, the adapter's pairs, then the RunnerSpec's extra pairs last.
TEST(AgentStart, ASessionRunnerGetsTheAdaptersArgumentsAndTheExtraPairsLast) {
    SupervisorFixture fixture(Environment{{"PATH", "/usr/bin:/bin"}, {"KEEP", "kept"}});
    auto const folder = fixture.data.path() / "work";
    // The adapter's only argument is "acp": the shell runs it as a script from the session folder.
    write_file(folder / "acp",
               "printf '%s|%s|%s|%s' \"$KEEP\" \"$PATH\" \"$(pwd)\" \"${OPENCODE_CONFIG_CONTENT+set}\" >&2\n");
    RunnerSpec spec;
    spec.agent = AgentId::Opencode;
    // PATH now comes from two places: "/usr/bin:/bin" in the supervisor's environment and this
    // longer value. The log must show this one, which proves that the extra pairs override.
    spec.extra_environment = {{"PATH", "/extra/bin:/usr/bin:/bin"}};
    auto spawned = spawn_session_runner(*fixture.supervisor, spec, folder, "/bin/sh", 3, "", {}, login_choice::None{});
    ASSERT_TRUE(spawned) << spawned.error().message;
    EXPECT_FALSE(spawned->login);
    while (true) {
        auto message = next_message(spawned->inbox_receiver);
        ASSERT_TRUE(message) << "no end in time";
        EXPECT_EQ(message->generation, 3u);
        if (holds_end(agent_messages(std::move(*message)))) break;
    }
    spawned->connection.reset();
    // ${OPENCODE_CONFIG_CONTENT+set} prints "set" whenever the variable exists, even if empty, so
    // the check does not depend on the adapter's value.
    EXPECT_EQ(read_file(adapter_log_path(fixture.supervisor->store().root())),
              "kept|/extra/bin:/usr/bin:/bin|" + std::filesystem::canonical(folder).string() + "|set");
}

TEST(AgentStart, AMissingAdapterProgramStartsNothing) {
    SupervisorFixture fixture;
    RunnerSpec spec;
    spec.agent = AgentId::ClaudeCode;  // runs through its adapter program, which the test folder lacks
    // The program path passed in exists, so the refusal comes from the missing adapter and not
    // from this argument.
    auto spawned = spawn_session_runner(*fixture.supervisor, spec, fixture.data.path(), "/bin/sh", 1, "", {},
                                        login_choice::None{});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().code, ErrorCode::RunnerUnavailable);
    EXPECT_EQ(spawned.error().message, "This copy of corvane is missing its session runner.");
    // The adapter log lives in "logs", so its absence shows that the refusal came before the log
    // was opened.
    EXPECT_FALSE(std::filesystem::exists(fixture.supervisor->store().root() / "logs"));
}

}  // namespace
}  // namespace corvane
