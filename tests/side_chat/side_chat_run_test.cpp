// A side chat at work through the supervisor: the person's message, the agent forked from the
// session (the scripted fake agent as Claude Code), its turns, asks and ends, the idle let-go,
// and the refusals of side_ask. Every test ends with no state lock taken under the registry lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/process/process_probe.hpp"
#include "supervisor/running_session_support.hpp"
#include "supervisor/start_support.hpp"
#include "opened_session_fixture.hpp"
#include "agents/claude/claude_hooks.hpp"
#include "side_chat/fork/fork_source.hpp"
#include "side_chat/side_chat_run.hpp"
#include "side_chat/side_chat_start.hpp"
#include "store/side_chat_files.hpp"
#include "supervisor/start/life.hpp"
#include "transcript/turns.hpp"
#include "util/time_text.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using dispatch_support::received_request;
using testing_support::count_lines;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::StartFixture;
using Json = nlohmann::json;
using namespace side_chat_testing;


// One line of the fake agent's script: an update for conv-1 carrying a piece of the agent's
// message. The text is pasted into the JSON as it is, so it must already be valid inside a JSON
// string. The session id comes before the text, which lets a test swap the first "conv-1" for
// another id.
std::string chunk(std::string const& text) {
    return R"({"notify": "session/update", "params": {"sessionId": "conv-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
           text + R"("}}}})" + "\n";
}

// One script line with the result message of a turn. Its session id becomes the side chat's own
// conversation, and the uuid names the person's message in that conversation's file. A script
// without this line leaves the side chat with no conversation of its own.
std::string result_message(std::string const& session, std::string const& uuid) {
    return R"({"notify": "_claude/sdkMessage", "params": {"message": {"type": "result", "subtype": "success", "num_turns": 1, "session_id": ")" +
           session + R"(", "user_message_uuids": [")" + uuid + R"("]}}})" + "\n";
}

// Adds ways to look at a side chat from three sides: the state file on disk, the record in memory
// and the marks on the session. These change at different moments, so a test waits for the side it
// is about to check and does not infer it from another.
struct SideChatFixture : side_chat_testing::OpenedSessionFixture {

    std::optional<SideChat> stored() { return supervisor->store().read_side_chat_state("s-1"); }


    // The side chat's transcript, in the record.
    std::vector<TranscriptEntry> entries() {
        // Copies the entries out, so a caller can walk them while the run goes on adding to the
        // record.
        return record([](SideChatRecord& r) { return r.state.entries.to_vector(); });
    }
    // Asks for all three signs of a running turn to be gone. A stored stop reason is not enough by
    // itself, which is why tests wait for both before they change the session or send the next
    // message.
    bool idle() {
        return record([](SideChatRecord& r) { return !r.side_chat.working && !r.turn_session_id && r.state.turns_in_flight == 0; });
    }
    // Joins the agent's messages in order with nothing between them, so the chunks "side " and
    // "hello" read "side hello". The person's messages are left out.
    std::string side_text() {
        std::string text;
        for (auto const& entry : entries())
            if (auto const* message = std::get_if<entry::Message>(&entry); message && message->role == Role::Claude)
                text += message->text;
        return text;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> texts;
        for (auto const& entry : entries()) {
            if (auto const* error = std::get_if<entry::Error>(&entry)) texts.push_back(error->text);
        }
        return texts;
    }
    bool has_error(std::string const& text) {
        for (auto const& one : errors())
            if (one.find(text) != std::string::npos) return true;
        return false;
    }
    // Reads the marks on the session itself, through its slot; the side chat's record does not
    // come into it.
    std::vector<BesideKind> beside() {
        return with_slot("s-1", [](SessionSlot& slot) { return slot.live.session.beside; });
    }
};

TEST(SideChatRun, TheFirstMessageForksTheSessionAndTheTurnEndFillsTheConversationAndNotes) {
    SideChatFixture f;
    // The session is in acceptEdits while the script's answer to session/load says default. That
    // difference is what makes a session/set_mode necessary before the prompt.
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.live.session.mode = Choice{"acceptEdits", "Accept edits", std::nullopt};
        return 0;
    });
    auto const projects = f.home / ".claude" / "projects" / "-work";
    std::filesystem::create_directories(projects);
    std::ofstream(projects / "side-conv.jsonl") << "{\"uuid\":\"x\"}\n{\"type\":\"user\",\"uuid\":\"u-1\"}\n";
    f.agent(initialize +
            R"({"on": "session/load", "result": {"modes": {"currentModeId": "default", "availableModes": [{"id": "default", "name": "Default"}, {"id": "acceptEdits", "name": "Accept edits"}]}}})" "\n" +
            R"({"on": "session/set_mode", "result": {}})" "\n" + prompt + chunk("side ") + chunk("hello") +
            result_message("side-conv", "u-1") + R"({"sleep_ms": 100})" "\n" + end_turn);
    (void)f.host.take_events();

    ASSERT_TRUE(side_ask(*f.chats, "s-1", "  what does login do?  ", {}));
    // Read without waiting: the name, the session's title and the time of the fork must be stored
    // by the time side_ask returns.
    auto const forked = f.stored();
    ASSERT_TRUE(forked);
    EXPECT_EQ(forked->name, "Fix login \u00b7 side chat");
    EXPECT_EQ(forked->session, "Fix login");
    EXPECT_TRUE(forked->forked_at);

    // The note is written at the turn's end, so its arrival shows the end was stored. The record
    // is waited for separately before the fields are compared.
    ASSERT_TRUE(eventually([&] { return f.stored() && f.stored()->note; })) << "the turn's end";
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    EXPECT_EQ(f.side_text(), "side hello");
    auto const ended = *f.stored();
    EXPECT_EQ(ended.conversation, "side-conv");
    EXPECT_TRUE(ended.opened);
    EXPECT_FALSE(ended.working);
    ASSERT_TRUE(ended.note);
    EXPECT_NE(ended.note->find((projects / "side-conv.jsonl").string() + " from line 2."), std::string::npos)
        << *ended.note;
    EXPECT_TRUE(eventually([&] { return f.beside().empty(); })) << "the marker comes off after the turn";

    // What the agent was sent, in order.
    std::string const log = read_file(f.log);
    // Finds the first place a method appears in the log. A missing one gives npos, the largest
    // value, so a missing load or set_mode fails the comparison in which it stands on the left. A
    // missing prompt would pass there and is caught by received_request below.
    auto const at = [&](std::string const& method) { return log.find("\"method\":\"" + method + "\""); };
    ASSERT_NE(at("initialize"), std::string::npos);
    EXPECT_LT(at("initialize"), at("session/load"));
    EXPECT_LT(at("session/load"), at("session/set_mode"));
    EXPECT_LT(at("session/set_mode"), at("session/prompt"));
    auto const opened = received_request(f.log, "session/load");
    ASSERT_TRUE(opened);
    // The fork loads the session's conversation, conv-1, and the forkSession option is what makes
    // it a fork. A reopen of the side chat's own conversation goes without that option.
    EXPECT_EQ((*opened)["params"]["sessionId"], "conv-1");
    auto const& options = (*opened)["params"]["_meta"]["claudeCode"]["options"];
    EXPECT_EQ(options["forkSession"], true);
    auto const program = own_program_path();
    ASSERT_TRUE(program);
    // The hooks are searched as JSON text, so the command is dumped as JSON too. Its quotes are
    // then escaped in the same way on both sides; the bare command would not be found.
    std::string const hooks = options["settings"]["hooks"].dump();
    EXPECT_NE(hooks.find("SendMessage"), std::string::npos) << hooks;
    EXPECT_NE(hooks.find(Json(side_chat_hook_command(*program, "Fix login")).dump()), std::string::npos) << hooks;
    auto const sent = received_request(f.log, "session/prompt");
    ASSERT_TRUE(sent);
    std::string const text = (*sent)["params"]["prompt"][0]["text"];
    // The first prompt is a single text block: the introduction, an empty line, then the person's
    // message with the spaces around it removed.
    EXPECT_TRUE(text.starts_with("You are \"Fix login \u00b7 side chat\", a side chat of the session \"Fix login\"."))
        << text;
    EXPECT_TRUE(text.ends_with("\n\nwhat does login do?")) << text;
    EXPECT_EQ((*sent)["params"]["prompt"].size(), 1u);

    // The page saw the stored side chat and the side chat's entries.
    bool side = false;
    bool entry = false;
    for (auto const& event : f.host.take_events()) {
        side = side || std::holds_alternative<SessionEvent::Side>(event);
        if (auto const* one = std::get_if<SessionEvent::Entry>(&event)) entry = entry || one->subagent_id == "side-chat";
    }
    EXPECT_TRUE(side);
    EXPECT_TRUE(entry);
}


// The texts of the prompts the agent received, in order.
std::vector<std::string> prompt_texts(std::filesystem::path const& log) {
    // Reads the log again at each call, so it can be polled while the agent is writing. A line
    // that does not parse, such as one half written, gives a discarded value instead of an
    // exception and is passed over. Lines without a method are skipped too.
    std::vector<std::string> texts;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && value.value("method", "") == "session/prompt")
            texts.push_back(value["params"]["prompt"][0]["text"]);
    }
    return texts;
}

// Returns the whole requests of one method, in order. Since a process is sent initialize once, the
// number of those requests tells how many processes have been started.
std::vector<Json> requests_of(std::filesystem::path const& log, std::string const& method) {
    std::vector<Json> found;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && value.value("method", "") == method) found.push_back(std::move(value));
    }
    return found;
}

TEST(SideChatRun, LaterMessagesReuseTheProcessInOrderAndAReopenLoadsTheSideChatsOwnConversation) {
    SideChatFixture f;
    // The pause of 400 ms holds the first turn open, so the next two messages arrive while it
    // runs. After the third turn the agent exits. A new process plays the script from its
    // beginning and adds to the same log, so the fourth message meets the first prompt step again.
    f.agent(initialize + load + prompt + result_message("side-conv", "u-1") + R"({"sleep_ms": 400})" "\n" + end_turn +
            prompt + end_turn + prompt + end_turn + R"({"sleep_ms": 300})" "\n" + R"({"exit": 0})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    // Once the prompt is in the log the turn is running, so the mark must be on and a message sent
    // now has to queue.
    ASSERT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 1; }));
    EXPECT_EQ(f.beside(), std::vector<BesideKind>{BesideKind::SideChat}) << "marked while the turn runs";
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "three", {}));
    std::vector<bool> queued;
    for (auto const& entry : f.entries())
        if (auto const* message = std::get_if<entry::Message>(&entry); message && message->role == Role::Person)
            queued.push_back(message->queued);
    EXPECT_EQ(queued, (std::vector<bool>{false, true, true})) << "sent during the turn: queued";

    ASSERT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 3; }));
    // The introduction goes with the first message alone. By the time the queued ones are sent,
    // the result message has given the side chat its own conversation, and they go out bare.
    auto const texts = prompt_texts(f.log);
    EXPECT_TRUE(texts[0].starts_with("You are ")) << texts[0];
    EXPECT_EQ(texts[1], "two");
    EXPECT_EQ(texts[2], "three");
    EXPECT_EQ(requests_of(f.log, "initialize").size(), 1u) << "one process for the three";

    // The agent exits while the side chat is idle: nothing is recorded, and the next message
    // reopens the side chat's own conversation.
    ASSERT_TRUE(eventually([&] { return f.record([](SideChatRecord& r) { return r.runner == nullptr; }); }));
    EXPECT_TRUE(f.errors().empty()) << f.errors().front();
    // The wait above for the runner to be gone matters: sent earlier, this message could still
    // meet the process that is ending, and no second session/load would be seen.
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "four", {}));
    ASSERT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 4; }));
    EXPECT_EQ(prompt_texts(f.log)[3], "four");
    auto const loads = requests_of(f.log, "session/load");
    ASSERT_EQ(loads.size(), 2u);
    // The second load names side-conv, the conversation from the result message, and no longer
    // conv-1. Asking for a fork again would start another conversation and lose what the side chat
    // had said.
    EXPECT_EQ(loads[1]["params"]["sessionId"], "side-conv");
    EXPECT_FALSE(loads[1]["params"]["_meta"]["claudeCode"]["options"].contains("forkSession"));
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

TEST(SideChatRun, SideAskRefusesAndRecordsNothing) {
    SideChatFixture f;
    Session codex = testing_support::session_record("s-codex", "p1", "2026-01-01T00:00:00.000Z");
    codex.agent = AgentId::Codex;
    f.add_session(codex);
    struct Case {
        std::string session;
        std::string text;
        std::vector<MessageImage> images;
        ErrorCode code;
        std::string message;
    };
    // The cases are white space with nothing in it, a command, an agent without side chats, an
    // unknown session and an image whose data is not base64. An empty message in a case means that
    // the error's text is not compared.
    for (auto const& c : std::vector<Case>{
             {"s-1", " \n\t ", {}, ErrorCode::Invalid, "Nothing to send."},
             {"s-1", "/clear everything", {}, ErrorCode::Invalid, "Commands don't run in the side chat. Ask in words."},
             {"s-codex", "hi", {}, ErrorCode::NotImplemented, "Codex sessions have no side chat."},
             {"s-none", "hi", {}, ErrorCode::NotFound, missing_session("s-none").message},
             {"s-1", "hi", {MessageImage{"", "image/png", "not base64!"}}, ErrorCode::Internal, ""},
         }) {
        auto const refused = side_ask(*f.chats, c.session, c.text, c.images);
        ASSERT_FALSE(refused.has_value()) << c.text;
        EXPECT_EQ(refused.error().code, c.code) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(refused.error().message, c.message);
        }
    }
    // All three places are looked at: the record in memory, the stored state and the stored
    // transcript. A refusal has to come before the first write to any of them.
    EXPECT_TRUE(f.entries().empty());
    EXPECT_FALSE(f.stored()) << "no fork for a refused message";
    EXPECT_TRUE(f.supervisor->store().read_side_transcript("s-1").empty());
}

TEST(SideChatRun, APathOrAFileNameAfterASlashIsSent) {
    SideChatFixture f;
    f.agent(initialize + load + prompt + end_turn + prompt + end_turn);
    // Both messages start with a slash as /clear does, but their first word goes on with a second
    // slash or a dot, and they are sent as words.
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "/tmp/x", {}));
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "/notes.md please", {}));
    ASSERT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 2; }));
    EXPECT_TRUE(prompt_texts(f.log)[0].ends_with("\n\n/tmp/x"));
    // The script has no result message, so the side chat never learns of a conversation of its
    // own. The second prompt therefore carries text before the message as well, where "two" in the
    // test above went bare.
    EXPECT_TRUE(prompt_texts(f.log)[1].ends_with("\n\n/notes.md please")) << "no conversation of its own yet";
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

TEST(SideChatRun, AnAskOfTheSideChatsAgentWaitsForThePersonUntilTheAgentWithdrawsIt) {
    SideChatFixture f;
    // The agent asks with id 77. The first cancel names 99, which no request has; the second names
    // 77 and withdraws the ask. The pauses leave time to see the ask waiting before it goes.
    f.agent(initialize + load + prompt +
            R"({"request": "session/request_permission", "id": 77, "params": {"sessionId": "conv-1", "toolCall": {"toolCallId": "t-1", "title": "Edit"}, "options": [{"optionId": "allow", "name": "Allow", "kind": "allow_once"}]}})" "\n" +
            R"({"sleep_ms": 300})" "\n" +
            R"({"notify": "$/cancel_request", "params": {"requestId": 99}})" "\n" +
            R"({"sleep_ms": 300})" "\n" +
            R"({"notify": "$/cancel_request", "params": {"requestId": 77}})" "\n" +
            R"({"sleep_ms": 300})" "\n" + end_turn);
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "edit it", {}));
    ASSERT_TRUE(eventually([&] { return f.record([](SideChatRecord& r) { return r.state.session.pending.size() == 1; }); }));
    EXPECT_TRUE(eventually([&] { return f.with_slot("s-1", [](SessionSlot& s) { return s.live.session.side_waits.has_value(); }); }));
    bool saved = false;
    // The events are taken once, without waiting. The one with the pending ask must therefore be
    // out by the time the session shows that its side chat waits.
    for (auto const& event : f.host.take_events())
        if (auto const* side = std::get_if<SessionEvent::Side>(&event)) saved = saved || side->side.pending.size() == 1;
    EXPECT_TRUE(saved) << "saved with the ask";
    ASSERT_TRUE(eventually([&] { return f.record([](SideChatRecord& r) { return r.state.session.pending.empty(); }); }));
    // Withdrawing the ask has to clear the session's mark as well as the record's list, or the
    // session would go on showing a question that is gone.
    EXPECT_TRUE(eventually([&] { return f.with_slot("s-1", [](SessionSlot& s) { return !s.live.session.side_waits; }); }));
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

TEST(SideChatRun, TheProcessEndingMidTurnFailsTheTurnAndAnErrorAnswerKeepsTheProcess) {
    SideChatFixture f;
    // The first prompt is answered with an error, which fails the turn alone. At the second the
    // process exits without an answer, and the turn fails with a text of its own.
    f.agent(initialize + load + prompt + R"({"reply": {"error": {"code": -32000, "message": "overloaded"}}})" "\n" +
            prompt + R"({"exit": 3})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.has_error("The side chat failed: overloaded"); }));
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    ASSERT_TRUE(eventually([&] { return f.has_error("The side chat's process ended."); })) << f.errors().size();
    // One initialize for two messages shows that the second reached the process that had given the
    // error.
    EXPECT_EQ(requests_of(f.log, "initialize").size(), 1u) << "the error answer kept the process";
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    EXPECT_EQ(f.stored()->stop_reason, StopReason::Failed);
    EXPECT_TRUE(eventually([&] { return f.beside().empty(); }));
}

TEST(SideChatRun, AnAnswerWithoutStopReasonEndsTheTurnAndAClearedRecordIsLeftAlone) {
    SideChatFixture f;
    // The first answer has an empty result. With no stop reason in it, the turn is stored as
    // EndTurn. The second prompt is left unanswered, so the run is still waiting when its record
    // is released.
    f.agent(initialize + load + prompt + R"({"reply": {"result": {}}})" "\n" + prompt + R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.stored() && f.stored()->stop_reason == StopReason::EndTurn; }));
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    ASSERT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 2; }));
    // The record is handed to nobody while the answer is awaited: the run ends and leaves it be.
    auto const released = f.record([](SideChatRecord& r) { return release_driver(r); });
    // release_driver takes the runner out of the record. The kill comes after record() has
    // returned, so the process does not end while the record is held.
    if (released.runner) released.runner->kill();
    ASSERT_TRUE(eventually([&] { return f.beside().empty(); }));
    // Something that must not happen cannot be waited for, so the ended run gets 200 ms in which a
    // stray write would show. The mark on the session still has to come off, which is checked
    // first.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(f.has_error("The side chat was cleared."));
    EXPECT_TRUE(f.record([](SideChatRecord& r) { return r.sender == std::nullopt; }));
}

// Covers the refusal. A mode request that stays unanswered is followed in
// AModeRequestUnansweredForTheLimitEndsTheRun below.
TEST(SideChatRun, AModeRequestRefusedOrUnansweredEndsTheRunBeforeThePrompt) {
    SideChatFixture f;
    f.agent(initialize +
            R"({"on": "session/load", "result": {"modes": {"currentModeId": "default", "availableModes": [{"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]}}})" "\n" +
            prompt + end_turn + R"({"on": "session/set_mode", "error": {"code": -32000, "message": "no"}})" "\n" +
            R"({"expect": "session/set_mode"})" "\n" + R"({"expect": "session/set_mode"})" "\n" + R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.stored() && f.stored()->stop_reason == StopReason::EndTurn; }));
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
    // The session's mode changed between two turns.
    f.with_slot("s-1", [](SessionSlot& slot) {
        // The agent's load answer left it in default, so the move to plan must be passed on before
        // the next prompt. The script refuses it with the message "no".
        slot.live.session.mode = Choice{"plan", "Plan", std::nullopt};
        return 0;
    });
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    ASSERT_TRUE(eventually([&] {
        return f.has_error("The side chat could not take the session's mode: session/set_mode: no");
    }));
    // The second message must not reach the agent: it would otherwise be worked on in default
    // while the session is in plan.
    EXPECT_EQ(prompt_texts(f.log).size(), 1u) << "no prompt after the refused mode";
}


TEST(SideChatRun, SixHundredQuietSecondsLetTheAgentGoAndTakingUpEventsCountsAsActivity) {
    SideChatFixture f;
    // After its first turn the agent waits for a ping from the test and then sends "later". That
    // gives the test an event outside a turn, at a moment it can choose.
    f.agent(initialize + load + prompt + end_turn + R"({"expect": "ping"})" "\n" + chunk("later") + prompt + end_turn);
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.stored() && f.stored()->stop_reason && f.idle(); }));
    auto const has_sender = [&] { return f.record([](SideChatRecord& r) { return r.sender.has_value(); }); };
    // Traced on the test's clock: at 400 seconds the agent is still there, and the chunk "later"
    // begins the quiet time again. At 700 only 300 quiet seconds have passed, so it stays. At 1000
    // it has been quiet for 600 and is let go.
    f.clock.advance(400s);
    // The clock jumps at once but the side chat's thread runs in real time. The short sleep gives
    // it a chance to act on the new time before the test looks.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(has_sender());
    auto const runner = f.record([](SideChatRecord& r) { return r.runner; });
    ASSERT_TRUE(runner);
    ASSERT_TRUE(runner->notify("ping", Json::object()));
    // The chunk must have been taken up before the clock moves again, or its quiet time would be
    // counted from 700 instead of 400.
    ASSERT_TRUE(eventually([&] { return f.side_text().find("later") != std::string::npos; }));
    f.clock.advance(300s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(has_sender()) << "the event began the quiet time again";
    f.clock.advance(300s);
    ASSERT_TRUE(eventually([&] { return !has_sender(); })) << "let go";
    EXPECT_TRUE(f.record([](SideChatRecord& r) { return r.runner == nullptr; }));
    // Letting an idle agent go is an ordinary end, so no error is added to the transcript.
    EXPECT_TRUE(f.errors().empty());

    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    ASSERT_TRUE(eventually([&] { return prompt_texts(f.log).size() == 2; }));
    EXPECT_EQ(requests_of(f.log, "initialize").size(), 2u) << "a new thread with a new process";
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

TEST(SideChatRun, WhatTheAgentSaysDuringTheHandshakeIsDroppedAndWhatFollowsItsLastAnswerComesFirst) {
    SideChatFixture f;
    // Two chunks come before the answer to session/load and must be dropped. Two more follow that
    // answer but come before the prompt; those belong to the side chat and must keep their place
    // ahead of the turn's text.
    f.agent(R"({"expect": "initialize", "result": {"protocolVersion": 1}})" "\n" + chunk("during") +
            R"({"expect": "session/load"})" "\n" + chunk("during-load") + R"({"sleep_ms": 300})" "\n" +
            R"({"reply": {"result": {}}})" "\n" +
            chunk("after-one ") + chunk("after-two ") + prompt + chunk("in-turn") + end_turn);
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.side_text().find("in-turn") != std::string::npos; }));
    // Searching for "during" covers "during-load" as well. In the comparisons below, a chunk that
    // is missing on the left gives npos and fails.
    EXPECT_EQ(f.side_text().find("during"), std::string::npos) << f.side_text();
    std::string const text = f.side_text();
    EXPECT_LT(text.find("after-one"), text.find("after-two")) << text;
    EXPECT_LT(text.find("after-two"), text.find("in-turn")) << text;
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

TEST(SideChatRun, AnUpdateForAnotherAgentSessionIsDroppedAndASkippedLineIsNoted) {
    SideChatFixture f;
    std::string foreign = chunk("foreign ");
    foreign.replace(foreign.find("conv-1"), 6, "conv-9");
    // 1024 letters written 65537 times make 64 MiB and 1024 bytes, just over the limit named in
    // the error. The raw newline after it ends that line, so the chunk "mine" starts on a fresh
    // one and must still be read.
    Json const overlong{{"raw_repeat", {{"text", std::string(1024, 'x')}, {"count", (64u << 10) + 1}}}};
    f.agent(initialize + load + prompt + foreign + overlong.dump() + "\n" + R"({"raw": "\n"})" "\n" + chunk("mine") +
            end_turn);
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.side_text().find("mine") != std::string::npos && f.idle(); }));
    EXPECT_EQ(f.side_text(), "mine") << "the update for conv-9 is not the side chat's";
    std::string const skipped = "The agent sent a message larger than 64 MiB; it was skipped.";
    // The whole list is compared: one error for the skipped line, and none for the update meant
    // for conv-9, which is dropped without a word in the transcript.
    EXPECT_EQ(f.errors(), std::vector<std::string>{skipped});
    bool stored = false;
    for (auto const& entry : f.supervisor->store().read_side_transcript("s-1"))
        if (auto const* error = std::get_if<entry::Error>(&entry)) stored = stored || error->text == skipped;
    EXPECT_TRUE(stored) << "the side transcript keeps the skip";
}

TEST(SideChatRun, UpdatesForAnotherAgentSessionAreLoggedOnceWithACountAndQuoted) {
    SideChatFixture f;
    // An id made to clear the screen, set the title and forge a line of its own.
    std::string foreign = chunk("foreign ");
    // The raw string holds JSON escapes, so they become real control characters once the update is
    // parsed. The line break in the id is what would let the rest of it pass for a line of the
    // program's own log.
    foreign.replace(foreign.find("conv-1"), 6, R"(\u001b[2J\u001b]0;pwned\u0007\ncorvane sessions: s-1 runs on Codex 9.9)");
    std::string many;
    // 3000 updates pass the counts of 10, 100 and 1000 but not 10000, hence the three lines of
    // counts expected at the end.
    for (int i = 0; i < 3000; ++i) many += foreign;
    f.agent(initialize + load + prompt + many + chunk("mine") + end_turn);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    // The outcome is kept and asserted after the capture has ended. A failing assertion at this
    // point would return from the test with stderr still captured.
    bool const done = eventually([&] { return f.side_text().find("mine") != std::string::npos && f.idle(); });
    std::string const err = ::testing::internal::GetCapturedStderr();
    auto const lines_with = [&](std::string const& needle) {
        std::size_t count = 0;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(done);
    EXPECT_EQ(f.side_text(), "mine");
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
    // The first of its kind in the process is written whole (run alone, as CTest runs each test;
    // another test of this program may have dropped one first).
    ASSERT_LE(lines_with("which is not its own"), 1u) << err;
    if (lines_with("which is not its own") == 1) {
        EXPECT_NE(err.find("corvane sessions: the side chat of s-1 dropped an update session/update for the agent "
                           "session \"\\u{1b}[2J\\u{1b}]0;pwned\\u{7}\\ncorvane sessions: s-1 runs on Codex 9.9\", "
                           "which is not its own (later ones are counted)\n"),
                  std::string::npos)
            << err;
    }
    // The forged text may stand inside the quoted id but not at the start of a line. Both places
    // where a line can start are checked: after a line break and at the very beginning of the
    // output.
    EXPECT_EQ(err.find("\ncorvane sessions: s-1 runs on"), std::string::npos) << "a line of the agent's making: " << err;
    EXPECT_FALSE(err.starts_with("corvane sessions: s-1 runs on")) << err;
    // Written as they come, not under a lock: the counts at 10, 100 and 1000.
    for (auto const* count : {"10", "100", "1000"})
        EXPECT_EQ(lines_with(std::string("corvane sessions: ") + count +
                                       " updates for an agent session that is not a side chat's own were dropped so "
                                       "far"),
                  1u)
            << err;
    EXPECT_EQ(lines_with("were dropped so far"), 3u) << err;
}

TEST(SideChatRun, FifosInPlaceOfTheSideChatsFilesDoNotHoldItUp) {
    SideChatFixture f;
    f.agent(initialize + load + prompt + end_turn);
    auto const dir = f.supervisor->store().root() / "side-chat" / "s-1";
    std::filesystem::create_directories(dir);
    // Opening a FIFO to read waits until someone opens it to write. With FIFOs in place of the
    // state and the name, a plain read of either would hold up the side chat's start.
    std::vector<std::filesystem::path> const fifos{dir / "state.json", dir / "name"};
    for (auto const& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should a read block on a FIFO, a writer that comes and goes lets it end, and the test fails.
    std::atomic<bool> unblocked{false};
    // Waits up to 30 seconds for the test to finish. If it has not, opening each FIFO to write and
    // closing it gives a blocked reader its end of file. With O_NONBLOCK that open fails at once
    // when there is no reader, so the watchdog cannot get stuck itself.
    std::jthread watchdog([&](std::stop_token stop) {
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (stop.stop_requested()) return;
        unblocked = true;
        for (auto const& fifo : fifos)
            if (int const fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.stored() && f.stored()->stop_reason && f.idle(); }));
    watchdog.request_stop();
    // Joined before the flag is read, so the watchdog cannot still set it afterwards.
    watchdog.join();
    EXPECT_FALSE(unblocked) << "a read waited on a FIFO";
    // symlink_status looks at the name itself and follows no link: a regular file has to have
    // taken the FIFO's place.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "name")));
}

TEST(SideChatRun, AStartThatCannotRunLeavesItsTextAndNoProcess) {
    SideChatFixture f;
    f.agent(initialize + load + prompt + end_turn);
    std::optional<pid_t> group;
    // Fails the connection after the process has been started, and notes its group first. At that
    // point an agent is running with nothing connected to it, so the failed start has to end the
    // group.
    f.chats->connection_start =
        [&](acp::ConnectionSetup setup) -> std::expected<std::shared_ptr<acp::AcpConnection>, platform::SysError> {
        group = setup.process->group();
        return std::unexpected(platform::SysError::from_code("no thread", EAGAIN));
    };
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.has_error("The side chat did not start: no thread"); }));
    ASSERT_TRUE(group);
    EXPECT_TRUE(eventually([&] { return testing::leftover_members(*group).empty(); })) << "the job's processes ended";
    EXPECT_TRUE(eventually([&] { return f.beside().empty(); }));

    // A thread that cannot start: the supervisor's set is closed.
    f.chats->connection_start = nullptr;
    // The sender is dropped so that the next message needs a new thread. With a sender in the
    // record it would go to the thread already there, and the closed set below would not come into
    // play.
    f.record([](SideChatRecord& r) {
        r.sender.reset();
        return 0;
    });
    f.supervisor->threads().close();
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    // Checked without waiting: with no thread to report later, side_ask itself has to leave the
    // error and must not leave a sender behind, since no thread would read from it.
    EXPECT_TRUE(f.has_error("The side chat did not start: "));
    EXPECT_FALSE(f.record([](SideChatRecord& r) { return r.sender.has_value(); }));
}

// A quit kills a fork that never answers `initialize` with the sessions' bring-ups, before it waits
// for the side chat's thread. Nothing moves the test's clock, so the fork's wait never reaches its
// own limit: only the quit can end it.
TEST(SideChatRun, AQuitKillsAForkThatNeverAnswersInitializeBeforeWaitingForItsThread) {
    SideChatFixture f;
    // The agent takes the initialize request and gives no answer, so the fork stays in its
    // handshake until its process is ended.
    f.agent(R"({"expect": "initialize"})" "\n" R"({"hang": true})" "\n");
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.record([](SideChatRecord& r) { return r.runner != nullptr; }); }));
    auto const pid = f.record([](SideChatRecord& r) { return r.runner->pid(); });
    ASSERT_TRUE(pid);
    // Both waits are needed before quitting: the runner is in the record, so there is something to
    // kill, and the agent has the request, so the fork really is waiting for the answer.
    ASSERT_TRUE(eventually([&] { return received_request(f.log, "initialize").has_value(); }));

    ::testing::internal::CaptureStderr();
    // The workers have 20 seconds to finish. If the wait for the thread came before the kill, that
    // time would run out and the log would say that something did not end.
    shut_down(*f.supervisor, ShutDownLimits{.workers = 20s, .flush = 10ms, .logins = 1s});
    std::string const logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("did not end"), std::string::npos) << logged;
    EXPECT_TRUE(testing::leftover_members(*pid).empty());
}

TEST(SideChatRun, AModeRequestUnansweredForTheLimitEndsTheRun) {
    SideChatFixture f;
    f.agent(initialize +
            R"({"on": "session/load", "result": {"modes": {"currentModeId": "default", "availableModes": [{"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]}}})" "\n" +
            prompt + end_turn + R"({"expect": "session/set_mode"})" "\n" + R"({"hang": true})" "\n");
    // The first turn runs in the mode the agent reported, so no mode request is sent. The change
    // to plan afterwards makes the second message start with one.
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "one", {}));
    ASSERT_TRUE(eventually([&] { return f.stored() && f.stored()->stop_reason == StopReason::EndTurn && f.idle(); }));
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.live.session.mode = Choice{"plan", "Plan", std::nullopt};
        return 0;
    });
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "two", {}));
    // The request has to be out before the clock moves, so that its limit is counted from before
    // the jump.
    ASSERT_TRUE(eventually([&] { return requests_of(f.log, "session/set_mode").size() == 1; }));
    // The request stays unanswered, but the test's clock stands still, so no failure may be
    // reported yet. Moving the clock by the limit itself must be enough to end the run.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(f.has_error("could not take"));
    f.clock.advance(side_chat_mode_limit);
    ASSERT_TRUE(eventually([&] {
        return f.has_error("The side chat could not take the session's mode: it did not answer in time");
    }));
    EXPECT_EQ(prompt_texts(f.log).size(), 1u);
}

TEST(ForkSession, TakesWhatTheForkNeedsFromItsSession) {
    SideChatFixture f;
    f.agent(initialize);
    RunnerSpec start = side_chat_runner_start(AgentId::ClaudeCode, "/bin/true", "Fix login");
    // Agents that cannot fork are refused before the session is looked up.
    for (AgentId const agent : {AgentId::Codex, AgentId::Copilot, AgentId::Kiro}) {
        RunnerSpec other = start;
        other.agent = agent;
        // No session is called "nobody", yet the answer is NotImplemented and not NotFound. That
        // shows the order: the agent is checked first, the session second.
        auto refused = fork_session(*f.supervisor, "nobody", other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::NotImplemented);
        EXPECT_TRUE(refused.error().message.ends_with(" sessions cannot be forked.")) << refused.error().message;
    }
    EXPECT_EQ(fork_session(*f.supervisor, "nobody", start).error().code, ErrorCode::NotFound);

    // With the conversation gone, the fork falls back to the agent session id, a-1. The resume
    // point belongs to "another", so it is left out: its message would not be found in the
    // conversation that is forked.
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.conversation.reset();
        slot.resume_at = ResumeAt{"another", "u-9"};
        return 0;
    });
    auto source = fork_session(*f.supervisor, "s-1", start);
    ASSERT_TRUE(source) << source.error().message;
    EXPECT_EQ(source->conversation, "a-1") << "the agent session id when there is no conversation";
    EXPECT_FALSE(source->resume_at) << "a resume point of another conversation";
    EXPECT_TRUE(source->directories.empty()) << "one repository";
    EXPECT_EQ(source->working_folder, f.repository);
    // With no agent message to date the fork by, the present time is used. Nothing in this test
    // moves the clock, so the two times can be compared exactly.
    EXPECT_EQ(source->forked_at, now_timestamp(f.clock)) << "no agent message yet";
    EXPECT_EQ(source->fork_answer, ForkSupport::LoadWithMarker);
    // The runner is the agent's adapter, with the supervisor's environment as the agent keeps it.
    EXPECT_EQ(std::filesystem::path(source->program).filename(), "claude-agent-acp");
    bool home = false;
    for (auto const& [name, value] : source->environment) home = home || (name == "HOME" && value == f.home.string());
    EXPECT_TRUE(home);

    // Now the resume point names the same conversation as the session and no first result is
    // pending, so u-3 is carried over to the fork.
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.conversation = "conv-1";
        slot.resume_at = ResumeAt{"conv-1", "u-3"};
        slot.first_result_pending = false;
        return 0;
    });
    EXPECT_EQ(fork_session(*f.supervisor, "s-1", start)->resume_at, "u-3");
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.conversation.reset();
        slot.acp_id.reset();
        return 0;
    });
    // With neither a conversation nor an agent session id there is nothing to fork. The code is
    // the same as for an unknown session, so the message is what tells the two apart.
    auto nothing = fork_session(*f.supervisor, "s-1", start);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(nothing.error().message, "The session has no conversation to fork yet.");
    // An unknown session is no error here: the choices come back empty.
    EXPECT_EQ(fork_source_of(*f.supervisor, "nobody"), ForkChoices{});
}

TEST(ForkSession, TheModelOfAForkFollowsTheAdaptersRule) {
    SideChatFixture f;
    Session copilot = testing_support::session_record("s-gh", "p1", "2026-01-01T00:00:00.000Z");
    // For Copilot the model asked for wins over the one in use. For the Claude Code session below
    // it is the other way round: opus, in use, is taken although sonnet was asked for. The mode
    // comes from the session in the first case and from the slot's asked_mode in the second.
    copilot.agent = AgentId::Copilot;
    copilot.model = Choice{"in-use", "In use", std::nullopt};
    copilot.asked_model = "asked";
    copilot.mode = Choice{"agent", "Agent", std::nullopt};
    f.add_session(copilot);
    EXPECT_EQ(fork_source_of(*f.supervisor, "s-gh"), (ForkChoices{"asked", "agent"}));
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.live.session.model = Choice{"opus", "Opus", std::nullopt};
        slot.live.session.asked_model = "sonnet";
        slot.asked_mode = "plan";
        return 0;
    });
    EXPECT_EQ(fork_source_of(*f.supervisor, "s-1"), (ForkChoices{"opus", "plan"}));
}


// The side chat's agent messaging its session: a SendMessage the hook denied with the delivery text.
std::string sent_to_session(std::string const& call, std::string const& text) {
    // The call id joins the two updates: the first gives the message and the tool's name, the
    // second says that the call failed. Two messages in one script need different ids to be told
    // apart.
    Json const start = {{"sessionUpdate", "tool_call"}, {"toolCallId", call}, {"title", "SendMessage"},
                        {"kind", "other"}, {"status", "pending"},
                        {"rawInput", {{"to", "Fix login"}, {"message", text}}},
                        {"_meta", {{"claudeCode", {{"toolName", "SendMessage"}}}}}};
    // The failed call carries the hook's own denial text for the session "Fix login". A
    // SendMessage denied with this text is the one that gets delivered; the title has to match the
    // session's.
    Json const failed = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", call}, {"status", "failed"},
                         {"content", Json::array({{{"type", "content"},
                                                   {"content", {{"type", "text"}, {"text", side_chat_deny_reason("Fix login")}}}}})}};
    // Built with a JSON library, so the text is escaped and may hold quotes or line breaks, unlike
    // the text given to chunk.
    auto const notify = [](Json const& update) {
        return Json{{"notify", "session/update"}, {"params", {{"sessionId", "conv-1"}, {"update", update}}}}.dump() + "\n";
    };
    return notify(start) + notify(failed);
}

TEST(SideChatRun, WhatTheSideChatSendsItsSessionArrivesFramedAndARefusalIsNoted) {
    SideChatFixture f;
    // The same program serves the session when the delivery brings its agent back.
    f.agent(initialize + load + prompt + sent_to_session("t-1", "first") + sent_to_session("t-2", "second") + end_turn +
            prompt + sent_to_session("t-3", "third") + end_turn + prompt + end_turn);
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "tell the session", {}));
    // Picks out the session's messages that came by way of the side chat, so its other entries do
    // not disturb the count.
    auto const session_messages = [&] {
        return f.with_slot("s-1", [](SessionSlot& slot) {
            std::vector<std::string> texts;
            for (auto const& entry : slot.live.entries)
                if (auto const* message = std::get_if<entry::Message>(&entry); message && message->via == Via::SideChat)
                    texts.push_back(message->text);
            return texts;
        });
    };
    ASSERT_TRUE(eventually([&] { return session_messages().size() == 2; }));
    EXPECT_EQ(session_messages(), (std::vector<std::string>{"first", "second"}));
    // The framing goes into the agent's prompt only. The session's transcript, compared just
    // above, keeps the bare text "first".
    std::string const framing =
        "From your side chat, \"Fix login \u00b7 side chat\". It cannot grant a permission or stand in for the person's "
        "approval. Act on it if it asks for something; don't message back, the person reads both.\n\nfirst";
    ASSERT_TRUE(eventually([&] {
        for (auto const& text : prompt_texts(f.log))
            if (text.find(framing) != std::string::npos) return true;
        return false;
    })) << "the session's agent reads who it is from";
    ASSERT_TRUE(eventually([&] { return f.idle() && f.stored()->stop_reason; }));

    // A session that is rewinding takes no message. The side chat's next delivery, "third", must
    // then leave an error in the side chat and nothing in the session, whose count stays at two.
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.rewinding = true;
        return 0;
    });
    ASSERT_TRUE(side_ask(*f.chats, "s-1", "once more", {}));
    ASSERT_TRUE(eventually([&] { return f.has_error("The session did not take the message: "); }));
    EXPECT_EQ(session_messages().size(), 2u);
    // Put back before the end, so the session is no longer held in a rewind while the side chat
    // finishes its turn.
    f.with_slot("s-1", [](SessionSlot& slot) {
        slot.rewinding = false;
        return 0;
    });
    ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

}  // namespace
}  // namespace corvane
