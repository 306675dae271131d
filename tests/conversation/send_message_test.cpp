// The person's messages reaching a session's agent: sent at once, steered into the running turn or
// left waiting, "/restart" and "/remote-control", a rewind in the way, a let-go process brought back
// or started again, and the side chat's note.
#include "conversation/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "conversation/interrupts.hpp"
#include "supervisor/runner/bring_up.hpp"
#include "supervisor/running_session_support.hpp"
#include "supervisor/start_support.hpp"
#include "transcript/turns.hpp"
#include "util/scope_exit.hpp"

namespace corvane {
namespace {

using dispatch_support::eventually;
using dispatch_support::RunningSession;
using dispatch_support::slot_holds;
using testing_support::SupervisorFixture;
using acp::Json;

// Every line of the agent's log with this method, parsed, in order.
std::vector<Json> requests(std::filesystem::path const& log, std::string_view method) {
    // The log is read afresh on each call, so a caller can poll this through eventually while the
    // agent is still writing.
    std::vector<Json> found;
    std::istringstream lines(testing_support::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        // With exceptions turned off, a line that is not whole JSON parses to a discarded value
        // and is_object drops it. Lines without a method, such as plain answers, compare as "" and
        // are skipped too.
        if (value.is_object() && value.value("method", "") == method) found.push_back(std::move(value));
    }
    return found;
}

// The texts of a prompt's text blocks, run together.
std::string prompt_text(Json const& request) {
    // The request has to carry params.prompt, since a const Json must not be indexed with a
    // missing key. Callers therefore pass what requests found for "session/prompt", and assert
    // that something was found before they take front or back.
    std::string text;
    for (auto const& block : request["params"]["prompt"])
        if (block.value("type", "") == "text") text += block.value("text", "");
    // Nothing is put between the blocks, so two waiting messages that share one prompt read as one
    // word: "waiting" and "behind" give "waitingbehind".
    return text;
}

// The person's messages in the slot's transcript, in entry order and copied out, so that the list
// stays usable after the slot is let go. Entries of other kinds and messages of other roles are
// left out.
std::vector<entry::Message> person_messages(SessionSlot const& slot) {
    std::vector<entry::Message> messages;
    for (auto const& entry : slot.live.entries)
        if (auto const* m = std::get_if<entry::Message>(&entry); m && m->role == Role::Person) messages.push_back(*m);
    return messages;
}

// The same list for a caller that does not hold the slot. The copy is made inside the callback,
// and the callback's true carries no meaning here.
std::vector<entry::Message> person_messages(SupervisorFixture& f, std::string const& id) {
    std::vector<entry::Message> messages;
    (void)slot_holds(f, id, [&](SessionSlot& slot) {
        messages = person_messages(slot);
        return true;
    });
    return messages;
}

// Spliced into the scripts as the answer to a prompt. The fragment in front leaves its object
// open, so each splice is followed by "}\n" to close the script line.
std::string const end_turn = R"({"stopReason": "end_turn"})";

TEST(Send, AMessageToAnIdleSessionGoesOutAsAPromptAndIsNotQueued) {
    SupervisorFixture f;
    RunningSession session(f, "s-1", R"({"expect": "session/prompt", "result": )" + end_turn + "}\n",
                           AgentId::ClaudeCode);
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "Add a test", {}, Via::Watch).has_value());
    // The send can return before the agent has logged the prompt, so the log is polled. The ASSERT
    // also guards the front() on the next line against an empty list.
    ASSERT_TRUE(eventually([&] { return !requests(session.received, "session/prompt").empty(); }));
    EXPECT_EQ(prompt_text(requests(session.received, "session/prompt").front()), "Add a test");
    auto const messages = person_messages(f, "s-1");
    ASSERT_EQ(messages.size(), 1u);
    // Had the session been busy, the entry would carry the queued mark. Here the message went
    // straight out, and its entry keeps the Via it was sent with.
    EXPECT_FALSE(messages.front().queued);
    EXPECT_EQ(messages.front().via, Via::Watch);
}

// A Claude Code session whose turn runs, with steering announced by its agent.
struct SteeringSession {
    // Must stay declared before session: session is built from it, and members are destroyed in
    // reverse order, so the fixture outlives the session that uses it.
    SupervisorFixture f;
    RunningSession session;

    // The given script runs after one line that takes the first prompt and gives no result. The
    // turn therefore stays in flight until the script itself sends an answer, which is what makes
    // the next message a steer.
    explicit SteeringSession(std::string const& script)
        : session(f, "s-1", R"({"expect": "session/prompt"})" "\n" + script, AgentId::ClaudeCode) {
        // The key comes from the same kind of "_meta" an agent announces, so these tests also
        // break if the reading of that announcement changes.
        auto steering = steering_option_name(AgentId::ClaudeCode, Json::parse(R"({"_meta": {"steering": {"supported": true}}})"));
        EXPECT_EQ(steering, "promptRequired");
        {
            // The key is set before the first message, and the lock ends with this block, ahead of
            // send_message, which is handed the supervisor and not the locked state.
            auto state = f.supervisor->lock();
            find_slot(*state, "s-1")->steering_key = steering;
        }
        EXPECT_TRUE(send_message(*f.supervisor, "s-1", "first", {}, std::nullopt).has_value());
        // Once the prompt is in the log the script is past its first line, and each test body
        // starts with a turn that is really running.
        EXPECT_TRUE(eventually([&] { return !requests(session.received, "session/prompt").empty(); }));
    }
};

TEST(Steer, AMessageDuringATurnIsSteeredWithTheIdleBehaviourAndKeysInByteOrder) {
    SteeringSession s(R"({"expect": "_session/steering", "result": {"outcome": "injected"}})" "\n");
    ASSERT_TRUE(send_message(*s.f.supervisor, "s-1", "steer me", {}, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return !requests(s.session.received, "_session/steering").empty(); }));
    // The raw text is searched, because parsing would lose the order of the keys. Byte order puts
    // "_meta" before "prompt" before "sessionId", as '_' sorts below the small letters, and "text"
    // before "type".
    std::string const log = testing_support::read_file(s.session.received);
    EXPECT_NE(log.find(R"("params":{"_meta":{"steering":{"idleBehavior":"promptRequired"}},"prompt":[{"text":"steer me","type":"text"}],"sessionId":"s-1"})"),
              std::string::npos)
        << log;
    // Accepted: the message never waits.
    EXPECT_TRUE(slot_holds(s.f, "s-1", [](SessionSlot& slot) { return slot.queued_messages.empty(); }));
    auto const messages = person_messages(s.f, "s-1");
    // The opening "first" and the steered message. The last one is the steer, and it shows as sent
    // and not as waiting.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages.back().queued);
}

TEST(Steer, ASteerNotTakenWaitsAndGoesOutWhenTheTurnEnds) {
    // The turn's prompt was the agent connection's second request (after session/new).
    std::string const end_first_turn =
        R"({"sleep_ms": 100})" "\n" R"({"send": {"jsonrpc": "2.0", "id": 2, "result": {"stopReason": "end_turn"}}})" "\n" +
        std::string(R"({"expect": "session/prompt", "result": )") + end_turn + "}\n";
    // Three ways of not taking a steer: an outcome other than "injected", a result with no outcome
    // at all, and an error. Each must lead to the same waiting and the same later prompt.
    for (std::string const answer : {R"("result": {"outcome": "queued"})", R"("result": {})",
                                     R"("error": {"code": -32000, "message": "busy"})"}) {
        SCOPED_TRACE(answer);
        // The answer completes the open object. The first case becomes {"expect":
        // "_session/steering", "result": {"outcome": "queued"}}, after which the script sleeps 100
        // ms and ends the first turn by answering request 2.
        SteeringSession s(R"({"expect": "_session/steering", )" + answer + "}\n" + end_first_turn);
        ASSERT_TRUE(send_message(*s.f.supervisor, "s-1", "steer me", {}, std::nullopt).has_value());
        // Prompt one is "first" from SteeringSession. The second appears only after the turn has
        // ended, and it carries the message that was not taken.
        ASSERT_TRUE(eventually([&] { return requests(s.session.received, "session/prompt").size() == 2; }));
        EXPECT_EQ(prompt_text(requests(s.session.received, "session/prompt").back()), "steer me");
    }
}

TEST(Steer, AProcessThatEndsBeforeItAnswersPostsAFailedSteerWithTheMessage) {
    SupervisorFixture f;
    // The agent reads the steer, closes its output without answering and then stays alive, so the
    // steer has to fail on the end of the output and cannot rely on the process exiting.
    RunningSession session(f, "s-1", R"({"expect": "_session/steering"})" "\n" R"({"close_stdout": true})" "\n" R"({"hang": true})" "\n",
                           AgentId::Codex, false);
    {
        auto state = f.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s-1");
        slot.steering_key = "promptRequired";
        // Called directly, with the state locked as its slot argument needs, so the test sees the
        // bare steer without send_message's choice between steering and queueing. "p-1" is a
        // made-up entry id that must come back unchanged.
        steer_message(f.supervisor->threads(), slot, QueuedMessage{"p-1", "steer me", {}});
    }
    // Other messages may reach the inbox around the reply, so they are passed over. The loop
    // cannot run on for ever: when next_message gives nothing, the ASSERT leaves the test.
    for (;;) {
        auto message = testing_support::next_message(*session.inbox);
        ASSERT_TRUE(message.has_value()) << "no steer reply";
        auto* reply = std::get_if<InboxMessage::SteerReply>(&message->payload);
        if (reply == nullptr) continue;
        // The failure comes as the error side of the reply, together with the whole message, so
        // whoever handles it can put the message back in the queue. The generation ties the reply
        // to the process that was steered.
        EXPECT_FALSE(reply->reply.has_value());
        EXPECT_EQ(reply->message.entry_id, "p-1");
        EXPECT_EQ(message->generation, session.generation);
        break;
    }
}

TEST(Steer, WithoutAConversationTheMessageWaits) {
    SupervisorFixture f;
    // Only a record is added and no agent is started, so the slot has a steering key below but no
    // conversation to steer into.
    f.add(testing_support::session_record("s-1", "p1", "2026-12-17T09:00:00.000Z"));
    // Held to the end of the test, which is why the slot and its entries can be read directly
    // further down.
    auto state = f.supervisor->lock();
    SessionSlot& slot = *find_slot(*state, "s-1");
    slot.steering_key = "promptRequired";
    // The transcript entry has to exist before the steer: its id goes into the QueuedMessage, and
    // it is this entry that must end up marked as queued.
    auto const entry = add_prompt_entry_plain(slot.live, "steer me", {}, std::nullopt);
    steer_message(f.supervisor->threads(), slot, QueuedMessage{entry, "steer me", {}});
    ASSERT_EQ(slot.queued_messages.size(), 1u);
    auto const* message = std::get_if<entry::Message>(&slot.live.entries.back());
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->queued);
}

TEST(Steer, AMessageBehindAWaitingOneWaitsToo) {
    // The "_test/go" line works as a gate. The turn cannot end until the test sends that
    // notification, so both messages are sure to be waiting when it does.
    SteeringSession s(R"({"expect": "_test/go"})" "\n"
                      R"({"send": {"jsonrpc": "2.0", "id": 2, "result": {"stopReason": "end_turn"}}})" "\n" +
                      std::string(R"({"expect": "session/prompt", "result": )") + end_turn + "}\n");
    (void)s.session.queue("waiting");
    // Steering is available here, yet taking this message into the turn would let it overtake the
    // one already waiting. It joins the queue behind it instead.
    ASSERT_TRUE(send_message(*s.f.supervisor, "s-1", "behind", {}, std::nullopt).has_value());
    EXPECT_TRUE(slot_holds(s.f, "s-1", [](SessionSlot& slot) { return slot.queued_messages.size() == 2; }));
    ASSERT_TRUE(s.session.connection->notify("_test/go", Json::object()).has_value());
    ASSERT_TRUE(eventually([&] { return requests(s.session.received, "session/prompt").size() == 2; }));
    // Everything that waits goes out in a single prompt, oldest first, which is why two prompts in
    // all are enough for three messages.
    EXPECT_EQ(prompt_text(requests(s.session.received, "session/prompt").back()), "waitingbehind");
    // The order alone would not show this: the second message must not have been offered to the
    // agent as a steer at any point.
    EXPECT_TRUE(requests(s.session.received, "_session/steering").empty());
}

// Stop marks the turn stopped until the agent answers its prompt: a message sent meanwhile would be
// taken into the work being stopped, so it waits and opens a turn of its own.
TEST(Steer, AMessageSentRightAfterStopWaitsAndGoesOutAsItsOwnPromptWhenTheStoppedTurnEnds) {
    // The agent sees the cancel but answers the prompt only after "_test/go". That keeps the
    // session in the span between Stop and the end of the turn for as long as the test needs.
    SteeringSession s(R"({"expect": "session/cancel"})" "\n"
                      R"({"expect": "_test/go"})" "\n"
                      R"({"send": {"jsonrpc": "2.0", "id": 2, "result": {"stopReason": "cancelled"}}})" "\n" +
                      std::string(R"({"expect": "session/prompt", "result": )") + end_turn + "}\n");
    ASSERT_EQ(interrupt_session(*s.f.supervisor, "s-1", true, false), true);
    ASSERT_TRUE(send_message(*s.f.supervisor, "s-1", "after stop", {}, std::nullopt).has_value());
    // Checked before the gate opens, so the message is seen waiting while the stopped turn is
    // still unanswered.
    EXPECT_TRUE(slot_holds(s.f, "s-1", [](SessionSlot& slot) { return slot.queued_messages.size() == 1; }));
    ASSERT_TRUE(s.session.connection->notify("_test/go", Json::object()).has_value());
    // The "cancelled" answer to request 2 ends the turn, and that releases the waiting message as
    // the second prompt.
    ASSERT_TRUE(eventually([&] { return requests(s.session.received, "session/prompt").size() == 2; }));
    EXPECT_EQ(prompt_text(requests(s.session.received, "session/prompt").back()), "after stop");
    EXPECT_TRUE(requests(s.session.received, "_session/steering").empty());
    auto const messages = person_messages(s.f, "s-1");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages.back().text, "after stop");
    EXPECT_FALSE(messages.back().queued);
}

// Whichever the inbox takes first, the end of the process or the steer's failed reply, a steer the
// process never answered waits again.
TEST(Steer, ASteerWhoseProcessEndedFirstWaitsAgain) {
    SteeringSession s(R"({"hang": true})" "\n");
    // The messages made by hand below carry the live generation, so that they count as coming from
    // this session's current process.
    auto const generation = s.session.generation;
    std::string entry;
    {
        auto state = s.f.supervisor->lock();
        // The entry is added without sending anything. This stands for a steer already on its way,
        // whose reply the test then supplies itself.
        entry = add_prompt_entry_plain(find_slot(*state, "s-1")->live, "steer me", {}, std::nullopt);
    }
    // Both messages go in as one batch with the end of the process first, so the failed reply is
    // handled when the slot has no runner any more.
    handle_inbox_message(
        *s.f.supervisor, "s-1",
        {InboxMessage{generation, InboxMessage::Agent{acp::AgentEnded{acp::OutputEnd::Closed}}},
         InboxMessage{generation,
                      InboxMessage::SteerReply{std::unexpected(Json{{"message", "The session's process stopped."}}),
                                               QueuedMessage{entry, "steer me", {}}}}});
    // One waiting message with the same entry id means the steer was neither lost nor queued
    // twice.
    EXPECT_TRUE(slot_holds(s.f, "s-1", [&](SessionSlot& slot) {
        return slot.runner == nullptr && slot.queued_messages.size() == 1 &&
               slot.queued_messages.front().entry_id == entry;
    }));
    auto const messages = person_messages(s.f, "s-1");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages.back().queued);
}

// Opening lines for a program that brings an opened session back. Steering is announced in the
// "initialize" answer, so the slot gets its key in the normal way and the test does not set it by
// hand.
std::string const steering_start = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1, "_meta": {"steering": {"supported": true}}}})") +
                                   "\n" + R"({"on": "session/load", "result": {}})" + "\n";

// The texts of the prompts in a log that several processes wrote.
std::vector<std::string> prompt_texts(std::filesystem::path const& log) {
    std::vector<std::string> texts;
    for (auto const& request : requests(log, "session/prompt")) texts.push_back(prompt_text(request));
    return texts;
}

// The whole path with real processes: a steer is under way when the agent exits, returns to the
// queue, and then leaves in one prompt with the message that brings up the next process.
TEST(Steer, ASteerWhoseProcessDiesBeforeItAnswersIsSentWithTheNextMessage) {
    testing_support::StartFixture f;
    f.fake_agent_program("claude-agent-acp",
                         steering_start + R"({"expect": "session/prompt"})" "\n" R"({"expect": "_session/steering"})" "\n"
                                          R"({"exit": 1})" "\n",
                         f.log);
    f.add_opened_session("s-1", "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "first", {}, std::nullopt).has_value());
    // All three must hold before the second message is sent. Without a runner, a steering key or a
    // turn in flight it would not be a steer, and the script would wait in vain for
    // "_session/steering".
    ASSERT_TRUE(eventually([&] {
        return f.with_slot("s-1", [](SessionSlot& slot) {
            return slot.runner != nullptr && slot.steering_key && slot.live.turns_in_flight > 0;
        });
    }));
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "steer me", {}, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return !requests(f.log, "_session/steering").empty(); }));
    // Waiting for the runner to go matters for the next step as well: the program may be replaced
    // only when the next message is sure to start a new process.
    EXPECT_TRUE(eventually([&] {
        return f.with_slot("s-1", [](SessionSlot& slot) {
            return slot.runner == nullptr && slot.queued_messages.size() == 1 &&
                   slot.queued_messages.front().text == "steer me";
        });
    })) << "the message waits for the next process";

    // The same program name with a new script, so the next start picks it up. It writes to the
    // same log, which is why the prompts of both processes are counted together.
    f.fake_agent_program("claude-agent-acp", steering_start + R"({"on": "session/prompt", "result": )" + end_turn + "}\n",
                         f.log);
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "next", {}, std::nullopt).has_value());
    EXPECT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 2; }));
    // "steer me" and "next" share the second prompt, in the order they were written, and "first"
    // is not sent again.
    EXPECT_EQ(prompt_texts(f.log), (std::vector<std::string>{"first", "steer menext"}));
}

// A restart for this message that cannot get a thread leaves the session as a failed start does,
// not starting for ever with the message queued.
TEST(Send, ARestartThatGetsNoThreadIsRecordedAsAFailedStart) {
    SupervisorFixture f;
    RunningSession session(f, "s-1", R"({"hang": true})" "\n", AgentId::ClaudeCode);
    {
        auto state = f.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s-1");
        // A choice that differs from what the process runs with makes the next message restart the
        // process. Negating chrome_running forces the difference whatever its value is.
        slot.live.session.chrome = Chrome{.on = !slot.chrome_running, .switching = false};
    }
    // From here on the restart can get no thread, which is the failure this test is about.
    f.supervisor->threads().stop();
    ::testing::internal::CaptureStderr();
    // The send still succeeds, as the message was accepted. The failure shows in the transcript
    // and on stderr and not in the returned value.
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "with chrome", {}, std::nullopt).has_value());
    std::string const errors = ::testing::internal::GetCapturedStderr();
    // Any of these left over would strand the session: starting or messages_wait_for_process would
    // make later messages wait for a process that is not coming, and a Working state would show a
    // turn that does not exist.
    EXPECT_TRUE(slot_holds(f, "s-1", [](SessionSlot& slot) {
        return !slot.starting && !slot.messages_wait_for_process && slot.queued_messages.empty() &&
               slot.live.session.state != SessionState::Working;
    }));
    bool recorded = false;
    (void)slot_holds(f, "s-1", [&](SessionSlot& slot) {
        for (auto const& entry : slot.live.entries)
            if (auto const* error = std::get_if<entry::Error>(&entry))
                recorded |= error->text.find("no thread was free") != std::string::npos;
        return true;
    });
    EXPECT_TRUE(recorded);
    EXPECT_NE(errors.find("corvane sessions: s-1 could not be brought back:"), std::string::npos) << errors;
}

TEST(Send, RestartWordsRestartAndEverythingElseIsAMessage) {
    struct Case {
        std::string text;
        std::vector<MessageImage> images;
        std::optional<Via> via;
        bool restarts;
    };
    // The image is there to show that "/restart" with an attachment is an ordinary message.
    MessageImage const image{"", "image/png", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGBgAAAABQABXvMqGgAAAABJRU5ErkJggg=="};
    // Leading blanks and words after the command are allowed. Other capitals, an attached image, a
    // Via or a longer word such as "/restarted" turn the text into a message for the agent.
    std::vector<Case> const cases = {
        {"/restart", {}, std::nullopt, true},
        {"  \t/restart now please", {}, std::nullopt, true},
        {"/Restart", {}, std::nullopt, false},
        {"/restart", {image}, std::nullopt, false},
        {"/restart", {}, Via::Mod, false},
        {"/restarted", {}, std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh fixture for each case, since a restart lets the process go and the next case
        // needs a running one.
        SupervisorFixture f;
        RunningSession session(f, "s-1", R"({"on": "session/prompt", "result": )" + end_turn + "}\n",
                               AgentId::Codex);
        auto const sent = send_message(*f.supervisor, "s-1", c.text, c.images, c.via);
        ASSERT_TRUE(sent.has_value()) << sent.error().message;
        if (c.restarts) {
            // Looked at once, without polling, so the process must already be let go when
            // send_message returns. The command itself leaves no message in the transcript.
            EXPECT_TRUE(slot_holds(f, "s-1", [](SessionSlot& slot) { return slot.runner == nullptr; }));
            EXPECT_TRUE(person_messages(f, "s-1").empty());
        } else {
            ASSERT_TRUE(eventually([&] { return !requests(session.received, "session/prompt").empty(); }));
            // The text arrives untouched, so a near miss of the command is not trimmed or
            // rewritten.
            EXPECT_EQ(prompt_text(requests(session.received, "session/prompt").front()), c.text);
        }
    }
}

TEST(Send, RemoteControlIsRefusedForClaudeCodeOnlyAndARewindRefusesBeforeAnythingIsKept) {
    SupervisorFixture f;
    f.add(testing_support::session_record("s-claude", "p1", "2026-12-17T09:00:00.000Z"));
    {
        auto state = f.supervisor->lock();
        find_slot(*state, "s-claude")->live.session.agent = AgentId::ClaudeCode;
    }
    // The blanks around the command do not hide it. This session has no process either, so the
    // refusal does not depend on a running agent.
    auto refused = send_message(*f.supervisor, "s-claude", " /remote-control ", {}, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::RemoteCommand);
    EXPECT_EQ(refused.error().message, "Remote Control is switched from the Claude Code panel under the message box.");

    RunningSession codex(f, "s-codex", R"({"on": "session/prompt", "result": )" + end_turn + "}\n", AgentId::Codex);
    // The same words to a Codex session are plain text and reach the agent as a prompt.
    ASSERT_TRUE(send_message(*f.supervisor, "s-codex", "/remote-control", {}, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return !requests(codex.received, "session/prompt").empty(); }));

    {
        auto state = f.supervisor->lock();
        find_slot(*state, "s-codex")->rewinding = true;
    }
    MessageImage const image{"", "image/png", "iVBORw0KGgo="};
    // An image is sent along because refusing has to come before it is stored, or the folder would
    // keep a picture that belongs to no message.
    auto rewinding = send_message(*f.supervisor, "s-codex", "later", {image}, std::nullopt);
    ASSERT_FALSE(rewinding.has_value());
    EXPECT_EQ(rewinding.error().code, ErrorCode::Rewinding);
    EXPECT_EQ(rewinding.error().message, "Wait for the rewind to finish, then send this.");
    // The one message is the "/remote-control" sent earlier, so the refused "later" left no entry.
    EXPECT_EQ(person_messages(f, "s-codex").size(), 1u);
    // The folder may be missing or may exist and be empty; either shows that no image was written.
    EXPECT_FALSE(std::filesystem::exists(f.supervisor->store().images_folder()) &&
                 !std::filesystem::is_empty(f.supervisor->store().images_folder()));

    auto missing = send_message(*f.supervisor, "nope", "hello", {}, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No session nope on this PC");
}

// A plain agent for a session that is brought back: it starts, loads the session and ends each
// turn at once. Steering is not announced.
std::string const bring_back_script = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                                      R"({"on": "session/load", "result": {}})" + "\n" +
                                      R"({"on": "session/prompt", "result": {"stopReason": "end_turn"}})" + "\n";

TEST(Send, AMessageToALetGoSessionAnswersAtOnceAndWaitsForTheAgent) {
    testing_support::StartFixture f;
    f.fake_agent_program("claude-agent-acp", bring_back_script, f.log);
    f.add_opened_session("s-1", "2026-01-01T00:00:00.000Z");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "hello again", {}, std::nullopt).has_value());
    // Answered before the agent is up; the entry is queued until it is.
    f.with_slot("s-1", [](SessionSlot& slot) {
        // These three belong together: a start is under way, messages are told to wait for its
        // process, and this message is the one waiting.
        EXPECT_TRUE(slot.starting);
        EXPECT_TRUE(slot.messages_wait_for_process);
        EXPECT_EQ(slot.queued_messages.size(), 1u);
    });
    // Exactly one line holds the text, so the queued message went out and was not repeated once
    // the agent was up.
    EXPECT_TRUE(eventually([&] { return testing_support::count_lines(f.log, "hello again") == 1; }));
    EXPECT_TRUE(eventually([&] {
        return f.with_slot("s-1", [](SessionSlot& slot) { return slot.queued_messages.empty(); });
    }));
    std::string const errors = ::testing::internal::GetCapturedStderr();
    // There was no process to let go, so the line that reports such a restart must not appear. The
    // next test expects that same line.
    EXPECT_EQ(errors.find("let go to start again for this message"), std::string::npos) << errors;
}

TEST(Send, AChangedChromeChoiceLetsTheProcessGoAndTheMessageGoesToTheNewOne) {
    testing_support::StartFixture f;
    f.fake_agent_program("claude-agent-acp", bring_back_script, f.log);
    f.add_opened_session("s-1", "2026-01-01T00:00:00.000Z");
    // Used here just to get a process running without sending a message, so the only prompt text
    // in the log is the one under test.
    ASSERT_EQ(restart_session(*f.supervisor, "s-1"), RestartWhen::Now);
    ASSERT_TRUE(eventually([&] {
        return f.with_slot("s-1", [](SessionSlot& slot) { return slot.runner != nullptr && !slot.starting; });
    }));
    f.with_slot("s-1", [](SessionSlot& slot) {
        // The choice is flipped once the process is up, so it no longer matches what that process
        // was started with.
        slot.live.session.chrome = Chrome{.on = !slot.chrome_running, .switching = false};
    });
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "with chrome", {}, std::nullopt).has_value());
    EXPECT_TRUE(eventually([&] { return testing_support::count_lines(f.log, "with chrome") == 1; }));
    std::string const errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("corvane sessions: s-1's process is let go to start again for this message"),
              std::string::npos)
        << errors;
    // One handshake for the process from restart_session and one for its replacement, so the
    // message caused a single restart.
    EXPECT_EQ(testing_support::count_lines(f.log, "\"initialize\""), 2u);
}

// A gate in the way of one step of a session's start: the first script that reaches it marks
// `reached` and waits until the test opens it; later runs pass straight through.
struct StartGate {
    std::filesystem::path dir;

    explicit StartGate(std::filesystem::path folder) : dir(std::move(folder)) {
        std::filesystem::create_directories(dir);
        // The pipe must exist before a script gets here, because the held shell reads from it.
        EXPECT_EQ(::mkfifo((dir / "open").c_str(), 0600), 0);
    }
    // The shell lines that hold the script here.
    [[nodiscard]] std::string shell() const {
        // The path goes between single quotes in the shell lines, so blanks in it are harmless but
        // a single quote in it would end the quoting early.
        std::string const d = "'" + dir.string() + "'";
        // mkdir succeeds for one caller only, so a single script is held even if several arrive
        // together. `reached` is written before the read, since the shell blocks there until a
        // writer opens the pipe.
        return "if mkdir " + d + "/held 2>/dev/null; then : > " + d + "/reached; read _ < " + d + "/open; fi\n";
    }
    bool opened = false;

    [[nodiscard]] bool reached() const { return std::filesystem::exists(dir / "reached"); }
    // Lets the held script go on; false when nothing holds there.
    bool open() {
        // Set before the attempt, so the clean-up in the test does not try a second time after a
        // failed open.
        opened = true;
        int fd = -1;
        bool const ready = eventually([&] {
            // Opening a pipe for writing without blocking fails while nobody reads it. Retrying
            // covers the moment between `reached` appearing and the shell starting its read, and a
            // plain blocking open could hang the test if no script is held.
            fd = ::open((dir / "open").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        if (!ready) return false;
        // The newline ends the shell's read; the text before it is thrown away.
        bool const written = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        return written;
    }
};

// A Stop while a new session's agent is still coming up drops the first prompt and leaves the start
// to finish: the person's next message waits for that start's process instead of bringing up a
// second one beside it, and goes out as its own turn once the agent is up.
TEST(Send, AMessageAfterAStopDuringTheStartGoesToTheStartsOwnProcess) {
    enum class Step { Folder, Worktree, Process, Handshake };
    struct Case {
        char const* stage;
        Step step;
        SetupStage setup;
    };
    // SetupStage is coarser than Step: the first two cases both show as Folder and the last two as
    // Runner. The test checks that stage to be sure it really stopped the start where it meant to.
    Case const cases[] = {
        {"folder (catching the repository up)", Step::Folder, SetupStage::Folder},
        {"worktree (git worktree add)", Step::Worktree, SetupStage::Folder},
        {"process (the agent's program starting)", Step::Process, SetupStage::Runner},
        {"handshake (initialize answered, the session not yet opened)", Step::Handshake, SetupStage::Runner},
    };
    std::string const script = std::string(R"({"on": "initialize", "result": {"protocolVersion": 1}})") + "\n" +
                               R"({"on": "session/new", "result": {"sessionId": "a-1"}})" + "\n" +
                               R"({"on": "session/prompt", "result": )" + end_turn + "}\n";
    // One case a run, so that a failed case leaves the others to run.
    auto const run = [&](Case const& c) {
        SCOPED_TRACE(c.stage);
        testing_support::StartFixture f;
        StartGate gate(f.data.path() / "gate");
        // Gives the gate's shell lines for the step under test and nothing for the others, so each
        // case holds the start at one place only.
        auto const gated = [&](Step step) { return c.step == step ? gate.shell() : std::string(); };
        testing_support::write_script(f.bin / "git", std::string("case \"$*\" in\n") +
                                                         "*'remote get-url origin'*) " + gated(Step::Folder) + ";;\n" +
                                                         "*'worktree add'*) " + gated(Step::Worktree) + ";;\n" +
                                                         "esac\nexec /usr/bin/git \"$@\"\n");
        auto const script_path = f.data.path() / "agent.jsonl";
        testing_support::write_text(script_path, script);
        std::string const agent = "'" + std::string(FAKE_AGENT_PATH) + "' '" + script_path.string() + "' '" +
                                  f.log.string() + "'";
        // Held in the handshake, the agent gets "initialize" and nothing more until the gate opens.
        testing_support::write_script(
            f.bin / "claude-agent-acp",
            gated(Step::Process) +
                (c.step == Step::Handshake
                     ? "{ IFS= read -r first; printf '%s\\n' \"$first\"; " + gate.shell() + " exec cat; } | exec " + agent + "\n"
                     : "exec " + agent + "\n"));
        // A case that failed before it opened the gate must not leave the start held.
        ScopeExit const let_go([&] {
            // Runs before the fixture and the gate are destroyed, as it is declared after them. It
            // opens only a gate that holds a script and was not opened yet; otherwise open would
            // poll for a reader that never comes.
            if (gate.reached() && !gate.opened) (void)gate.open();
        });

        auto const id = start_session(*f.supervisor, f.request("First words"), std::nullopt);
        ASSERT_TRUE(id) << id.error().message;
        ASSERT_TRUE(eventually([&] { return gate.reached(); })) << "the start never reached the gate";
        // Read while the script is held, so the stage cannot move on during the check.
        EXPECT_TRUE(f.with_slot(*id, [&](SessionSlot& slot) { return slot.live.session.setup == c.setup; }));

        // Stop has to succeed although no turn has reached the agent yet. It takes the first
        // prompt back and does not end the start.
        ASSERT_EQ(interrupt_session(*f.supervisor, *id, true, false), true);
        EXPECT_TRUE(f.with_slot(*id, [](SessionSlot& slot) { return person_messages(slot).empty(); }))
            << "the first prompt is taken back";
        // The gate is still closed here, so the message has to join the start already under way.
        ASSERT_TRUE(send_message(*f.supervisor, *id, "next words", {}, std::nullopt).has_value());
        f.with_slot(*id, [](SessionSlot& slot) {
            EXPECT_EQ(slot.queued_messages.size(), 1u) << "the message waits for the agent";
        });
        ASSERT_TRUE(gate.open());

        // Not being in Working is not enough, as that could hold before the turn begins. EndTurn
        // shows that the message's own turn was answered.
        ASSERT_TRUE(eventually([&] {
            return f.with_slot(*id, [](SessionSlot& slot) {
                return slot.live.session.stop_reason == StopReason::EndTurn &&
                       slot.live.session.state != SessionState::Working;
            });
        })) << "the message's turn never ended: "
            << f.with_slot(*id, [](SessionSlot& slot) {
                   // Collects the error entries so that a timeout reports what the session
                   // recorded and not just that it waited.
                   std::string texts;
                   for (auto const& entry : slot.live.entries)
                       if (auto const* error = std::get_if<entry::Error>(&entry)) texts += error->text + "\n";
                   return texts;
               });
        // "First words" must not appear: the prompt taken back by Stop never reached the agent.
        EXPECT_EQ(prompt_texts(f.log), std::vector<std::string>{"next words"});
        EXPECT_EQ(testing_support::count_lines(f.log, "\"initialize\""), 1u) << "one agent process";
        f.with_slot(*id, [](SessionSlot& slot) {
            EXPECT_NE(slot.runner, nullptr);
            EXPECT_FALSE(slot.starting);
            EXPECT_FALSE(slot.messages_wait_for_process);
            // The id from the script's "session/new" answer, which shows that the original start
            // ran to its end and opened the session.
            EXPECT_EQ(slot.acp_id, "a-1");
            for (auto const& entry : slot.live.entries)
                EXPECT_FALSE(std::holds_alternative<entry::Error>(entry)) << std::get<entry::Error>(entry).text;
        });
        auto const messages = f.with_slot(*id, [](SessionSlot& slot) { return person_messages(slot); });
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.front().text, "next words");
        EXPECT_FALSE(messages.front().queued);
    };
    for (auto const& c : cases) run(c);
}

// A side chat that holds one note for its session.
class OneNote final : public SideChatLink {
public:
    std::vector<std::shared_ptr<acp::AcpConnection>> release_all() override { return {}; }
    std::optional<std::string> take_note(std::string const&) override {
        std::lock_guard lock(mutex);
        // Counts the asking, even when no note is left, so a test can tell "not asked" from "asked
        // and found nothing".
        ++taken;
        // Hands the note over and leaves nothing behind, so two sends cannot both carry it. A send
        // that fails has to give it back through put_note_back.
        return std::exchange(note, std::nullopt);
    }
    void put_note_back(std::string const&, std::string back) override {
        std::lock_guard lock(mutex);
        note = std::move(back);
    }
    std::mutex mutex;
    std::optional<std::string> note = "The side chat found the bug.";
    int taken = 0;
};

TEST(Send, TheSideChatsNoteGoesInFrontOfATypedMessageAndBackWhenTheSendFails) {
    SupervisorFixture f;
    auto link = std::make_shared<OneNote>();
    f.supervisor->install_side_chats(link);
    RunningSession session(f, "s-1", R"({"on": "session/prompt", "result": )" + end_turn + "}\n", AgentId::Codex);

    // A slash command and a message with a `via` take no note.
    {
        auto state = f.supervisor->lock();
        // The command is listed among the agent's own, so "/compact" is known as a slash command.
        find_slot(*state, "s-1")->live.agent_commands = {SlashCommand{"compact", "Compact", std::nullopt}};
    }
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "/compact", {}, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return requests(session.received, "session/prompt").size() == 1; }));
    // The note was not even asked for, which is stronger than its being taken and put back.
    EXPECT_EQ(link->taken, 0);

    {
        auto state = f.supervisor->lock();
        // A rewind is a simple way to make a send fail after the note has been taken.
        find_slot(*state, "s-1")->rewinding = true;
    }
    EXPECT_FALSE(send_message(*f.supervisor, "s-1", "hello", {}, std::nullopt).has_value());
    // One call and the note back in place: the refused send took it and returned it, so it is
    // there for the next try.
    EXPECT_EQ(link->taken, 1);
    EXPECT_EQ(link->note, "The side chat found the bug.");
    {
        auto state = f.supervisor->lock();
        find_slot(*state, "s-1")->rewinding = false;
    }
    // The turn of "/compact" must be over first, so that "hello" meets an idle session and goes
    // out as a prompt of its own.
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s-1", [](SessionSlot& s) { return s.live.turns_in_flight == 0; }); }));
    ASSERT_TRUE(send_message(*f.supervisor, "s-1", "hello", {}, std::nullopt).has_value());
    ASSERT_TRUE(eventually([&] { return requests(session.received, "session/prompt").size() == 2; }));
    // The note comes first, then an empty line, then the typed text, all of it in what the agent
    // reads.
    EXPECT_EQ(prompt_text(requests(session.received, "session/prompt").back()), "The side chat found the bug.\n\nhello");
    // A send that succeeds uses the note up, so the next message would go without it.
    EXPECT_EQ(link->note, std::nullopt);
    // The transcript shows what the person wrote.
    EXPECT_EQ(person_messages(f, "s-1").back().text, "hello");
}

}  // namespace
}  // namespace corvane
