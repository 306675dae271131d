// Interrupting and cancelling a turn, and taking the stopped message back once the turn ended.
#include <gtest/gtest.h>

#include <algorithm>

#include "../supervisor/running_session_support.hpp"
#include "conversation/interrupts.hpp"
#include "conversation/rewinds.hpp"
#include "peer_session.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/start/life.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using namespace conversation_testing;

// The Interrupts tests write a busy state straight into the session's slot, call
// interrupt_session, then compare what the agent was sent, what was published and what the slot
// holds. The third argument tells an interrupt (true) from a cancel (false); the fourth asks for
// take-back. The TakeBack tests instead let a scripted agent run a turn to its cancelled end,
// after which the installed hook rewinds the conversation and take_rewound hands out the text.
// Slots are touched under the supervisor's lock, which is released again before interrupt_session
// is called.
PendingRequest permission_ask(std::string id, std::optional<std::string> subagent = std::nullopt) {
    PendingRequest::Permission ask;
    ask.request_id = std::move(id);
    ask.at = "2026-12-17T09:00:00.000Z";
    ask.tool_call.tool_call_id = "call-" + ask.request_id;
    ask.subagent_id = std::move(subagent);
    return ask;
}

// A running subagent in the background. Its id is also the key under which the tests register its
// task in agent_task_of_call, and the subagent_id its asks carry.
Subagent teammate(std::string id) {
    Subagent subagent;
    subagent.id = std::move(id);
    subagent.background = true;
    subagent.state = SubagentState::Running;
    subagent.started_at = "2026-12-17T09:00:00.000Z";
    return subagent;
}

class Interrupts : public ::testing::Test {
protected:
    // Drops the events published while the session was set up, so that a later take_events shows
    // only what the test itself caused.
    Interrupts() : agent(f) { (void)f.host.take_events(); }

    // A turn in flight with one open ask of the agent and one message waiting for the turn's end.
    std::string busy_turn() {
        // The status is refreshed last, once the turn, the ask and the waiting message are all in
        // place.
        return agent.with_slot([](SessionSlot& slot) {
            begin_turn(slot.live);
            slot.live.session.pending.push_back(permission_ask("r-1"));
            // Ties the ask to the id of the agent's request; the answer on the wire has to carry
            // this 7, not "r-1".
            slot.ask_ids["r-1"] = Json(7);
            // A waiting message lives in two places under one id: as an entry of the transcript
            // and in queued_messages. Dropping it has to clear both, which is why the id is
            // returned for the tests to look up.
            auto const waiting = add_prompt_entry(slot.live, "later", {}, true, false, std::nullopt);
            slot.queued_messages.push_back(QueuedMessage{waiting, "later", {}});
            refresh_status(slot.live);
            return waiting;
        });
    }
    [[nodiscard]] bool has_entry(std::string const& id) {
        return agent.with_slot([&](SessionSlot& slot) { return entry_index(slot.live.entries, id).has_value(); });
    }

    SupervisorFixture f;
    PeerSession agent;
};

TEST_F(Interrupts, AnIdleSessionHasNothingToStopAndNothingChanges) {
    // False is a successful answer meaning that nothing was stopped; an unknown session, as in the
    // last check, is an error instead.
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, true), false);
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", false, false), false);
    EXPECT_TRUE(agent.methods_written().empty());
    EXPECT_TRUE(f.host.take_events().empty()) << "nothing is published";
    EXPECT_EQ(interrupt_session(*f.supervisor, "nope", true, false).error().message, "No session nope on this PC");
}

TEST_F(Interrupts, APlainTurnIsCancelledWithItsAsksTheInterruptKeepsWaitingMessagesTheCancelDropsThem) {
    auto const waiting = busy_turn();
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, false), true);
    // The cancel is written before the answer to the open ask, and the test reads them in that
    // order.
    auto const cancel = agent.next();
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["method"], "session/cancel");
    auto const answer = agent.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 7);
    EXPECT_EQ((*answer)["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
    EXPECT_TRUE(agent.with_slot([](SessionSlot& slot) {
        return slot.live.session.pending.empty() && slot.queued_messages.size() == 1;
    }));
    EXPECT_TRUE(has_entry(waiting)) << "the interrupt keeps what waits";
    EXPECT_FALSE(f.host.take_events().empty());

    // The agent has not ended the turn yet, so there is still something to stop and a second
    // session/cancel goes out. A reply has no method and would show up as an empty string in
    // methods_written, so the exact list also proves that the ask is not answered twice.
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", false, false), true);
    EXPECT_EQ(agent.methods_written(), std::vector<std::string>{"session/cancel"});
    EXPECT_TRUE(agent.with_slot([](SessionSlot& slot) { return slot.queued_messages.empty(); }));
    EXPECT_FALSE(has_entry(waiting)) << "the cancel drops what waits";
    auto const events = f.host.take_events();
    EXPECT_TRUE(std::ranges::any_of(events, [&](SessionEvent const& event) {
        auto const* removed = std::get_if<SessionEvent::EntryRemoved>(&event);
        return removed != nullptr && removed->entry_id == waiting;
    }));
}

TEST_F(Interrupts, TheMainAgentStopsInPlaceWhileItsTeammatesRunOn) {
    auto [sender, receiver] = channel<InboxMessage>();
    // Sets up work on both sides: the teammate has its own task and its own ask, which must
    // survive, while the main agent has two tool calls in progress and an ask, which must end.
    agent.with_slot([&](SessionSlot& slot) {
        LiveSession& live = slot.live;
        begin_turn(live);
        live.runner_interrupts_main = true;
        live.session.subagents.push_back(teammate("mate"));
        live.agent_task_of_call["mate"] = "task-mate";
        // Registered as b, then a, while the stops are expected as task-a, then task-b: the order
        // of sending does not follow the order of registering.
        for (auto const& [call, task] : {std::pair{"c-b", "task-b"}, std::pair{"c-a", "task-a"}}) {
            live.tool_calls[call].status = ToolStatus::InProgress;
            live.agent_task_of_call[call] = task;
        }
        live.session.pending.push_back(permission_ask("r-mate", "mate"));
        live.session.pending.push_back(permission_ask("r-main"));
        slot.ask_ids["r-mate"] = Json(1);
        slot.ask_ids["r-main"] = Json(2);
        slot.inbox = sender;
        // The agent's later reply comes back through the inbox with this number, 3, which tells
        // which process it belongs to.
        slot.runner_generation = 3;
        slot.steering_key = "promptRequired";
        // This list must be empty after the interrupt, yet no stop is sent for "deferred": exactly
        // two stopTask messages are read before the steering one.
        live.tasks_to_stop = {"deferred"};
        refresh_status(live);
        EXPECT_EQ(busy_kind(live), InterruptScope::Main);
        return 0;
    });
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, false), true);

    // Messages are read in the order they were written: first the answer to the main agent's ask,
    // then the task stops, and the steering message last.
    auto const answered = agent.next();
    ASSERT_TRUE(answered);
    EXPECT_EQ((*answered)["id"], 2) << "only the main agent's ask is answered";
    std::vector<std::string> stopped;
    for (int i = 0; i < 2; ++i) {
        auto const stop = agent.next();
        ASSERT_TRUE(stop);
        EXPECT_EQ((*stop)["method"], "_corvane/stopTask");
        stopped.push_back((*stop)["params"]["taskId"]);
        EXPECT_EQ((*stop)["params"]["sessionId"], "agent-s1");
    }
    EXPECT_EQ(stopped, (std::vector<std::string>{"task-a", "task-b"}));
    auto const steering = agent.next();
    ASSERT_TRUE(steering);
    EXPECT_EQ((*steering)["method"], "_session/steering");
    EXPECT_EQ((*steering)["params"],
              (Json{{"_meta", {{"steering", {{"idleBehavior", "promptRequired"}, {"priority", "now"}}}}},
                    {"prompt",
                     Json::array({{{"type", "text"}, {"text", "[corvane: interrupt]"}},
                                  {{"type", "text"},
                                   {"text",
                                    "The person interrupted you. Do nothing more this turn: run no tool and start "
                                    "nothing new. Leave your teammates (the subagents you sent to the background) "
                                    "running, and do not message them. Reply with one line saying where you were, "
                                    "without a result:, needs input: or failed: line."}}})},
                    {"sessionId", "agent-s1"}}));
    // The stand-down is already recorded before the agent has answered the steering message, and
    // the teammate's ask is still open.
    agent.with_slot([](SessionSlot& slot) {
        EXPECT_TRUE(slot.live.session.standing_down);
        EXPECT_EQ(slot.live.stand_down_token, std::optional<std::uint64_t>(1));
        EXPECT_TRUE(slot.live.tasks_to_stop.empty());
        EXPECT_EQ(slot.live.session.pending.size(), 1u);
        if (!slot.live.session.pending.empty()) {
            EXPECT_EQ(slot.live.session.pending.front().request_id(), "r-mate");
        }
        return 0;
    });
    // interrupt_session returned true long before this reply. What the agent says about the
    // steering reaches the inbox as an InterruptReply, with the whole result object as its
    // outcome.
    agent.reply(*steering, Json{{"outcome", "injected"}});
    auto const reply = testing_support::next_message(receiver);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->generation, 3u) << "tagged with the process generation";
    auto const* interrupt = std::get_if<InboxMessage::InterruptReply>(&reply->payload);
    ASSERT_NE(interrupt, nullptr);
    EXPECT_EQ(interrupt->outcome, (Json{{"outcome", "injected"}}));
}

TEST_F(Interrupts, WorkOnlyACancelStopsAndAMainAgentWithoutSteering) {
    // With a teammate running and runner_interrupts_main not set, the scope is All: stopping would
    // hit the teammate too. An interrupt therefore answers false and leaves everything alone.
    agent.with_slot([](SessionSlot& slot) {
        begin_turn(slot.live);
        slot.live.session.subagents.push_back(teammate("mate"));
        refresh_status(slot.live);
        EXPECT_EQ(busy_kind(slot.live), InterruptScope::All);
        return 0;
    });
    (void)f.host.take_events();
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, false), false);
    EXPECT_TRUE(agent.methods_written().empty());
    EXPECT_TRUE(f.host.take_events().empty());

    // Now the scope is Main, but this test sets no steering_key, so there is no way to tell the
    // main agent to stop. The scope alone is not enough for an interrupt to succeed.
    agent.with_slot([](SessionSlot& slot) {
        slot.live.runner_interrupts_main = true;
        slot.live.agent_task_of_call["mate"] = "task-mate";
        EXPECT_EQ(busy_kind(slot.live), InterruptScope::Main);
        return 0;
    });
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, false), false)
        << "nothing can stop the main agent alone: the page is not told it stopped";
    EXPECT_TRUE(agent.methods_written().empty());
    EXPECT_TRUE(f.host.take_events().empty());

    // A cancel needs neither steering nor a scope of Main: it ends the whole turn with the
    // teammate in it.
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", false, false), true);
    EXPECT_EQ(agent.methods_written(), std::vector<std::string>{"session/cancel"});
}

TEST_F(Interrupts, ACancelWhileTheProcessComesBackForWaitingMessagesDropsThemAndEndsTheTurn) {
    // No turn is begun here. The queued message and messages_wait_for_process alone give the
    // cancel something to stop; an idle session would answer false.
    std::string const waiting = agent.with_slot([](SessionSlot& slot) {
        auto const id = add_prompt_entry(slot.live, "wake up", {}, true, false, std::nullopt);
        slot.queued_messages.push_back(QueuedMessage{id, "wake up", {}});
        slot.messages_wait_for_process = true;
        return id;
    });
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", false, false), true);
    EXPECT_FALSE(has_entry(waiting));
    // With no agent turn to report an end, the cancel itself has to set the stop reason.
    EXPECT_TRUE(agent.with_slot([](SessionSlot& slot) {
        return slot.queued_messages.empty() && slot.live.session.stop_reason == StopReason::Cancelled;
    }));
}

// The whole road of Esc with take-back: the fake agent plays Claude Code's adapter, the dispatch
// finds the mark when the cancelled turn ends, and the installed hook takes the message back.
constexpr char const* cancelled_turn_script =
    R"({"expect": "session/prompt"})" "\n"
    R"({"expect": "session/cancel"})" "\n"
    R"({"reply": {"result": {"stopReason": "cancelled"}}})" "\n";

// Sends the person's message as a turn, then presses Esc with take-back.
void send_then_escape(SupervisorFixture& f, std::string const& text) {
    {
        // The inner block releases the lock before interrupt_session is called below. The message
        // is sent first and marked as sent only after that succeeded, then the change is
        // announced.
        auto state = f.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s1");
        auto const id = add_prompt_entry(slot.live, text, {}, false, false, std::nullopt);
        ASSERT_TRUE(send_prompt(f.supervisor->threads(), slot, {{id, text, {}}}));
        mark_messages_sent(slot.live, {id});
        f.supervisor->session_changed(*state, slot);
    }
    EXPECT_EQ(interrupt_session(*f.supervisor, "s1", true, true), true);
}

TEST(TakeBack, TheMessageEscStoppedIsTakenBackAndHandedToThePageOnce) {
    SupervisorFixture f;
    // The hook has to be in place before the cancelled turn ends, since that is the moment it is
    // run.
    install_take_back_hook(*f.supervisor);
    dispatch_support::RunningSession session(f, "s1", cancelled_turn_script, AgentId::ClaudeCode);
    send_then_escape(f, "do the thing");
    // The end of the turn is handled on other threads, so the test polls. Asking for the text and
    // for a cleared rewinding mark together waits for the finished rewind, not for a state halfway
    // through.
    ASSERT_TRUE(dispatch_support::eventually([&] {
        return dispatch_support::slot_holds(f, "s1", [](SessionSlot& slot) {
            return slot.live.rewound_texts.has_value() && !slot.rewinding;
        });
    })) << "the message is taken back";
    // With no earlier message to go back to, nothing of the agent's conversation is kept: no
    // entries, no acp_id, no point to resume at and no runner.
    EXPECT_TRUE(dispatch_support::slot_holds(f, "s1", [](SessionSlot& slot) {
        return slot.live.entries.empty() && !slot.acp_id && !slot.resume_at && slot.runner == nullptr;
    })) << "the first message: the agent's conversation starts over";
    auto const kept = take_rewound(*f.supervisor, "s1", true);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->text, "do the thing");
    EXPECT_TRUE((*kept)->handed_back);
    // The first call emptied the slot's text, so the second succeeds with no value instead of
    // failing.
    EXPECT_TRUE(answered_none(take_rewound(*f.supervisor, "s1", false))) << "taken once";
}

TEST(TakeBack, AFailedTakeBackOnlyWritesALineAndLeavesNoRewindMark) {
    SupervisorFixture f;
    install_take_back_hook(*f.supervisor);
    // The script plays the same cancelled turn, but answers the request for a rewind point with an
    // error.
    dispatch_support::RunningSession session(
        f, "s1",
        std::string(cancelled_turn_script) +
            R"({"on": "_corvane/rewindPoint", "error": {"code": -32603, "message": "no such point"}})" "\n",
        AgentId::ClaudeCode);
    std::filesystem::create_directories(f.data.path() / "s1");
    {
        // An earlier exchange: the stopped message follows the agent's answer, a point of its own.
        auto state = f.supervisor->lock();
        // With "u1" answered by "a1", the stopped message is no longer the first one. Taking it
        // back means asking the agent for a rewind point, unlike the test above, where the
        // conversation simply starts over.
        SessionSlot& slot = *find_slot(*state, "s1");
        upsert_entry(slot.live, std::nullopt, person("u1", "first", "uu-1"));
        upsert_entry(slot.live, std::nullopt, claude("a1", "one"));
    }
    // Capturing starts before the turn does, because the expected line is written by another
    // thread at a time the test does not control.
    testing::internal::CaptureStderr();
    send_then_escape(f, "second");
    // The outcome is kept and asserted only after the capture has been collected; an ASSERT at
    // this place could leave the test with stderr still captured.
    bool const asked = dispatch_support::eventually([&] {
        return dispatch_support::received_request(session.received, "_corvane/rewindPoint").has_value();
    });
    // The take-back thread has ended; nothing confirms the fixture's store writes, so no wait for them.
    shut_down(*f.supervisor, ShutDownLimits{.flush = 1ms, .logins = 1ms});
    // Read only after shut_down, when the thread that writes the line has ended. The agent's "no
    // such point" is expected inside the longer message.
    std::string const written = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(asked);
    EXPECT_NE(written.find("corvane sessions: s1: the message Esc stopped stays in the conversation: \"Claude Code "
                           "could not go back to that message: no such point\"\n"),
              std::string::npos)
        << written;
    // At least three entries remain: "u1", "a1" and the stopped message itself. No rewind mark and
    // no text to hand out stay behind.
    EXPECT_TRUE(dispatch_support::slot_holds(f, "s1", [](SessionSlot& slot) {
        return !slot.rewinding && !slot.live.rewound_texts && slot.live.entries.size() >= 3;
    }));
}

}  // namespace
}  // namespace corvane
