// Cancels, withdrawn asks and stop requests as the agent reads them, over a socket pair with no
// child process; conversation ids and detaching the process on a bare slot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../acp/acp_test_support.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "transcript/turns.hpp"
#include "../support/eventually.hpp"

namespace corvane {
namespace {

using Json = acp::Json;

// The returned Question converts to a PendingRequest, so questions and permissions can stand in
// one pending list. Only the request id is set; no agent id comes with it, and a test that needs
// one adds it to `ask_ids`.
PendingRequest question(std::string id) {
    PendingRequest::Question q;
    q.request_id = std::move(id);
    return q;
}

// The tool call id matters only where an ask is looked up by its call. A test that leaves it at
// "call-1" does not depend on it.
PendingRequest permission(std::string id, std::string tool_call_id = "call-1") {
    PendingRequest::Permission p;
    p.request_id = std::move(id);
    p.tool_call.tool_call_id = std::move(tool_call_id);
    return p;
}

// A slot in the middle of a turn: working, one turn in flight, and an agent session id to put into
// messages. It has no connection until a test calls `connect()`, so the case without a process can
// be tested with the same fixture.
class TurnControl : public ::testing::Test {
protected:
    // The slot keeps a pointer to the fixture's clock, not a copy, so the clock must outlive the
    // slot.
    TurnControl() {
        slot.live.clock = &clock;
        slot.live.session.id = "s1";
        slot.live.session.state = SessionState::Working;
        slot.live.turns_in_flight = 1;
        slot.acp_id = "agent-session";
    }
    // Closes the test's end of the socket pair before letting go of the connection. Detaching
    // moves the connection from `runner` to `previous_runner`, so both have to be reset.
    ~TurnControl() override {
        peer.close();
        slot.runner.reset();
        slot.previous_runner.reset();
    }
    void connect() {
        acp::ConnectionSetup setup;
        setup.streams = peer.streams();
        // A start that failed has no value to give, so `value()` throws and the test ends here
        // instead of running on with no connection.
        slot.runner = acp::AcpConnection::start(std::move(setup)).value();
    }
    // An empty line is reported as a failed expectation and becomes a null value. Handing it to
    // the parser would throw and hide the message that no line came.
    Json next_line() {
        std::string const line = peer.read_line();
        EXPECT_FALSE(line.empty()) << "no line came";
        return line.empty() ? Json() : Json::parse(line);
    }
    // A marker sent last shows that nothing else was written before it.
    void expect_nothing_more() {
        (void)slot.runner->notify("test/marker", Json::object());
        // The peer reads lines in the order they were written, so a stray earlier message would
        // turn up here in place of the marker.
        EXPECT_EQ(next_line()["method"], "test/marker");
    }

    // 56 × 365 × 24 = 490,560 hours after the clock's zero. Declared before the slot, which points
    // at it: members are destroyed in reverse order, so the clock goes last.
    ManualClock clock{Clock::WallTime{} + std::chrono::hours(24 * 365 * 56)};
    acp::testing::SocketPeer peer;
    SessionSlot slot;
};

// Three asks are open but the agent's ids are known for two. The agent must read the cancel first
// and then two replies, while the transcript gets an answer for all three.
TEST_F(TurnControl, CancelSendsTheCancelThenEachAsksAnswerInAskOrder) {
    connect();
    slot.live.session.pending = {question("r-q"), permission("r-p"), question("r-gone")};
    // JSON-RPC allows numbers and text as ids, and a reply must carry the id exactly as it came.
    // One of each shows that the type is kept. "r-gone" has no id here, so there is nothing to
    // reply to.
    slot.ask_ids = {{"r-q", Json(7)}, {"r-p", Json("abc")}};
    cancel_turn(slot);

    Json const cancel = next_line();
    EXPECT_EQ(cancel["method"], "session/cancel");
    EXPECT_EQ(cancel["params"], (Json{{"sessionId", "agent-session"}}));
    // Without an id the message is a notification, so the agent owes no response to it.
    EXPECT_FALSE(cancel.contains("id"));
    Json const first = next_line();
    EXPECT_EQ(first["id"], Json(7));
    // A question and a permission request are refused in different shapes: an "action" for the
    // question, an "outcome" nested in an "outcome" for the permission below.
    EXPECT_EQ(first["result"], (Json{{"action", "cancel"}}));
    Json const second = next_line();
    EXPECT_EQ(second["id"], Json("abc"));
    EXPECT_EQ(second["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
    expect_nothing_more();

    EXPECT_TRUE(slot.live.session.pending.empty());
    EXPECT_TRUE(slot.ask_ids.empty());
    EXPECT_TRUE(slot.live.interrupt_requested);
    std::vector<std::string> answered;
    // `std::get` throws when an entry is of another kind, so this loop also checks that the cancel
    // added nothing but answers.
    for (auto const& e : slot.live.entries) answered.push_back(std::get<entry::Answer>(e).id);
    EXPECT_EQ(answered, (std::vector<std::string>{"r-q", "r-p", "r-gone"}));
}

// With no runner there is nobody to tell, so the cancel changes nothing: the ask, its agent id and
// the interrupt flag stay as they were.
TEST_F(TurnControl, CancelWithoutAConnectionLeavesTheAsksOpen) {
    slot.live.session.pending = {question("r-q")};
    slot.ask_ids = {{"r-q", Json(1)}};
    cancel_turn(slot);
    EXPECT_EQ(slot.live.session.pending.size(), 1u);
    EXPECT_EQ(slot.ask_ids.size(), 1u);
    EXPECT_FALSE(slot.live.interrupt_requested);
}

// The lookup goes from the agent's id to the slot's request id. The text "7" and the number 7 are
// different JSON values and must not be taken for each other.
TEST_F(TurnControl, WithdrawMatchesTheAgentsIdByJsonEquality) {
    connect();
    slot.live.session.pending = {question("r-1"), permission("r-2")};
    slot.ask_ids = {{"r-1", Json("7")}, {"r-2", Json(8)}};
    // Only "r-2" is shown in a dialog, so only its withdrawal may report `on_screen`; "r-1" is
    // withdrawn without it.
    slot.asks_on_screen = {"r-2"};

    auto const number = withdraw_ask_by_request_id(slot, Json(7));
    EXPECT_FALSE(number.withdrawn);
    auto const text = withdraw_ask_by_request_id(slot, Json("7"));
    EXPECT_TRUE(text.withdrawn);
    EXPECT_FALSE(text.on_screen);
    auto const shown = withdraw_ask_by_request_id(slot, Json(8));
    EXPECT_TRUE(shown.withdrawn);
    EXPECT_TRUE(shown.on_screen);

    // The first line already belongs to the text id "7", so the failed lookup of the number 7
    // wrote nothing.
    Json const first = next_line();
    EXPECT_EQ(first["id"], Json("7"));
    EXPECT_EQ(first["result"], (Json{{"action", "cancel"}}));
    Json const second = next_line();
    EXPECT_EQ(second["id"], Json(8));
    EXPECT_EQ(second["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
    expect_nothing_more();
    EXPECT_TRUE(slot.live.session.pending.empty());
    EXPECT_TRUE(slot.live.entries.empty());  // a withdrawn ask leaves no answer behind
}

// The agent's id is still recorded but the ask is no longer pending. The result says that nothing
// was withdrawn, yet the leftover id is removed, so a second lookup cannot find it.
TEST_F(TurnControl, AnAskAlreadyGoneIsDroppedWithoutAMessage) {
    connect();
    slot.ask_ids = {{"r-1", Json(3)}};
    EXPECT_FALSE(withdraw_ask_by_request_id(slot, Json(3)).withdrawn);
    EXPECT_TRUE(slot.ask_ids.empty());
    expect_nothing_more();
}

// The lookup goes from the tool call "call-9" to the pending permission "r-p" and from there to
// the agent's id 4. The question has no tool call to match, and no permission here carries
// "call-1".
TEST_F(TurnControl, AskForToolCallFindsOnlyPermissionRequests) {
    slot.live.session.pending = {question("r-q"), permission("r-p", "call-9")};
    slot.ask_ids = {{"r-p", Json(4)}};
    EXPECT_EQ(ask_for_tool_call(slot, "call-9"), Json(4));
    EXPECT_FALSE(ask_for_tool_call(slot, "call-1"));
}

// Three things have to fit: the agent is Kiro, the outcome is "cancelled", and the tool call
// belongs to a pending permission. "call-9" leads to "r-p" and so to the agent's id "7". Changing
// the outcome or the agent alone gives no ask.
TEST_F(TurnControl, AResolvedInteractionFindsItsAskOnlyForAnAgentThatReportsIt) {
    slot.live.session.pending = {permission("r-p", "call-9")};
    slot.ask_ids = {{"r-p", Json("7")}};
    Json const update = Json::parse(
        R"({"sessionUpdate":"session_info_update",)"
        R"("_meta":{"kiro":{"kind":"interaction_resolved","outcome":"cancelled","toolCallId":"call-9"}}})");
    slot.live.session.agent = AgentId::Kiro;
    EXPECT_EQ(find_resolved_ask(slot, update), Json("7"));
    Json approved = update;
    approved["_meta"]["kiro"]["outcome"] = "approved";
    EXPECT_FALSE(find_resolved_ask(slot, approved));
    slot.live.session.agent = AgentId::ClaudeCode;
    EXPECT_FALSE(find_resolved_ask(slot, update));
}

// Sending empties `tasks_to_stop` in both halves of the test. With an agent session each task
// becomes one request, in list order; without one the list is dropped and nothing is written.
TEST_F(TurnControl, StopRequestsGoOutInOrderOnlyWithAnAgentSession) {
    connect();
    slot.live.tasks_to_stop = {"t1", "t2"};
    send_stop_requests(slot);
    EXPECT_TRUE(slot.live.tasks_to_stop.empty());
    for (auto const* task : {"t1", "t2"}) {
        Json const request = next_line();
        EXPECT_EQ(request["method"], "_corvane/stopTask");
        // An id makes this a request, unlike the cancel, which is a notification.
        EXPECT_TRUE(request.contains("id"));
        EXPECT_EQ(request["params"], (Json{{"sessionId", "agent-session"}, {"taskId", task}}));
    }
    // The request names the session, so without a session id "t3" cannot be sent. It must not stay
    // in the list either, where a later session could be asked to stop it.
    slot.acp_id.reset();
    slot.live.tasks_to_stop = {"t3"};
    send_stop_requests(slot);
    EXPECT_TRUE(slot.live.tasks_to_stop.empty());
    expect_nothing_more();
}

// Detaching has to leave the slot consistent in one step: the connection handed to the caller, the
// turn ended, open asks and running tools closed, and new messages held until another process has
// started.
TEST_F(TurnControl, DetachEndsTheTurnAndWaitsForANewProcess) {
    connect();
    // A reference of the test's own, since `slot.runner` is null after the detach and there would
    // be nothing left to compare with.
    auto const connection = slot.runner;
    slot.asks_on_screen = {"r-1"};
    slot.live.session.pending = {question("r-1")};
    slot.ask_ids = {{"r-1", Json(1)}};
    slot.live.tool_calls["t"].status = ToolStatus::InProgress;
    auto const generation = slot.runner_generation;

    auto detached = detach_session_process(slot);
    EXPECT_EQ(detached.taken.connection, connection);
    EXPECT_TRUE(detached.asks_on_screen);
    EXPECT_EQ(slot.runner, nullptr);
    EXPECT_EQ(slot.previous_runner, connection);
    // Inbox messages carry the generation they were made under. A new number lets those of the
    // detached process be told from those of the next one.
    EXPECT_NE(slot.runner_generation, generation);
    EXPECT_EQ(slot.live.session.stop_reason, StopReason::EndTurn);
    EXPECT_EQ(slot.live.turns_in_flight, 0u);
    EXPECT_TRUE(slot.live.without_process);
    EXPECT_TRUE(slot.messages_wait_for_process);
    EXPECT_TRUE(slot.starting);
    EXPECT_TRUE(slot.live.session.pending.empty());
    EXPECT_TRUE(slot.ask_ids.empty());
    EXPECT_EQ(slot.live.tool_calls["t"].status, ToolStatus::Failed);

    // The slot has no runner any more, so a second detach hands out no connection. A caller must
    // expect null here.
    auto again = detach_session_process(slot);
    EXPECT_EQ(again.taken.connection, nullptr);
}

// --- Conversation ids -------------------------------------------------------------------------------

TEST(ConversationIds, WellFormedResultIds) {
    // The id is taken as JSON, not as text, so that a number can be passed as well.
    auto result = [](Json id) { return Json{{"type", "result"}, {"session_id", std::move(id)}}; };
    std::string const good = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // An id needs 36 characters: hexadecimal digits of either case with hyphens in the usual
    // places. It is returned as written, with its case kept. The refused ones have an underscore
    // for a hyphen, 35 characters, a "g" as the last digit, a number for text, and a message that
    // is not a result.
    EXPECT_EQ(result_session_id(result(good)), good);
    EXPECT_EQ(result_session_id(result("0F8FAD5B-D9CB-469F-A165-70867728950E")), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_FALSE(result_session_id(result("0f8fad5b_d9cb-469f-a165-70867728950e")));
    EXPECT_FALSE(result_session_id(result(good.substr(0, 35))));
    EXPECT_FALSE(result_session_id(result("0f8fad5b-d9cb-469f-a165-70867728950g")));
    EXPECT_FALSE(result_session_id(result(36)));
    EXPECT_FALSE(result_session_id(Json{{"type", "assistant"}, {"session_id", good}}));
}

// Only a result whose `num_turns` is the number 0 counts as having no turns. A missing count or
// the text "0" counts as a result with turns, and other message types never do.
TEST(ConversationIds, ResultsWithTurns) {
    EXPECT_FALSE(is_result_with_turns(Json{{"type", "result"}, {"num_turns", 0}}));
    EXPECT_TRUE(is_result_with_turns(Json{{"type", "result"}, {"num_turns", 2}}));
    EXPECT_TRUE(is_result_with_turns(Json{{"type", "result"}}));
    EXPECT_TRUE(is_result_with_turns(Json{{"type", "result"}, {"num_turns", "0"}}));
    EXPECT_FALSE(is_result_with_turns(Json{{"type", "system"}, {"num_turns", 2}}));
}

// Starting from s, adopting a gives the earlier list {s}, and b gives {s, a}. Adopting a again
// takes it off the list, since it is current, and adds b: {s, b}.
TEST(ConversationIds, AdoptionKeepsEarlierIdsWithoutRepeats) {
    std::string const s = "ssssssss-ssss-ssss-ssss-ssssssssssss";
    std::string const a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
    std::string const b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
    {
        SessionSlot slot;
        slot.acp_id = s;
        for (auto const& id : {a, b, a}) adopt_agent_session_id(slot, id);
        EXPECT_EQ(slot.earlier_conversations, (std::vector<std::string>{s, b}));
        EXPECT_EQ(slot.conversation, a);
    }
    {
        SessionSlot slot;
        slot.acp_id = s;
        adopt_agent_session_id(slot, a);
        // Going back to the session's own id clears `conversation`, because `acp_id` already names
        // it. The id that was left, a, moves to the earlier ones.
        adopt_agent_session_id(slot, s);
        EXPECT_EQ(slot.earlier_conversations, (std::vector<std::string>{a}));
        EXPECT_FALSE(slot.conversation);
    }
}

// The current id is `conversation` when set and `acp_id` otherwise. A new id is returned only if
// there is a current one and it differs, so the first id ever seen is no change.
TEST(ConversationIds, ChangedOnlyWhenItDiffersFromTheCurrentOne) {
    std::string const s = "ssssssss-ssss-ssss-ssss-ssssssssssss";
    std::string const a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
    SessionSlot slot;
    EXPECT_FALSE(changed_agent_session_id(a, slot));  // no conversation known yet
    slot.acp_id = s;
    EXPECT_FALSE(changed_agent_session_id(std::nullopt, slot));
    EXPECT_FALSE(changed_agent_session_id(s, slot));
    EXPECT_EQ(changed_agent_session_id(a, slot), a);
    slot.conversation = a;
    EXPECT_FALSE(changed_agent_session_id(a, slot));
    // The id equals `acp_id`, but a is the current conversation, so returning to s is a change.
    EXPECT_EQ(changed_agent_session_id(s, slot), s);
    slot.conversation = "short";
    EXPECT_EQ(changed_agent_session_id(a, slot), a);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The timer's message carries the slot's generation and the caller's token, so whoever reads it
// can tell which process and which wait it belongs to.
TEST(WaitTimer, PostsTheElapsedWaitTaggedWithTheGenerationOfItsStart) {
    ManualClock clock;
    auto [sender, receiver] = channel<InboxMessage>();
    SessionSlot slot;
    slot.runner_generation = 4;
    slot.inbox = sender;
    {
        TimerService timers(clock);
        ASSERT_TRUE(start_wait_timer(timers, slot, 9));
        EXPECT_EQ(timers.pending(), 1u);
        // Advancing by exactly the timeout is enough to make the timer due.
        clock.advance(slot.stand_down_timeout);
        std::optional<InboxMessage> message;
        // `try_recv` does not wait, so it is polled until the message is there or the hang guard
        // runs out.
        ASSERT_TRUE(tests::eventually([&] { return (message = receiver.try_recv()).has_value(); }, acp::testing::hang_guard));
        EXPECT_EQ(message->generation, 4u);
        EXPECT_EQ(std::get<InboxMessage::StandDownElapsed>(message->payload).token, 9u);
    }
    // With no inbox there is nowhere to post. The start still reports success but leaves no timer
    // pending, and the receiver stays empty.
    slot.inbox.reset();
    TimerService timers(clock);
    EXPECT_TRUE(start_wait_timer(timers, slot, 10));
    EXPECT_EQ(timers.pending(), 0u);
    timers.stop();
    EXPECT_FALSE(receiver.try_recv());
}

}  // namespace
}  // namespace corvane
