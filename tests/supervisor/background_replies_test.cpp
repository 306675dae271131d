// Replies to a message sent into a running turn and to an interruption, handled on fixture slots;
// what the agent then reads comes over a socket pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "../acp/acp_test_support.hpp"
#include "supervisor/background_replies.hpp"
#include "supervisor_test_support.hpp"
#include "transcript/turns.hpp"

namespace corvane {
namespace {

using Json = acp::Json;
using testing_support::SupervisorFixture;

class BackgroundReplies : public ::testing::Test {
protected:
    BackgroundReplies() : slot(fixture.add(testing_support::session_record("s1", "p1", "2026-01-01T00:00:00.000Z"))) {
        auto state = fixture.supervisor->lock();
        slot.live.session.state = SessionState::Working;
        slot.live.turns_in_flight = 1;
        slot.acp_id = "agent-s1";
        acp::ConnectionSetup setup;
        setup.streams = peer.streams();
        slot.runner = acp::AcpConnection::start(std::move(setup));
    }

    entry::Message const* message(std::string const& id) {
        for (auto const& e : slot.live.entries)
            if (auto const* m = std::get_if<entry::Message>(&e); m && m->id == id) return m;
        return nullptr;
    }
    // A marker sent last shows what was written before it.
    std::vector<std::string> methods_written() {
        (void)slot.runner->notify("test/marker", Json::object());
        std::vector<std::string> methods;
        for (;;) {
            std::string const line = peer.read_line();
            if (line.empty()) break;
            auto const method = Json::parse(line).value("method", "");
            if (method == "test/marker") break;
            methods.push_back(method);
        }
        return methods;
    }

    SupervisorFixture fixture;
    SessionSlot& slot;
    acp::testing::SocketPeer peer;  // closed first, so the connection's reader ends
};

TEST_F(BackgroundReplies, ASteerTakenStaysInTheTurnAndOneNotTakenWaitsAgainAtTheEnd) {
    struct Case {
        std::string name;
        Json reply;
        bool taken;
    };
    Case const cases[] = {
        {"injected", Json{{"outcome", "injected"}, {"_meta", {{"corvane", {{"uuid", "u-1"}}}}}}, true},
        {"started a new turn", Json{{"outcome", "startedNewTurn"}}, true},
        {"another outcome", Json{{"outcome", "queued"}}, false},
        {"no outcome", Json::object(), false},
        {"an error", Json{{"code", -32603}, {"message", "busy"}}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = fixture.supervisor->lock();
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
    auto state = fixture.supervisor->lock();
    EXPECT_EQ(slot.live.taken_steer_ids.front(), std::optional<std::string>("u-1"));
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
            slot.live.entries.clear();
            handle_interrupt_reply(*fixture.supervisor, *state, slot, InboxMessage::InterruptReply{c.outcome});
            EXPECT_EQ(slot.live.session.standing_down, c.still_standing_down);
            bool const interrupted = std::ranges::any_of(slot.live.entries, [](TranscriptEntry const& e) {
                return std::holds_alternative<entry::Interrupted>(e);
            });
            EXPECT_EQ(interrupted, c.interrupted_entry);
        }
        EXPECT_EQ(methods_written(), c.written);
    }
    {
        auto state = fixture.supervisor->lock();
        EXPECT_TRUE(slot.live.injected_prompt_uuids.contains("int-u"));
    }
    // The injected interruption started the stand-down wait for its token.
    fixture.clock.advance(default_stand_down_timeout);
    std::stop_source stop;
    std::jthread guard([&stop](std::stop_token own) {
        auto const until = std::chrono::steady_clock::now() + acp::testing::hang_guard;
        while (!own.stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    auto const elapsed = receiver.recv(stop.get_token());
    ASSERT_TRUE(elapsed);
    EXPECT_EQ(elapsed->generation, 3u);
    EXPECT_EQ(std::get<InboxMessage::StandDownElapsed>(elapsed->payload).token, 11u);
}

}  // namespace
}  // namespace corvane
