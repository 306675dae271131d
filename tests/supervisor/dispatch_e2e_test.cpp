// The runner-message dispatch end to end: the scripted fake agent's messages reach the dispatch
// through its inbox, and what the dispatch sends back reaches the agent (its log).
#include <gtest/gtest.h>

#include "running_session_support.hpp"
#include "supervisor/runner/dispatch.hpp"
#include "supervisor/runner/remote_control.hpp"

namespace corvane {
namespace {

using namespace dispatch_support;

// The trailing newline is part of the result, so that pieces joined with + form a script of one
// JSON object per line. dump() without an indent puts no line break inside the object.
std::string notify(std::string_view method, Json const& params) {
    return Json{{"notify", method}, {"params", params}}.dump() + "\n";
}

std::string stream(Json const& message) { return notify("_claude/sdkMessage", Json{{"message", message}}); }

// Matches a part of the text, so a chunk that was joined with others into one message is still
// found. It looks at live.entries and not at the transcripts kept by key.
bool has_text(SessionSlot const& slot, std::string_view text) {
    return std::ranges::any_of(slot.live.entries, [&](TranscriptEntry const& entry) {
        auto const* message = std::get_if<entry::Message>(&entry);
        return message != nullptr && message->text.find(text) != std::string::npos;
    });
}

TEST(DispatchThroughTheInbox, StopsReachTheAgentAndRateLimitsMakeOneEventPerBatch) {
    SupervisorFixture f;
    // The two reports differ in their reset time, 1790000000 against 1790000500, so one event for
    // the batch cannot come from the second report merely repeating the first.
    auto const limit = [](std::int64_t resets) {
        return Json{{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "rejected"}, {"resetsAt", resets}}}};
    };
    // Nothing is sent until "go" arrives. The tool call c1 comes before the task that names it in
    // tool_use_id, and "hang" keeps the process alive, so that it can still receive and log the
    // stop.
    std::string const script =
        R"({"expect": "go"})" "\n" +
        notify("session/update", Json{{"sessionId", "s-1"},
                                      {"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"},
                                                  {"title", "npm test"}, {"status", "in_progress"}}}}) +
        stream(Json{{"type", "system"}, {"subtype", "task_started"}, {"task_id", "t1"}, {"tool_use_id", "c1"}, {"task_type", "local_bash"},
                    {"description", "npm test"}}) +
        stream(limit(1790000000)) + stream(limit(1790000500)) + R"({"hang": true})" "\n";
    // The test takes the inbox itself, so that the four messages make one batch.
    RunningSession session(f, "s1", script, AgentId::ClaudeCode, false);
    ASSERT_TRUE(session.connection && session.inbox);
    {
        // The flag must stand before the batch is handled: the stop expected below is the answer
        // to a task that starts in a session standing down.
        auto state = f.supervisor->lock();
        find_slot(*state, "s1")->live.session.standing_down = true;
    }
    ASSERT_TRUE(session.connection->notify("go", Json::object()));
    std::vector<InboxMessage> batch;
    // One inbox message can hold several agent lines, so the count is taken after unpacking. Four
    // are due: the tool call, the task start and two rate limits. The batch is kept between tries,
    // so lines that arrive apart still add up.
    ASSERT_TRUE(eventually([&] {
        while (auto message = session.inbox->try_recv()) unpack_agent_lines(std::move(*message), batch);
        return batch.size() >= 4;
    }));
    (void)f.host.take_events();
    handle_inbox_message(*f.supervisor, "s1", std::move(batch));

    // Events from the session's setup were taken out and dropped just before the batch was
    // handled, so this counts what the batch itself published.
    std::size_t limits_events = 0;
    for (auto const& event : f.host.take_events())
        limits_events += std::holds_alternative<SessionEvent::Limits>(event) ? 1 : 0;
    EXPECT_EQ(limits_events, 1u);
    ASSERT_TRUE(eventually([&] { return received_request(session.received, "_corvane/stopTask").has_value(); }));
    // The stop speaks the agent's language: sessionId is the agent's "s-1" and not the slot's
    // "s1", and taskId is the task_id "t1" and not the tool call "c1".
    auto const stop = *received_request(session.received, "_corvane/stopTask");
    EXPECT_EQ(stop["params"], (Json{{"sessionId", "s-1"}, {"taskId", "t1"}}));
}

// The slot's generation decides whose messages count. When the old process ends, the slot must
// leave the old number without landing on the one a start already holds: with 1 running and 2
// handed out, the end has to move it to something else than 1 or 2.
TEST(DispatchThroughTheInbox, AnOldProcessEndingDuringAStartSharesNoGenerationWithTheNewOne) {
    SupervisorFixture f;
    RunningSession session(f, "s1", R"({"expect": "quit"})" "\n" R"({"exit": 0})" "\n", AgentId::Codex);
    ASSERT_TRUE(session.connection);
    auto const old_generation = session.generation;

    // A start copies the slot (its generation handed out) before the old process's end is dispatched.
    std::uint64_t new_generation = 0;
    {
        auto state = f.supervisor->lock();
        new_generation = ++find_slot(*state, "s1")->generation_counter;
    }
    ASSERT_TRUE(session.connection->notify("quit", Json::object()));
    // The runner becomes null when the inbox thread has dispatched the process's end, so the
    // generations are compared after that and not while the old process still counts.
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s1", [](SessionSlot& s) { return s.runner == nullptr; }); }));
    EXPECT_TRUE(slot_holds(f, "s1", [&](SessionSlot& s) {
        return s.runner_generation != new_generation && s.runner_generation != old_generation;
    }));

    // The start attaches its process with the generation it was given.
    auto const script = f.data.path() / "new-script.jsonl";
    // The stream is a temporary, closed at the end of this statement, so the whole script is on
    // disk before the agent is launched. "fresh" waits for "go", which is sent once the slot is
    // attached.
    std::ofstream(script) << R"({"expect": "session/new", "result": {"sessionId": "s-1"}})" "\n"
                          << R"({"expect": "go"})" "\n" << chunk("fresh") << R"({"hang": true})" "\n";
    auto spawned = launch_agent(f.supervisor->store().root(),
                                AgentLaunch{.program = FAKE_AGENT_PATH, .args = {script.string()},
                                            .folder = f.data.path(), .generation = new_generation});
    ASSERT_TRUE(spawned) << spawned.error().message;
    auto opened = wait_runner_answer(spawned->connection->request("session/new", Json::object()), deadline);
    ASSERT_TRUE(std::holds_alternative<runner_answer::Result>(opened));
    {
        // Connection, sender, generation and agent session id change under one lock, so nobody who
        // holds it sees the new process with the old number. The inbox thread starts afterwards
        // and then finds its messages' generation current.
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, "s1");
        slot->runner = spawned->connection;
        slot->inbox = spawned->inbox_sender;
        slot->runner_generation = new_generation;
        slot->acp_id = "s-1";
    }
    ASSERT_TRUE(start_inbox_thread(*f.supervisor, "s1", std::move(spawned->inbox_receiver)));

    // The old process's late messages change nothing; the new one's are applied.
    auto const late = acp::AgentNotification{
        "session/update", Json::parse(R"({"sessionId": "s-1", "update": {"sessionUpdate": "agent_message_chunk",
                                          "content": {"type": "text", "text": "late"}}})")};
    // The late message names the same agent session "s-1" as the new process, so nothing but its
    // generation marks it as old. It is handled before "go", hence it has had its chance by the
    // time "fresh" is seen.
    handle_inbox_message(*f.supervisor, "s1", {InboxMessage{old_generation, InboxMessage::Agent{late}}});
    ASSERT_TRUE(spawned->connection->notify("go", Json::object()));
    EXPECT_TRUE(eventually([&] { return slot_holds(f, "s1", [](SessionSlot& s) { return has_text(s, "fresh"); }); }));
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) {
        return !has_text(s, "late") && s.runner != nullptr;
    }));
}

TEST(DispatchThroughTheInbox, ARemoteControlSwitchOnAnsweredWithAnAddressIsOn) {
    SupervisorFixture f;
    // The wait for an answer sleeps on the manual clock: let each of its steps take real time, so
    // that the agent's answer comes first.
    f.clock.on_sleep([](Clock::Instant, Clock::Instant) { std::this_thread::sleep_for(10ms); });
    RunningSession session(f, "s1",
                           R"({"on": "_corvane/remoteControl", "result": {"answer": {"session_url": "https://remote.test/code/abc", "bridge_session_id": "b-1"}}})"
                           "\n",
                           AgentId::ClaudeCode);
    ASSERT_TRUE(session.connection);
    {
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, "s1");
        // State and request go together under one lock, so no other holder sees TurningOn without
        // its request on the way. The answer is then split: session_url becomes the address inside
        // On, and bridge_session_id goes to the slot's remote_bridge.
        set_remote_control(slot->live, RemoteControl::TurningOn{});
        request_remote_control(*f.supervisor, *slot, true);
    }
    EXPECT_TRUE(eventually([&] {
        return slot_holds(f, "s1", [](SessionSlot& s) {
            return s.live.session.remote == std::optional<RemoteControl>(RemoteControl::On{"https://remote.test/code/abc"}) &&
                   s.remote_bridge == "b-1";
        });
    }));
}

}  // namespace
}  // namespace corvane
