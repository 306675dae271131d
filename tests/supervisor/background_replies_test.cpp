// Replies to a message sent into a running turn and to an interruption, handled on fixture slots;
// what the agent then reads comes over a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <chrono>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "../acp/acp_test_support.hpp"
#include "running_session_support.hpp"
#include "supervisor/runner/background_replies.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor_test_support.hpp"
#include "transcript/entries.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using Json = acp::Json;
using testing_support::SupervisorFixture;

// Holds one session in the middle of a turn, with a real connection whose far end the test reads.
// The handlers are called directly on the slot, without an inbox thread, and each test takes the
// supervisor's lock before it touches the slot.
class BackgroundReplies : public ::testing::Test {
protected:
    BackgroundReplies() : slot(fixture.add(testing_support::session_record("s1", "p1", "2026-01-01T00:00:00.000Z"))) {
        auto state = fixture.supervisor->lock();
        slot.live.session.state = SessionState::Working;
        slot.live.turns_in_flight = 1;
        slot.acp_id = "agent-s1";
        acp::ConnectionSetup setup;
        setup.streams = peer.streams();
        // value() throws when the connection cannot start, so a broken setup fails the test before
        // its body runs with a null runner.
        slot.runner = acp::AcpConnection::start(std::move(setup)).value();
    }

    // The pointer leads into the slot's entries, so it holds until they next change; the tests
    // look the message up again after each handler call.
    entry::Message const* message(std::string const& id) {
        for (auto const& e : slot.live.entries)
            if (auto const* m = std::get_if<entry::Message>(&e); m && m->id == id) return m;
        return nullptr;
    }
    // A marker sent last shows what was written before it.
    std::vector<std::string> methods_written() {
        (void)slot.runner->notify("test/marker", Json::object());
        std::vector<std::string> methods;
        // Reading stops at the marker, so an empty result means that nothing was written before
        // it, without waiting for silence. An empty line ends the loop too, before it could reach
        // the JSON parser.
        for (;;) {
            std::string const line = peer.read_line();
            if (line.empty()) break;
            auto const method = Json::parse(line).value("method", "");
            if (method == "test/marker") break;
            methods.push_back(method);
        }
        return methods;
    }

    // Declared before the slot, which is a reference into this fixture's state and is bound in the
    // constructor's initializer list.
    SupervisorFixture fixture;
    SessionSlot& slot;
    acp::testing::SocketPeer peer;  // closed first, so the connection's reader ends
};

TEST_F(BackgroundReplies, ASteerTakenStaysInTheTurnAndOneNotTakenWaitsAgainAtTheEnd) {
    struct Case {
        std::string name;
        // The value side is the agent's result and the error side its error. The last case puts
        // "injected" on the error side, so code that looked at the outcome without checking the
        // side would wrongly count it as taken.
        std::expected<Json, Json> reply;
        bool taken;
    };
    Case const cases[] = {
        {"injected", Json{{"outcome", "injected"}, {"_meta", {{"corvane", {{"uuid", "u-1"}}}}}}, true},
        {"started a new turn", Json{{"outcome", "startedNewTurn"}}, true},
        {"another outcome", Json{{"outcome", "queued"}}, false},
        {"no outcome", Json::object(), false},
        {"an error", std::unexpected(Json{{"code", -32603}, {"message", "busy"}}), false},
        {"the closed channel", std::unexpected(Json{{"message", "The session's process stopped."}}), false},
        {"an error is never read as a result", std::unexpected(Json{{"outcome", "injected"}}), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = fixture.supervisor->lock();
        // Each round starts with exactly one waiting message, so the queue must end at 1 when the
        // steer was taken and at 2 when it was not. The transcript keeps growing between rounds,
        // which is why messages are found by id.
        slot.queued_messages = {QueuedMessage{"p-earlier", "earlier", {}}};
        std::string const id = add_prompt_entry_plain(slot.live, "also this", {}, std::nullopt);
        handle_steer_reply(*fixture.supervisor, *state, slot,
                           InboxMessage::SteerReply{c.reply, QueuedMessage{id, "also this", {}}});
        ASSERT_NE(message(id), nullptr);
        EXPECT_EQ(message(id)->queued, !c.taken);
        if (c.taken) {
            EXPECT_EQ(slot.queued_messages.size(), 1u);
        } else {
            ASSERT_EQ(slot.queued_messages.size(), 2u);
            EXPECT_EQ(slot.queued_messages.back().entry_id, id);
        }
    }
    // The uuid comes from the first case's _meta. The list is not reset between rounds, so its
    // front still belongs to that case after the others have run.
    auto state = fixture.supervisor->lock();
    EXPECT_EQ(slot.live.taken_steer_ids.front(), std::optional<std::string>("u-1"));
}

// The person sent another message while the steer was on its way: put back, the steer goes out
// first, as the transcript has them.
TEST_F(BackgroundReplies, ASteerPutBackWaitsInItsPlaceInTheTranscript) {
    for (std::string const how : {"the process stopped", "the process was let go"}) {
        SCOPED_TRACE(how);
        auto state = fixture.supervisor->lock();
        slot.queued_messages.clear();
        // The transcript order is steered, then later, but the queue holds just the later one when
        // the reply comes. Appending the steer would give later, steered; the expected result is
        // steered, later.
        std::string const steered = add_prompt_entry_plain(slot.live, "steered", {}, std::nullopt);
        std::string const later = add_prompt_entry_plain(slot.live, "sent meanwhile", {}, std::nullopt);
        mark_message_queued(slot.live, later);
        slot.queued_messages.push_back(QueuedMessage{later, "sent meanwhile", {}});
        InboxMessage::SteerReply reply{std::unexpected(Json{{"message", "The session's process stopped."}}),
                                       QueuedMessage{steered, "steered", {}}};
        // Both ways of putting a steer back must keep the same order. The stale one gets the slot
        // alone, without the supervisor or its state.
        if (how == "the process stopped") handle_steer_reply(*fixture.supervisor, *state, slot, std::move(reply));
        else handle_stale_steer_reply(slot, std::move(reply));
        ASSERT_EQ(slot.queued_messages.size(), 2u);
        EXPECT_EQ(slot.queued_messages[0].entry_id, steered);
        EXPECT_EQ(slot.queued_messages[1].entry_id, later);
        ASSERT_NE(message(steered), nullptr);
        EXPECT_TRUE(message(steered)->queued);
    }
}

TEST_F(BackgroundReplies, AnInterruptionReplyEndsTheStandDownOrRecordsTheInterruption) {
    auto [sender, receiver] = channel<InboxMessage>();
    struct Case {
        std::string name;
        std::expected<Json, Json> outcome;
        bool still_standing_down;
        std::vector<std::string> written;
        bool interrupted_entry;
    };
    // An error ends the stand-down and sends a cancel; an outcome other than "injected" ends it
    // and writes nothing; "injected" keeps it and adds an interruption entry to the transcript.
    Case const cases[] = {
        {"an error cancels the turn", std::unexpected(Json{{"message", "The session's process stopped."}}), false,
         {"session/cancel"}, false},
        {"another outcome", Json{{"outcome", "ignored"}}, false, {}, false},
        {"injected", Json{{"outcome", "injected"}, {"_meta", {{"corvane", {{"uuid", "int-u"}}}}}}, true, {}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto state = fixture.supervisor->lock();
            slot.inbox = sender;
            slot.runner_generation = 3;
            slot.live.session.standing_down = true;
            slot.live.stand_down_token = 11;
            // Without this, an interruption entry left by an earlier round could satisfy or spoil
            // this round's check.
            slot.live.entries.clear();
            handle_interrupt_reply(*fixture.supervisor, *state, slot, InboxMessage::InterruptReply{c.outcome});
            EXPECT_EQ(slot.live.session.standing_down, c.still_standing_down);
            bool const interrupted = std::ranges::any_of(slot.live.entries, [](TranscriptEntry const& e) {
                return std::holds_alternative<entry::Interrupted>(e);
            });
            EXPECT_EQ(interrupted, c.interrupted_entry);
        }
        // The lock's block has closed by now, so the supervisor is not locked while this waits on
        // the socket.
        EXPECT_EQ(methods_written(), c.written);
    }
    {
        auto state = fixture.supervisor->lock();
        EXPECT_TRUE(slot.live.injected_prompt_uuids.contains("int-u"));
    }
    // The injected interruption started the stand-down wait for its token.
    fixture.clock.advance(default_stand_down_timeout);
    // recv waits until a message or a stop request comes, and the test clock cannot end that wait.
    // The guard therefore counts real time and requests the stop after hang_guard. The stop source
    // is declared first so that it outlives the thread, whose destructor stops and joins it.
    std::stop_source stop;
    std::jthread guard([&stop](std::stop_token own) {
        auto const until = std::chrono::steady_clock::now() + acp::testing::hang_guard;
        while (!own.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    auto const elapsed = receiver.recv(stop.get_token());
    ASSERT_TRUE(elapsed);
    // Generation 3 and token 11 are what the slot held when the wait began. The message carries
    // both so that a late time-out can be matched against the current process and the latest
    // interruption.
    EXPECT_EQ(elapsed->generation, 3u);
    EXPECT_EQ(std::get<InboxMessage::StandDownElapsed>(elapsed->payload).token, 11u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using dispatch_support::RunningSession;
using dispatch_support::slot_holds;

// A running turn of a session whose agent waits, its inbox read by the test, so every message the
// threads post is seen and then handed to the dispatch.
struct InterruptedTurn {
    // Declared before the session, which is built from it and must be destroyed before it.
    SupervisorFixture f;
    RunningSession session{f, "s1", R"({"hang": true})" "\n", AgentId::ClaudeCode, false};

    InterruptedTurn() {
        auto state = f.supervisor->lock();
        SessionSlot* slot = find_slot(*state, "s1");
        slot->live.session.state = SessionState::Working;
        slot->live.turns_in_flight = 1;
    }
    // The reference is good while the caller holds the lock that gave it the state. The id is not
    // checked: the session member has already set up "s1".
    SessionSlot& slot(SupervisorState& state) { return *find_slot(state, "s1"); }
    // What sending an interruption does, then the agent's "injected" reaching the dispatch.
    void interrupt(std::uint64_t token) {
        {
            // The lock is given up at the end of this block because handle_inbox_message is handed
            // the supervisor, not a locked state.
            auto state = f.supervisor->lock();
            slot(*state).live.session.standing_down = true;
            slot(*state).live.stand_down_token = token;
        }
        handle_inbox_message(*f.supervisor, "s1",
                             {InboxMessage{session.generation, InboxMessage::InterruptReply{Json{{"outcome", "injected"}}}}});
    }
    // Moves the clock on; the next message of `inbox` must be an elapsed wait, handed to the dispatch.
    std::optional<std::uint64_t> elapse(std::chrono::seconds by, Receiver<InboxMessage>& inbox) {
        // An empty result means that no message came in time or that it was of another kind, so
        // comparing with the expected token also catches those failures.
        f.clock.advance(by);
        auto message = testing_support::next_message(inbox);
        if (!message) return std::nullopt;
        auto const* elapsed = std::get_if<InboxMessage::StandDownElapsed>(&message->payload);
        if (elapsed == nullptr) return std::nullopt;
        // Copied before the message is moved into the dispatch, since the pointer leads into that
        // message.
        std::uint64_t const token = elapsed->token;
        handle_inbox_message(*f.supervisor, "s1", {std::move(*message)});
        return token;
    }
    bool standing_down() {
        return slot_holds(f, "s1", [](SessionSlot& s) { return s.live.session.standing_down; });
    }
};

TEST(StandDownWait, OnlyTheLatestInterruptionsTimeOutEndsTheStandDown) {
    InterruptedTurn turn;
    ASSERT_TRUE(turn.session.connection && turn.session.inbox);
    auto& inbox = *turn.session.inbox;

    // A stand-down that ended by itself is left as it is by its late time-out.
    turn.interrupt(1);
    {
        // Clearing the flag alone leaves the token at 1, so the late time-out still matches the
        // token. The handler has to look at the flag as well, or it would end a turn that is
        // running normally.
        auto state = turn.f.supervisor->lock();
        turn.slot(*state).live.session.standing_down = false;
    }
    EXPECT_EQ(turn.elapse(default_stand_down_timeout, inbox), 1u);
    EXPECT_TRUE(slot_holds(turn.f, "s1", [&](SessionSlot& s) {
        return !s.live.session.standing_down && s.live.session.state == SessionState::Working &&
               s.live.turns_in_flight == 1;
    }));

    // Two interruptions 10 s apart: the first one's time-out changes nothing, the second's ends it.
    turn.interrupt(2);
    turn.f.clock.advance(std::chrono::seconds(10));
    turn.interrupt(3);
    // The first interruption is now 10 + 20 = 30 s old and its time-out is due, while the second
    // is 20 s old. The slot holds token 3, so token 2 is out of date; another 10 s makes the
    // second one due.
    EXPECT_EQ(turn.elapse(std::chrono::seconds(20), inbox), 2u);
    EXPECT_TRUE(turn.standing_down());
    EXPECT_EQ(turn.elapse(std::chrono::seconds(10), inbox), 3u);
    EXPECT_FALSE(turn.standing_down());
}

TEST(StandDownWait, ANewProcessDropsTheOldTimeOutAndNoTimerEndsTheStandDownAtOnce) {
    InterruptedTurn turn;
    ASSERT_TRUE(turn.session.connection && turn.session.inbox);
    turn.interrupt(1);
    auto const old_generation = turn.session.generation;
    // The old receiver is taken out before attach gives the session a new process and inbox; the
    // old time-out is still delivered to this one.
    auto old_inbox = std::move(*turn.session.inbox);
    turn.session.attach(R"({"hang": true})" "\n", false);
    ASSERT_NE(turn.session.generation, old_generation);
    turn.f.clock.advance(default_stand_down_timeout);
    auto late = testing_support::next_message(old_inbox);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->generation, old_generation);
    // Token 1 is still the slot's token and the stand-down is still on, so the old generation is
    // what makes the dispatch drop this message.
    handle_inbox_message(*turn.f.supervisor, "s1", {std::move(*late)});
    EXPECT_TRUE(turn.standing_down());

    // With the timers stopped nothing could end the wait: the reply ends it, with one line.
    turn.f.supervisor->timers().stop();
    ::testing::internal::CaptureStderr();
    // The clock is not moved and no message is awaited: the stand-down must be over when the call
    // returns.
    turn.interrupt(2);
    std::string const written = ::testing::internal::GetCapturedStderr();
    std::string const line = "corvane sessions: s1: no timer for the stand-down wait\n";
    auto const at = written.find(line);
    EXPECT_NE(at, std::string::npos) << written;
    // The search resumes one character past the first match, so it finds a second copy if there is
    // one. If the line was missing, at + 1 wraps to 0 and this check passes, leaving the failure
    // to the check above.
    EXPECT_EQ(written.find(line, at + 1), std::string::npos) << "written once";
    EXPECT_FALSE(turn.standing_down());
}

// A steer that failed, the stopped process's included, is queued again behind what waits.
TEST(SteerReplyThroughTheInbox, AnErrorPutsTheMessageBackAtTheEndOfTheQueue) {
    InterruptedTurn turn;
    ASSERT_TRUE(turn.session.connection);
    // This message enters the transcript before the steer, so putting the steer back in its
    // transcript place means the end of the queue here.
    auto const earlier = turn.session.queue("earlier");
    std::string steered;
    {
        auto state = turn.f.supervisor->lock();
        steered = add_prompt_entry_plain(turn.slot(*state).live, "also this", {}, std::nullopt);
    }
    // The current generation is used, so the reply takes the normal path and is not treated as one
    // from an older process.
    handle_inbox_message(*turn.f.supervisor, "s1",
                         {InboxMessage{turn.session.generation,
                                       InboxMessage::SteerReply{std::unexpected(process_stopped_error()),
                                                                QueuedMessage{steered, "also this", {}}}}});
    EXPECT_TRUE(slot_holds(turn.f, "s1", [&](SessionSlot& s) {
        auto const marked = std::ranges::any_of(s.live.entries, [&](TranscriptEntry const& e) {
            auto const* m = std::get_if<entry::Message>(&e);
            return m != nullptr && m->id == steered && m->queued;
        });
        // The size is tested before the two elements are read, so a queue that is too short fails
        // the check instead of being read past its end.
        return marked && s.queued_messages.size() == 2 && s.queued_messages[0].entry_id == earlier &&
               s.queued_messages[1].entry_id == steered && s.queued_messages[1].text == "also this";
    }));
}

}  // namespace
}  // namespace corvane
