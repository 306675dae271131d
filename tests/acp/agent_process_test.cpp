// The connection and the process handle against the scripted fake agent, over real pipes.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "acp_test_support.hpp"
#include "fake_agent_support.hpp"
#include "../support/eventually.hpp"

namespace corvane::acp {
namespace {

using namespace corvane::acp::testing;

TEST(FakeAgentConnection, TheBytesSentAreExactlyTheProtocolLines) {
    FakeAgent agent(R"({"on": "initialize", "result": {"protocolVersion": 1}}
{"on": "session/new", "result": {"sessionId": "s-1"}}
)");
    auto& c = *agent.connection;
    // The keys are given with protocolVersion first, but the expected line has clientCapabilities
    // first: the JSON objects are written with their keys sorted.
    auto init = c.request("initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}});
    ASSERT_TRUE(c.notify("session/cancel", Json{{"sessionId", "s-0"}, {"_meta", {{"z", 1}}}}));
    // The agent never asked "r-1" or 3. Both answers are sent all the same, and each id keeps its
    // type, text or number, on the wire.
    ASSERT_TRUE(c.respond(Json("r-1"), Json{{"outcome", {{"outcome", "selected"}, {"optionId", "o/1"}}}}));
    ASSERT_TRUE(c.respond_error(Json(3), -32601, "Method not found"));
    auto created = c.request("session/new", Json{{"cwd", "/w é"}, {"mcpServers", Json::array()}});

    auto init_reply = wait_reply(init);
    ASSERT_TRUE(init_reply && init_reply->has_value());
    EXPECT_EQ((*init_reply)->at("protocolVersion"), 1);
    auto created_reply = wait_reply(created);  // the agent logs each line before answering it
    ASSERT_TRUE(created_reply && created_reply->has_value());
    EXPECT_EQ((*created_reply)->at("sessionId"), "s-1");

    // The session/new line went out last, so its reply means that the four lines before it are in
    // the file too. Only requests take a number from the connection: the first is 1, and after a
    // notification and two answers the next is 2. The é goes out as it is, not as an escape.
    EXPECT_EQ(read_file(agent.received),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{},"protocolVersion":1}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"session/cancel","params":{"_meta":{"z":1},"sessionId":"s-0"}})"
              "\n"
              R"({"id":"r-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"o/1","outcome":"selected"}}})"
              "\n"
              R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"
              "\n"
              R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w é","mcpServers":[]}})"
              "\n");
}

TEST(FakeAgentConnection, ErrorOutputLandsUnchangedInTheAdapterLog) {
    FakeAgent agent(R"({"stderr": "first line\n"}
{"stderr_hex": "00ff0d0a1b5b33316d"}
{"stderr": "no line feed at the end"}
{"exit": 0}
)");
    // The end of the agent's output says nothing about its error output, which is copied
    // separately. The log is complete only after the reset on the next line.
    ASSERT_TRUE(agent.delivered.wait_ended());
    agent.connection.reset();  // joins the copier
    // The length 9 is needed because the literal starts with a zero byte; built without it, the
    // string would stop there and be empty.
    EXPECT_EQ(read_file(agent.adapter_log),
              std::string("first line\n") + std::string("\x00\xff\r\n\x1b[31m", 9) + "no line feed at the end");
}

TEST(FakeAgentConnection, TheAdapterLogIsAppendedTo) {
    TempDir dir;
    // The file has a line before the connection opens it, so opening it with truncation would lose
    // "earlier run" and fail the comparison at the end.
    auto log = dir.write("adapter.log", "earlier run\n");
    auto script = dir.write("s.jsonl", "{\"stderr\": \"later run\\n\"}\n{\"exit\": 0}\n");
    platform::SpawnRequest request{.program = FAKE_AGENT_PATH, .args = {script.string()},
                                   .environment = platform::current_environment()};
    auto started = AgentProcess::spawn(std::move(request));
    ASSERT_TRUE(started);
    Delivered delivered;
    // The streams are moved into the connection, while the process handle is copied and stays
    // usable through started. If the start fails, value() throws and the test fails there.
    auto connection = AcpConnection::start({.streams = std::move(started->streams), .process = started->process,
                                            .deliver = delivered.sink(), .hook = {}, .log_path = log}).value();
    ASSERT_TRUE(delivered.wait_ended());
    // Lets the connection finish its copying before the log is read.
    connection.reset();
    EXPECT_EQ(read_file(log), "earlier run\nlater run\n");
}

TEST(FakeAgentConnection, WhenTheAgentExitsEveryWaiterFailsBeforeTheEnd) {
    // The events are recorded from callbacks that may run on the connection's threads, so each
    // access takes the lock. Mutex and list are declared before the connection and so outlive its
    // callbacks.
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    TempDir dir;
    // The agent reads the three requests, answers none and exits, so all three are still waiting
    // when its output ends.
    auto script = dir.write("s.jsonl", R"({"expect": "a"}
{"expect": "b"}
{"expect": "c"}
{"exit": 3}
)");
    platform::SpawnRequest request{.program = FAKE_AGENT_PATH, .args = {script.string()},
                                   .environment = platform::current_environment()};
    auto started = AgentProcess::spawn(std::move(request));
    ASSERT_TRUE(started);
    std::atomic<bool> ended{false};
    auto connection = AcpConnection::start(
        {.streams = std::move(started->streams), .process = started->process,
         .deliver = [&](std::vector<AgentMessage>&& batch) {
             for (auto& m : batch)
                 if (std::holds_alternative<AgentEnded>(m)) {
                     // Recorded before the flag is set: the test reads the list as soon as it sees
                     // ended, and would otherwise miss this last entry.
                     record("ended");
                     ended = true;
                 }
         },
         .hook = {},
         .log_path = std::nullopt}).value();
    // Each callback records either a success or the code and message of its failure. The three
    // failures must all stand before "ended" in the list; the exit code 3 appears in none of them.
    for (char const* method : {"a", "b", "c"})
        connection->send_request(method, nullptr, [&](RpcReply reply) {
            record(reply ? "success" : std::to_string(reply.error().code()) + " " + reply.error().message());
        });
    ASSERT_TRUE(tests::eventually([&] { return ended.load(); }, hang_guard)) << "the end was never delivered";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events, (std::vector<std::string>{"-32099 agent process exited", "-32099 agent process exited",
                                                    "-32099 agent process exited", "ended"}));
    }
    // A request to the dead agent fails at once.
    auto late = connection->request("d", nullptr);
    // Taken without waiting, so the failure must already be there when request returns.
    auto reply = late.try_take();
    ASSERT_TRUE(reply && !reply->has_value());
    EXPECT_EQ(reply->error().code(), -32099);
}

TEST(FakeAgentConnection, TheAgentsOwnRequestsAreAnsweredAndItGoesOn) {
    FakeAgent agent(R"({"request": "session/request_permission", "params": {"options": []}, "wait": true}
{"request": "fs/read_text_file", "id": "text-id", "wait": true}
{"notify": "done"}
)");
    auto& delivered = agent.delivered;
    ASSERT_TRUE(delivered.wait_for_count(1));
    // The index follows the count waited for: the first message is at 0 once one has arrived.
    // std::get throws if the message is of another kind, which fails the test.
    auto first = std::get<AgentRequest>(delivered.messages()[0]);
    EXPECT_EQ(first.id, 0);  // the agent counts its own ids from 0
    ASSERT_TRUE(agent.connection->respond(first.id, Json{{"outcome", {{"outcome", "cancelled"}}}}));
    ASSERT_TRUE(delivered.wait_for_count(2));
    // This request brings an id of its own, which is text, and the answer must carry "text-id"
    // back unchanged. The script gives it no params, and these arrive as null.
    auto second = std::get<AgentRequest>(delivered.messages()[1]);
    EXPECT_TRUE(second.params.is_null());
    ASSERT_TRUE(agent.connection->respond_error(second.id, -32601, "Method not found"));
    ASSERT_TRUE(delivered.wait_for_count(3));
    EXPECT_EQ(std::get<AgentNotification>(delivered.messages()[2]).method, "done");
    EXPECT_EQ(read_file(agent.received),
              R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})"
              "\n"
              R"({"error":{"code":-32601,"message":"Method not found"},"id":"text-id","jsonrpc":"2.0"})"
              "\n");
}

TEST(FakeAgentConnection, OutputThatEndsWhileTheAgentRunsEndsTheConnectionButNotTheAgent) {
    FakeAgent agent(R"({"expect": "a"}
{"close_stdout": true}
{"hang": true}
)");
    // Sent without an answer to come: the script reads it, closes its output and hangs. The waiter
    // must therefore fail on the end of the output alone, with the same message as for an exit.
    auto waiting = agent.connection->request("a", nullptr);
    ASSERT_TRUE(agent.delivered.wait_ended());
    auto reply = wait_reply(waiting);
    ASSERT_TRUE(reply && !reply->has_value());
    EXPECT_EQ(reply->error().message(), "agent process exited");
    auto const& process = agent.connection->process();
    EXPECT_FALSE(process->stopped());  // a plain end of output is no fault
    EXPECT_FALSE(live_processes_of_group(process->group()).empty());
    // Copied out because the process is reached through the connection, which the next line lets
    // go. The number is still needed to look for processes left in the group.
    pid_t group = process->group();
    agent.connection.reset();
    EXPECT_TRUE(live_processes_after_stop(group).empty());
}

struct Wrapper {
    char const* name;
    std::vector<std::string> argv;
    bool needs_node = false;
};

class StoppingTheAgent : public ::testing::TestWithParam<Wrapper> {};

TEST_P(StoppingTheAgent, StopsOnceAndLeavesNoLiveProcessOfItsGroup) {
    // A copy, because the path of Node.js may be inserted below and the parameter itself is const.
    auto wrapper = GetParam().argv;
    if (GetParam().needs_node) {
        auto node = find_node();
        if (!node) GTEST_SKIP() << "Node.js is not installed; the node-style wrapper case cannot run";
        wrapper.insert(wrapper.begin(), *node);
    }
    // The agent starts a child that keeps its output open, says it is ready, and hangs.
    FakeAgent agent(R"({"fork_holder": true}
{"notify": "ready"}
{"hang": true}
)", wrapper);
    ASSERT_TRUE(agent.connection);
    // The "ready" message comes after the child was started, so the count of processes below
    // cannot run too early.
    ASSERT_TRUE(agent.delivered.wait_for_count(1));
    auto const& process = agent.connection->process();
    pid_t group = process->group();
    // The agent and the child holding its output make two. A wrapper adds itself, so this is a
    // lower bound and not an exact number.
    EXPECT_GE(live_processes_of_group(group).size(), 2u);

    agent.connection->kill();
    EXPECT_TRUE(process->stopped());
    EXPECT_TRUE(live_processes_after_stop(group).empty());
    agent.connection->kill();  // the second stop does nothing more
    EXPECT_TRUE(process->stopped());
    // The process started leads its own group, so its pid is the group's number, and the handle
    // still gives it after the stop. With a wrapper it is the wrapper's pid, not the agent's.
    EXPECT_EQ(process->pid(), group);
    ASSERT_TRUE(agent.delivered.wait_ended());
}

// In the shell case "sh" fills $0 and the agent's command becomes "$@". The exit after it matters:
// a shell may replace itself with a lone last command, and then no wrapper would be left. In the
// node case the arguments after the -e script start at process.argv[1], the inherited stdio hands
// the pipes on to the agent, and a null code, which means an end by signal, becomes 1. The names
// end up in test names, so they hold only letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Wrappers, StoppingTheAgent,
    ::testing::Values(Wrapper{"direct", {}},
                      Wrapper{"shell_wrapper", {"/bin/sh", "-c", "\"$@\"; exit $?", "sh"}},
                      Wrapper{"node_wrapper",
                              {"-e",
                               "const c = require('child_process').spawn(process.argv[1], process.argv.slice(2),"
                               " {stdio: 'inherit'}); c.on('exit', (code) => process.exit(code ?? 1));"},
                              true}),
    [](auto const& info) { return std::string(info.param.name); });

// The pids the fake agent's "escape" step reported: a child in a new session, a double-forked
// daemon, a child in a group of its own.
std::vector<pid_t> escaped_pids(FakeAgent& agent) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that gives one. On any failure the list comes back empty, and the caller's check for three
    // pids ends the test.
    EXPECT_TRUE(agent.delivered.wait_for_count(1));
    auto const messages = agent.delivered.messages();
    if (messages.empty()) return {};
    auto const* note = std::get_if<AgentNotification>(&messages[0]);
    if (note == nullptr || note->method != "escaped") return {};
    return note->params.at("pids").get<std::vector<pid_t>>();
}

TEST(FakeAgentProcess, DescendantsThatLeftTheGroupEndWithTheAgent) {
    enum class End { Stop, ReleaseLastOwner };
    for (End const end : {End::Stop, End::ReleaseLastOwner}) {
        FakeAgent agent(R"({"escape": true}
{"hang": true}
)");
        auto const escaped = escaped_pids(agent);
        ASSERT_EQ(escaped.size(), 3u);
        // Without this check the one at the end would pass even if the three had never run.
        for (pid_t pid : escaped) EXPECT_TRUE(is_live_process(pid));
        if (end == End::Stop) {
            agent.connection->kill();
            ASSERT_TRUE(agent.delivered.wait_ended());
        } else {
            agent.connection.reset();
        }
        // Comparing with an empty list makes a failure print the pids still running. The number
        // after it tells the ends apart: 0 for Stop, 1 for ReleaseLastOwner.
        EXPECT_EQ(processes_still_running(escaped), std::vector<pid_t>{}) << static_cast<int>(end);
    }
}

TEST(FakeAgentProcess, TheReaderEndsWhenTheAgentExitsThoughAProcessItStartedHoldsTheOutput) {
    FakeAgent agent(R"({"fork_holder": true}
{"notify": "ready"}
{"expect": "go"}
{"exit": 0}
)");
    ASSERT_TRUE(agent.delivered.wait_for_count(1));
    // Sent before "go", so it is certainly waiting when the agent exits.
    auto waiting = agent.connection->request("never-answered", nullptr);
    ASSERT_TRUE(agent.connection->notify("go", nullptr));
    // The holder keeps the output open; the agent's end alone must end the reader.
    auto reply = wait_reply(waiting);
    ASSERT_TRUE(reply) << "the waiting request got neither a reply nor a failure";
    ASSERT_FALSE(reply->has_value());
    EXPECT_EQ(reply->error().code(), -32099);
    EXPECT_EQ(reply->error().message(), "agent process exited");
    ASSERT_TRUE(agent.delivered.wait_ended());
    // Counted here and again after the reset at the end: letting the connection go must not
    // deliver a second end.
    EXPECT_EQ(agent.delivered.ended(), 1);
    // Still held by its owner, not stopped: a plain end of the agent.
    ASSERT_TRUE(agent.connection);
    EXPECT_FALSE(agent.connection->process()->stopped());
    pid_t const group = agent.connection->process()->group();
    EXPECT_FALSE(live_processes_of_group(group).empty());  // the holder
    auto late = agent.connection->request("later", nullptr);
    auto failed = late.try_take();
    ASSERT_TRUE(failed && !failed->has_value());
    EXPECT_EQ(failed->error().code(), -32099);
    agent.connection.reset();
    EXPECT_TRUE(live_processes_after_stop(group).empty());
    EXPECT_EQ(agent.delivered.ended(), 1);
}

TEST(FakeAgentProcess, StoppingAnAgentThatAlreadyExitedIsQuiet) {
    FakeAgent agent(R"({"exit": 0}
)");
    ASSERT_TRUE(agent.delivered.wait_ended());
    auto const& process = agent.connection->process();
    // Kept to show that the handle gives the same pid after the stop. Although there is nothing
    // left to kill, stopped() still turns true.
    pid_t pid = process->pid();
    agent.connection->kill();
    EXPECT_TRUE(process->stopped());
    EXPECT_EQ(process->pid(), pid);
}

TEST(FakeAgentProcess, LettingTheLastOwnerGoStopsTheAgent) {
    FakeAgent agent(R"({"notify": "ready"}
{"hang": true}
)");
    ASSERT_TRUE(agent.delivered.wait_for_count(1));
    pid_t group = agent.connection->process()->group();
    // Shows that the group has a live process first, so that finding none after the reset means
    // something.
    ASSERT_FALSE(live_processes_of_group(group).empty());
    agent.connection.reset();
    EXPECT_TRUE(live_processes_after_stop(group).empty());
}

TEST(FakeAgentProcess, InvalidUtf8StopsTheAgent) {
    ::testing::internal::CaptureStderr();
    FakeAgent agent(R"({"notify": "before"}
{"raw_hex": "7b2278223a22ff227d0a"}
{"hang": true}
)");
    // The capture starts before the agent does, and is read only once the end is delivered. This
    // relies on the connection writing its line and stopping the process before it delivers the
    // end.
    ASSERT_TRUE(agent.delivered.wait_ended());
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "corvane sessions: agent output ended (invalid UTF-8); its process is stopped\n");
    auto const& process = agent.connection->process();
    EXPECT_TRUE(process->stopped());
    EXPECT_TRUE(live_processes_after_stop(process->group()).empty());
    // The invalid line gives no message of its own, not even a skipped one.
    EXPECT_EQ(agent.delivered.count(), 2u);  // "before", then the end
}

TEST(FakeAgentProcess, AReadErrorStopsTheAgent) {
    TempDir dir;
    auto script = dir.write("s.jsonl", "{\"hang\": true}\n");
    platform::SpawnRequest request{.program = FAKE_AGENT_PATH, .args = {script.string()},
                                   .environment = platform::current_environment()};
    auto started = AgentProcess::spawn(std::move(request));
    ASSERT_TRUE(started);
    // Reading a folder fails: the reader's output gives a read error at once.
    started->streams.output.reset(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    Delivered delivered;
    ::testing::internal::CaptureStderr();
    auto connection = AcpConnection::start({.streams = std::move(started->streams), .process = started->process,
                                            .deliver = delivered.sink(), .hook = {}, .log_path = std::nullopt}).value();
    ASSERT_TRUE(delivered.wait_ended());
    // The text in parentheses is the system's own for reading a folder. The line must be written
    // before the end is delivered, or the capture would be empty here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "corvane sessions: agent output ended (Is a directory); its process is stopped\n");
    // The test still holds its own copy of the process handle, so the stop came from the read
    // error and not from the last owner letting go.
    EXPECT_TRUE(started->process->stopped());
    EXPECT_TRUE(live_processes_after_stop(started->process->group()).empty());
}

TEST(FakeAgentProcess, AgentsStopInParallelOnThreadsOfTheirOwn) {
    std::vector<std::unique_ptr<FakeAgent>> agents;
    std::vector<pid_t> groups;
    for (int i = 0; i < 3; ++i) {
        agents.push_back(std::make_unique<FakeAgent>("{\"notify\": \"ready\"}\n{\"hang\": true}\n"));
        ASSERT_TRUE(agents.back()->delivered.wait_for_count(1));
        // Noted now because the connection is moved away below, after which agent->connection is
        // empty.
        groups.push_back(agents.back()->connection->process()->group());
    }
    std::vector<std::thread> stoppers;
    // Each thread becomes the owner of one connection. All three are joined before the groups are
    // checked, so every stop has finished by then.
    for (auto& agent : agents) stoppers.emplace_back(stop_agent_on_thread, std::move(agent->connection));
    for (auto& t : stoppers) t.join();
    for (pid_t group : groups) EXPECT_TRUE(live_processes_after_stop(group).empty());
}

TEST(FakeAgentProcess, AnAgentThatStopsReadingBlocksNoOtherCallerAndNoOtherConnection) {
    FakeAgent stuck(R"({"stop_reading": true}
{"hang": true}
)");
    FakeAgent healthy(R"({"on": "ping", "result": "pong"}
)");
    // Five MiB is far more than a pipe holds, so the write cannot finish while the agent does not
    // read. The request must return all the same.
    std::string prompt(5 * 1024 * 1024, 'p');
    auto big = stuck.connection->request("session/prompt", Json{{"prompt", prompt}});
    // Every other send on the stuck connection still returns, from this thread and from another.
    EXPECT_TRUE(stuck.connection->notify("session/cancel", Json{{"sessionId", "s"}}));
    // Joined at once, so a send that blocked would hang the test here.
    std::thread other([&] { auto again = stuck.connection->request("more", nullptr); });
    other.join();
    // And another connection works on.
    auto ping = healthy.connection->request("ping", nullptr);
    auto pong = wait_reply(ping);
    ASSERT_TRUE(pong && pong->has_value());
    EXPECT_EQ(**pong, "pong");
    // Checked after the healthy agent's reply, which shows that the big request was still stuck
    // while the other connection did its work.
    EXPECT_FALSE(big.settled());
    stuck.connection.reset();  // stopping it does not wait for the write either
    // Taken without waiting: the reset must have failed the pending request by the time it
    // returns.
    auto failed = big.try_take();
    ASSERT_TRUE(failed && !failed->has_value());
    EXPECT_EQ(failed->error().code(), -32099);
}

}  // namespace
}  // namespace corvane::acp
