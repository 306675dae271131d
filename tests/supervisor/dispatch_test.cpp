// The runner-message dispatch and the inbox thread: a session's agent (the scripted fake agent)
// takes a prompt and answers, and the dispatch's rules on generations, asks, turn ends, process
// ends, rate limits and sign-in reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <functional>
#include <thread>

#include "../acp/fake_agent_support.hpp"
#include "json/json.hpp"
#include "store/kept_images.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/dispatch.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/runner/open_conversation.hpp"
#include "supervisor/runner/prompts.hpp"
#include "supervisor/runner/runner_asks.hpp"
#include "supervisor/runner/turn_control.hpp"
#include "running_session_support.hpp"
#include "supervisor_test_support.hpp"
#include "transcript/entries.hpp"
#include "transcript/status.hpp"
#include "transcript/turns.hpp"
#include "transcript/updates.hpp"
#include "util/rate_limits.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing_support::SupervisorFixture;
using acp::Json;
using namespace dispatch_support;

TEST(Dispatch, QueuedMessagesGoOutAsOnePromptAndTheStreamBecomesEntries) {
    SupervisorFixture f;
    // The store writer writes what the supervisor queues, so flushes show what reached the disk.
    std::jthread writer([&](std::stop_token stop) { store_writer_loop(f.supervisor->store(), f.writes, stop); });
    // The script has two gates. The chunks wait for the prompt, and the reply that ends the turn
    // waits for "go", so the checks on the transcript and on the file are made while the turn is
    // surely still open.
    RunningSession session(f, "s1",
                           R"({"expect": "session/prompt"})"
                           "\n" +
                               chunk("Hello") + chunk(" world") +
                               R"({"expect": "go"})"
                               "\n"
                               R"({"reply": {"result": {"stopReason": "end_turn"}}})"
                               "\n",
                           AgentId::Codex);
    ASSERT_TRUE(session.connection);
    auto const a = session.queue("a", {MessageImage{.id = std::string(64, 'a'), .mime_type = "image/png", .data = "aGk="}});
    auto const b = session.queue("b");

    // A batch with nothing in it still does the batch's end: the session is at rest, so the queue goes.
    handle_inbox_message(*f.supervisor, "s1", {});
    ASSERT_TRUE(eventually([&] { return received_request(session.received, "session/prompt").has_value(); }));
    auto const prompt = *received_request(session.received, "session/prompt");
    EXPECT_EQ(prompt["params"]["sessionId"], "s-1");
    // Two queued messages become one prompt of three blocks in queue order: the text of a, the
    // image of a, the text of b. An image follows the text of its own message.
    EXPECT_EQ(prompt["params"]["prompt"], Json::parse(R"([{"text": "a", "type": "text"},
        {"data": "aGk=", "mimeType": "image/png", "type": "image"}, {"text": "b", "type": "text"}])"));
    EXPECT_TRUE(slot_holds(f, "s1", [&](SessionSlot& slot) {
        // An entry that is not found gives false here as well, so the lambda says "not waiting".
        // The turn count is 1 although two messages went out, because turns follow prompts and not
        // messages.
        auto const queued = [&](std::string const& entry) {
            auto const at = entry_index(slot.live.entries, entry);
            return at && std::get<entry::Message>(slot.live.entries[*at]).queued;
        };
        return slot.queued_messages.empty() && slot.live.turns_in_flight == 1 && !queued(a) && !queued(b);
    }));

    // The streamed chunks become one agent message, and reach the file while the turn still runs.
    auto const has_reply = [](auto const& entries) {
        // Works on the live entries and on those read back from the store. Asking for one entry
        // with the whole text "Hello world" makes two separate entries, one per chunk, fail the
        // check.
        return std::ranges::any_of(entries, [](TranscriptEntry const& entry) {
            auto const* message = std::get_if<entry::Message>(&entry);
            return message != nullptr && message->role == Role::Claude && message->text == "Hello world";
        });
    };
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s1", [&](SessionSlot& s) { return has_reply(s.live.entries); }); }));
    ASSERT_TRUE(eventually([&] {
        // The store-write timer runs on the test's clock: move it past the interval.
        f.clock.advance(2s);
        (void)flush_store_writes(f.ends.first, 10000ms);
        return has_reply(f.supervisor->store().read_transcript("s1"));
    }));
    // Checked again after the file was read: had the turn ended meanwhile, its end could have
    // caused the write, and the flush during the turn would be unproven.
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.live.turns_in_flight == 1; }));

    // The reply ends the turn.
    std::shared_ptr<acp::AcpConnection> connection;
    {
        // The pointer is copied under the lock and used after it is released. The shared ownership
        // keeps the connection alive even if the slot lets go of it in between.
        auto state = f.supervisor->lock();
        connection = find_slot(*state, "s1")->runner;
    }
    ASSERT_TRUE(connection->notify("go", Json::object()));
    EXPECT_TRUE(eventually([&] {
        return slot_holds(f, "s1", [](SessionSlot& s) {
            return s.live.turns_in_flight == 0 && s.live.session.stop_reason == StopReason::EndTurn;
        });
    }));
}

// Dispatches one batch under the lock; gives the follow-up and the store writes the batch queued
// (taken while the lock is still held, so no timer's write mixes in).
struct Dispatched {
    // What the batch leaves to be done after the lock. It is handed back and not carried out: a
    // test that wants the effect passes it to run_runner_follow_up itself, as the one on named
    // images does.
    std::optional<RunnerFollowUp> follow_up;
    std::vector<StoreWrite> writes;
};
Dispatched dispatch(SupervisorFixture& f, std::string const& id, std::vector<InboxMessage> messages) {
    // Writes left from the setup or from an earlier dispatch are drained and dropped first, so
    // `writes` holds those of this batch alone. The lock is taken here and kept until the return,
    // so the tests let go of their own guard before they call this.
    auto state = f.supervisor->lock();
    (void)testing_support::drain(f.writes);
    Dispatched done;
    done.follow_up = dispatch_runner_message(*f.supervisor, *state, id, std::move(messages));
    done.writes = testing_support::drain(f.writes);
    return done;
}

InboxMessage agent_message(std::uint64_t generation, acp::AgentMessage message) {
    return InboxMessage{generation, InboxMessage::Agent{std::move(message)}};
}

// Both sides of the outcome are Json, so the type alone does not tell a result from an error: a
// plain Json is the agent's result, and an error object has to come wrapped in std::unexpected.
InboxMessage prompt_reply(std::uint64_t generation, std::expected<Json, Json> outcome) {
    return InboxMessage{generation, InboxMessage::PromptReply{std::move(outcome)}};
}

// Builds a session in the middle of a turn without starting a process: no runner is set here, just
// the generation and the turn count. Tests then feed the dispatch messages by hand and read the
// slot through the returned reference, which belongs to the fixture and must not outlive it.
SessionSlot& running_slot(SupervisorFixture& f, std::string const& id, AgentId agent) {
    auto record = testing_support::session_record(id, "p1", "2026-12-17T09:00:00.000Z");
    record.agent = agent;
    SessionSlot& slot = f.add(record);
    auto state = f.supervisor->lock();
    // Messages stamped 5 are from the current process and 4 stands for an earlier one. The counter
    // is set to the same number, so the next generation taken from it by increment is 6.
    slot.runner_generation = slot.generation_counter = 5;
    begin_turn(slot.live);
    return slot;
}

TEST(Dispatch, PromptRepliesEndTheTurnOnlyForTheCurrentGenerationAndAreWrittenAtOnce) {
    SupervisorFixture f;
    SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);

    // The late reply is well formed and would end the turn if it counted; its generation 4 against
    // the slot's 5 is the one thing that keeps it out.
    auto const late = dispatch(f, "s1", {prompt_reply(4, Json{{"stopReason", "end_turn"}})});
    EXPECT_EQ(slot.live.turns_in_flight, 1u) << "a reply of an earlier process changes nothing";
    EXPECT_TRUE(testing_support::only<StoreWrite::Transcript>(late.writes).empty());

    // An empty result object is a success without a stopReason. It still has to end the turn, as
    // end_turn, and has the follow-up ask for refresh_prs.
    auto const current = dispatch(f, "s1", {prompt_reply(5, Json::object())});
    EXPECT_EQ(slot.live.turns_in_flight, 0u);
    EXPECT_EQ(slot.live.session.stop_reason, StopReason::EndTurn) << "no stopReason counts as end_turn";
    EXPECT_EQ(testing_support::only<StoreWrite::Transcript>(current.writes).size(), 1u)
        << "the turn's end is queued in its own batch, without waiting for the write interval";
    ASSERT_TRUE(current.follow_up);
    EXPECT_TRUE(current.follow_up->refresh_prs);
}

// The session's transcripts as text, its random ids numbered in order of first appearance, so that
// two runs of the same stream compare equal.
std::string transcripts_text(LiveSession const& live) {
    // The main entries come first, then those of the keyed transcripts with their key in front, so
    // an entry that lands in the wrong transcript makes the texts differ. An entry that cannot be
    // written as JSON leaves a visible mark and is not passed over.
    std::string text;
    for (auto const& entry : live.entries) text += json::to_text(entry).value_or("<write error>") + "\n";
    for (auto const& [key, list] : live.keyed_transcripts)
        for (auto const& entry : list) text += key + " " + json::to_text(entry).value_or("<write error>") + "\n";
    // Matches a lower-case word, a hyphen and exactly 16 hex digits between word boundaries. Ids
    // of other shapes, such as the tool call id "c1", stay as they are and are compared literally.
    static std::regex const id_pattern("\\b([a-z]+)-([0-9a-f]{16})\\b");
    std::map<std::string, std::size_t> numbers;
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id_pattern); it != std::sregex_iterator(); ++it) {
        out.append(text, last, static_cast<std::size_t>(it->position()) - last);
        // The number belongs to the hex part alone, so the same digits under two prefixes share
        // it. size() + 1 is worked out before the insertion and ignored when the digits are known:
        // the first id becomes "#1", another one "#2", and the first seen again is "#1" once more.
        auto const found = numbers.try_emplace((*it)[2].str(), numbers.size() + 1).first;
        out += (*it)[1].str() + "-#" + std::to_string(found->second);
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    // Adds what follows the last match. With no match `last` is still 0 and the text comes back
    // unchanged.
    return out.append(text, last);
}

// Pieces of reply text are read from the agent's lines without a value tree (any other line whole)
// and build what the same lines read as notifications build: in a turn, with no turn running (the
// text begins an unprompted one), and while a loaded history is replayed into the transcript.
TEST(Dispatch, ReplyTextReadFromItsLinesBuildsWhatItsNotificationsBuild) {
    // Lines are put together as text and not dumped from a Json value, so key order and escapes
    // reach the reader as written here. The body goes in unescaped and must itself be valid JSON.
    auto const update = [](std::string_view session, std::string_view body) {
        return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(session) +
               R"(","update":)" + std::string(body) + "}}";
    };
    // `extra` stands before "content" and so must bring its own trailing comma. `piece` is placed
    // between quotes without escaping.
    auto const text = [](std::string_view piece, std::string_view extra = "") {
        return R"({"sessionUpdate":"agent_message_chunk",)" + std::string(extra) +
               R"("content":{"type":"text","text":")" + std::string(piece) + R"("}})";
    };
    // The lines cover the awkward cases: an empty piece, a file path and a pull request link in
    // the text, keys in another order with no sessionId and a lone surrogate escape, another
    // session's text, a subagent's text under the call c1, and two pieces that share the messageId
    // m2.
    std::vector<std::string> const lines = {
        update("s-1", text("")),
        update("s-1", text("Hello, see /tmp/shot.png ")),
        R"({"method":"session/update","params":{"update":{"content":{"text":"and \ud800 https://github.com/o/r/pull/3","type":"text"},"sessionUpdate":"agent_message_chunk"}}})",
        update("other", text("not this session's")),
        update("s-1", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})"),
        update("s-1", R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run ls","kind":"execute","status":"pending"})"),
        update("s-1", text("a subagent's", R"("_meta":{"claudeCode":{"parentToolUseId":"c1"}},)")),
        update("s-1", text("after the call", R"("messageId":"m2",)")),
        update("s-1", text(" and on", R"("messageId":"m2",)")),
    };
    enum class When { InATurn, NoTurn, Replaying };
    for (When const when : {When::InATurn, When::NoTurn, When::Replaying}) {
        std::string built[2];
        std::size_t turns[2] = {};
        std::size_t pieces[2] = {};
        // Index 0 holds what the notifications built and index 1 what the chunks built. The two
        // forms run on fixtures of their own, so neither sees the other's entries; their random
        // ids differ, which is why the numbered text is compared.
        for (ChunkForm const form : {ChunkForm::Notification, ChunkForm::Chunk}) {
            auto const i = static_cast<std::size_t>(form == ChunkForm::Chunk);
            SupervisorFixture f;
            SessionSlot& slot = running_slot(f, "s1", AgentId::ClaudeCode);
            {
                auto state = f.supervisor->lock();
                slot.acp_id = "s-1";
                // running_slot has begun a turn, so the case without one must end it first. For
                // the replay, start_hold alone would keep history out of the entries; the insert
                // cursor, set at the end of the list, is what lets the replayed text in.
                if (when == When::NoTurn) (void)turn_done(slot.live, StopReason::EndTurn, std::nullopt, std::nullopt);
                if (when == When::Replaying) {
                    slot.start_hold = true;
                    slot.live.insert_cursor = slot.live.entries.size();
                }
            }
            acp::AgentBatch batch;
            for (auto const& line : lines) batch.add_line(line);
            std::vector<InboxMessage> messages;
            // One AgentLines message with nine lines is unpacked into nine messages in either
            // form; the form decides how a piece of text is carried, not how many messages there
            // are.
            unpack_agent_lines(InboxMessage{5, InboxMessage::AgentLines{std::move(batch), nullptr}}, messages, form);
            pieces[i] = static_cast<std::size_t>(std::ranges::count_if(messages, [](InboxMessage const& m) {
                return std::holds_alternative<InboxMessage::AgentChunk>(m.payload);
            }));
            ASSERT_EQ(messages.size(), lines.size());
            (void)dispatch(f, "s1", std::move(messages));
            auto state = f.supervisor->lock();
            built[i] = transcripts_text(slot.live);
            turns[i] = slot.live.turns_in_flight;
        }
        auto const name = static_cast<int>(when);
        EXPECT_EQ(pieces[0], 0u) << name;
        // Seven of the nine lines are agent_message_chunk updates and six are expected as pieces,
        // so one of them is read whole, as the thought and the tool call are.
        EXPECT_EQ(pieces[1], 6u) << name << ": the plain pieces of text, foreign and empty ones included";
        EXPECT_EQ(built[1], built[0]) << name;
        EXPECT_EQ(turns[1], turns[0]) << name;
        // Equality alone would also hold if both forms lost the same text, so two results are
        // looked up directly: the m2 pieces joined into one text, and the subagent's words present
        // somewhere in the transcripts.
        EXPECT_NE(built[1].find("after the call and on"), std::string::npos) << name << "\n" << built[1];
        EXPECT_NE(built[1].find("a subagent's"), std::string::npos) << name << "\n" << built[1];
    }
}

TEST(Dispatch, PromptErrorsFailTheTurnAndASignedOutAgentIsMarked) {
    struct Case {
        std::string_view name;
        Json error;
        bool in_signed_out_set;
        bool signed_out;
        std::string text;
    };
    // The first case needs no mark, since code -32000 itself says signed out. With the mark set,
    // an ordinary error such as -32603 counts as signed out too, but -32099, the client's own code
    // for a lost process, does not. The third case also shows the prefix cut off: "Internal error:
    // boom" is stored as "boom".
    Case const cases[] = {
        {"authentication required", Json{{"code", -32000}, {"message", "Authentication required"}}, false, true,
         "Authentication required"},
        {"transport failure, even when marked", Json{{"code", -32099}, {"message", "agent process exited"}}, true,
         false, "agent process exited"},
        {"any error while marked", Json{{"code", -32603}, {"message", "Internal error: boom"}}, true, true, "boom"},
        {"other error", Json{{"code", -32603}, {"message", "nope"}}, false, false, "nope"},
    };
    for (auto const& c : cases) {
        SupervisorFixture f;
        SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
        // The guard returned by lock() is a temporary that lives until the end of this statement,
        // so the lock is free again when dispatch takes it on the next line.
        if (c.in_signed_out_set) f.supervisor->lock()->signed_out_agents.insert(AgentId::Codex);
        (void)dispatch(f, "s1", {prompt_reply(5, std::unexpected(c.error))});
        auto state = f.supervisor->lock();
        EXPECT_EQ(slot.live.session.stop_reason, StopReason::Failed) << c.name;
        auto const* error = std::get_if<entry::Error>(&slot.live.entries.back());
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->text, c.text) << c.name;
        // contains() comes first because at() throws for an agent without a table entry; here a
        // missing entry, or a status without a reason, simply means "not marked". The transcript's
        // error must agree with the table, which the not_ready check below covers.
        bool const stored = state->agent_table.contains(AgentId::Codex) &&
                            state->agent_table.at(AgentId::Codex).status.reason &&
                            std::holds_alternative<NotReady::SignedOut>(*state->agent_table.at(AgentId::Codex).status.reason);
        EXPECT_EQ(stored, c.signed_out) << c.name;
        EXPECT_EQ(static_cast<bool>(error->not_ready), c.signed_out) << c.name;
    }
}

TEST(Dispatch, AsksAreRecordedAndWithdrawnByTheAgentsRequestId) {
    SupervisorFixture f;
    SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
    // The agent's reason carries line breaks, a tab and outer spaces; the ask keeps it on one
    // line, as "needs to list". The request id used below is the number 0, which is a valid id and
    // must not be taken for a missing one.
    Json const params = Json::parse(R"({"sessionId": "s-1", "toolCall": {"toolCallId": "call-1", "title": "Run ls",
        "kind": "execute", "rawInput": {"command": "ls"}}, "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}],
        "_meta": {"corvane": {"reason": "  needs\n\tto list  "}}})");
    auto const asked =
        dispatch(f, "s1", {agent_message(5, acp::AgentRequest{"session/request_permission", Json(0), params})});
    std::string ask_id;
    {
        auto state = f.supervisor->lock();
        ASSERT_EQ(slot.live.session.pending.size(), 1u);
        auto const& permission = std::get<PendingRequest::Permission>(slot.live.session.pending.front());
        EXPECT_EQ(permission.tool_call.tool_call_id, "call-1");
        EXPECT_EQ(permission.tool_call.tool_kind, ToolKind::Execute);
        EXPECT_EQ(permission.options.size(), 1u);
        EXPECT_EQ(permission.reason, "needs to list");
        ask_id = permission.request_id;
        // The ask has two ids: request_id names it inside the supervisor, and ask_ids leads from
        // that to the agent's JSON-RPC id, kept with its JSON type. Withdrawals arrive with the
        // agent's id and are matched against this map.
        EXPECT_EQ(slot.ask_ids.at(ask_id), Json(0));
        // Marks the ask as shown, so that its withdrawal has something to close; the count of
        // closed asks goes from 0 to 1 below.
        slot.asks_on_screen.insert(ask_id);
    }
    EXPECT_EQ(testing_support::only<StoreWrite::Transcript>(asked.writes).size(), 1u)
        << "an ask reaches the store writer at once";

    // Ids are compared as JSON values: 7 differs in value and the string "0" differs in kind from
    // the number 0, so neither withdraws the ask. The third call, with the number 0, does, and
    // also removes the entry in ask_ids.
    auto const cancel = [](Json id) {
        return agent_message(5, acp::AgentNotification{"$/cancel_request", Json{{"requestId", std::move(id)}}});
    };
    (void)dispatch(f, "s1", {cancel(Json(7)), cancel(Json("0"))});
    EXPECT_EQ(slot.live.session.pending.size(), 1u) << "an id of another value or kind matches no ask";
    EXPECT_EQ(f.host.closed_asks(), 0u);
    (void)dispatch(f, "s1", {cancel(Json(0))});
    EXPECT_TRUE(slot.live.session.pending.empty());
    EXPECT_TRUE(slot.ask_ids.empty());
    EXPECT_EQ(f.host.closed_asks(), 1u);
}

TEST(Dispatch, TheEndOfTheAgentsOutputEndsTheTurnAndTheGeneration) {
    struct Case {
        bool stopped_on_purpose;
        StopReason stop;
        std::optional<std::string> error;
    };
    // process_killed separates the two ends. A process stopped on purpose leaves a cancelled turn
    // and no error entry, and one that went by itself leaves a failed turn with the error. The
    // flag is cleared afterwards, so it cannot colour the end of a later process.
    Case const cases[] = {
        {true, StopReason::Cancelled, std::nullopt},
        {false, StopReason::Failed, "The session's process stopped."},
    };
    for (auto const& c : cases) {
        SupervisorFixture f;
        SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
        slot.process_killed = c.stopped_on_purpose;
        (void)dispatch(f, "s1", {agent_message(5, acp::AgentEnded{}), prompt_reply(5, Json{{"stopReason", "end_turn"}})});
        auto state = f.supervisor->lock();
        EXPECT_EQ(slot.live.session.stop_reason, c.stop);
        EXPECT_NE(slot.runner_generation, 5u) << "what the ended process still sends is dropped";
        EXPECT_FALSE(slot.process_killed);
        auto const* error = slot.live.entries.empty() ? nullptr : std::get_if<entry::Error>(&slot.live.entries.back());
        // An empty transcript, or a last entry of another kind, gives nullopt, which is what the
        // case stopped on purpose expects. The comparison so covers the text and the absence of an
        // error together.
        EXPECT_EQ(error ? std::optional<std::string>(error->text) : std::nullopt, c.error);
    }
}

// What the reader could not take is said in the transcript in the system's words: a line past the
// limit (the session goes on), and text that is not UTF-8 (the process was stopped), with a turn
// under way or none.
TEST(Dispatch, WhatTheReaderCouldNotTakeIsSaidInTheTranscript) {
    std::string const skipped = "The agent sent a message larger than 64 MiB; it was skipped.";
    std::string const not_utf8 = "The agent sent text that is not UTF-8.";
    struct Case {
        char const* name;
        acp::AgentMessage message;
        bool turn;
        std::string error;
        std::optional<StopReason> stop;  // the turn's end, when it ends
    };
    // 70u << 20 is 73,400,320 bytes, past the limit of 67,108,864; the sentence in the transcript
    // names the limit and not the size of the line. A nullopt stop means that no new end is
    // expected, and the stop reason is then not compared.
    Case const cases[] = {
        {"skipped in a turn", acp::AgentLineSkipped{70u << 20}, true, skipped, std::nullopt},
        {"skipped at rest", acp::AgentLineSkipped{70u << 20}, false, skipped, std::nullopt},
        {"not UTF-8 in a turn", acp::AgentEnded{acp::OutputEnd::NotUtf8}, true, not_utf8, StopReason::Failed},
        {"not UTF-8 at rest", acp::AgentEnded{acp::OutputEnd::NotUtf8}, false, not_utf8, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorFixture f;
        SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
        // running_slot always begins a turn, so the cases at rest end it here before anything is
        // dispatched.
        if (!c.turn) {
            auto state = f.supervisor->lock();
            finish_turn(slot.live, StopReason::EndTurn, std::nullopt, std::nullopt);
        }
        (void)dispatch(f, "s1", {agent_message(5, c.message), agent_message(5, acp::AgentNotification{
            "session/update", Json::parse(R"({"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk",
                "content":{"type":"text","text":"after"}}})")})});
        auto state = f.supervisor->lock();
        std::vector<std::string> errors;
        bool after = false;
        for (auto const& entry : slot.live.entries) {
            if (auto const* error = std::get_if<entry::Error>(&entry)) errors.push_back(error->text);
            if (auto const* message = std::get_if<entry::Message>(&entry)) after = after || message->text == "after";
        }
        // The whole list is compared, so one entry must say it all: text that is not UTF-8 gets
        // its own sentence and no second entry about the process having stopped.
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        bool const ended = std::holds_alternative<acp::AgentEnded>(c.message);
        // A skipped line leaves the process and its next messages; an end drops what follows it.
        EXPECT_EQ(slot.runner_generation == 5u, !ended);
        EXPECT_EQ(after, !ended);
        if (c.stop) {
            EXPECT_EQ(slot.live.session.stop_reason, c.stop);
        }
    }
}

// Through the real reader, inbox and writer: a line past 64 MiB is dropped with one error entry and
// the agent's next lines are read; an update far past what the windows are sent (1 MiB) reaches
// the transcript and its file whole.
// The overlong line is written by the agent from a short script: a script line of 64 MiB took the
// fake agent longer to read than the session's start may take.
TEST(Dispatch, AnOverlongLineIsSkippedAndALargeUpdateIsStoredWhole) {
    SupervisorFixture f;
    std::jthread writer([&](std::stop_token stop) { store_writer_loop(f.supervisor->store(), f.writes, stop); });
    std::string const large(3u << 20, 'y');
    // 65,537 pieces of 1024 bytes make 67,109,888 bytes, 1024 more than 64 MiB. The line stays
    // open until the script's next entry writes a bare newline, and what follows is then read as a
    // new line.
    Json const overlong{{"raw_repeat", {{"text", std::string(1024, 'x')}, {"count", (64u << 10) + 1}}}};
    RunningSession session(f, "s1", overlong.dump() + "\n" + R"({"raw": "\n"})" "\n" + chunk(large) + chunk("after") +
                                        R"({"hang": true})" "\n",
                           AgentId::Codex);
    ASSERT_TRUE(session.connection);
    // One check for the live entries and for the file. The 3 MiB update and the short "after" must
    // stand in one message, with nothing cut between them, and the skipped line must have left
    // exactly one error.
    auto const stored = [&](auto const& entries) {
        std::vector<std::string> errors;
        bool whole = false;
        for (auto const& entry : entries) {
            if (auto const* error = std::get_if<entry::Error>(&entry)) errors.push_back(error->text);
            if (auto const* message = std::get_if<entry::Message>(&entry))
                whole = whole || message->text == large + "after";
        }
        return whole && errors == std::vector<std::string>{"The agent sent a message larger than 64 MiB; it was skipped."};
    };
    ASSERT_TRUE(eventually([&] { return slot_holds(f, "s1", [&](SessionSlot& s) { return stored(s.live.entries); }); }));
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.runner != nullptr; }));  // the session goes on
    {
        // The clock is not moved here, as the first test does to pass the write interval. The
        // session is published by hand, and the flush then has to succeed before the file is read.
        auto state = f.supervisor->lock();
        f.supervisor->publish_sessions(*state, std::string("s1"));
    }
    ASSERT_EQ(flush_store_writes(f.ends.first, 30000ms), true);
    EXPECT_TRUE(stored(f.supervisor->store().read_transcript("s1")));
}

TEST(Dispatch, RateLimitsAreMergedAndPublishedOncePerBatch) {
    SupervisorFixture f;
    SessionSlot& slot = running_slot(f, "s1", AgentId::ClaudeCode);
    auto const report = read_rate_limit_event(Json::parse(
        R"({"type": "rate_limit_event", "rate_limit_info": {"status": "rejected", "resetsAt": 1790000000}})"));
    ASSERT_TRUE(report);
    (void)f.host.take_events();
    auto const stream = [](Json message) {
        return agent_message(5, acp::AgentNotification{"_claude/sdkMessage", Json{{"message", std::move(message)}}});
    };
    // The report is placed in the session by hand and the two messages of the batch carry none.
    // What is counted is therefore the end of the batch, which takes the report out of the slot
    // and publishes once, not once per message.
    slot.live.rate_limits = *report;
    (void)dispatch(f, "s1", {stream(Json{{"type", "assistant"}}), stream(Json{{"type", "assistant"}})});
    auto const events = f.host.take_events();
    std::vector<RateLimits> published;
    for (auto const& event : events)
        if (auto const* limits = std::get_if<SessionEvent::Limits>(&event)) published.push_back(limits->limits);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(slot.live.rate_limits) << "the report is taken";
    EXPECT_NE(published[0], RateLimits{}) << "the merged record is published";
    // The published record is the supervisor's own, merged from the session's report and shared
    // beyond this slot, so it is compared with the state's limits.
    EXPECT_EQ(published[0], f.supervisor->lock()->limits);
}

TEST(Dispatch, TheLastSignInReportOfABatchDecides) {
    auto const status = [](std::string_view kind) {
        return agent_message(5, acp::AgentNotification{
                                    "_auth/status_update",
                                    Json{{"authStatus", Json{{"label", "Claude"}, {"kind", std::string(kind)}}}}});
    };
    // `recheck` expects the follow-up to ask for a new sign-in check. `signed_in` expects three
    // things at once: publish_runner set, a sign-in time stored and the signed-out mark removed.
    struct Case {
        std::string_view name;
        std::vector<std::string_view> kinds;
        bool recheck;
        bool signed_in;
    };
    // "none" reports signed out, "account" signed in, and "weird" is a kind the code does not
    // know. An unknown kind settles nothing: after "none" it leaves a recheck to be made, and
    // alone it changes nothing.
    Case const cases[] = {
        {"signed out, then unknown", {"none", "weird"}, true, false},
        {"signed out, then signed in", {"none", "account"}, false, true},
        {"unknown only", {"weird"}, false, false},
    };
    for (auto const& c : cases) {
        SupervisorFixture f;
        (void)running_slot(f, "s1", AgentId::ClaudeCode);
        // The agent is marked as signed out in each case, so a sign-in shows as the mark going
        // away and the other outcomes as the mark still standing.
        f.supervisor->lock()->signed_out_agents.insert(AgentId::ClaudeCode);
        std::vector<InboxMessage> batch;
        for (auto const kind : c.kinds) batch.push_back(status(kind));
        auto const done = dispatch(f, "s1", std::move(batch));
        ASSERT_TRUE(done.follow_up) << c.name;
        EXPECT_EQ(done.follow_up->recheck_sign_in.has_value(), c.recheck) << c.name;
        EXPECT_EQ(done.follow_up->publish_runner, c.signed_in) << c.name;
        auto state = f.supervisor->lock();
        EXPECT_EQ(state->signed_in_at.contains(AgentId::ClaudeCode), c.signed_in) << c.name;
        EXPECT_EQ(state->signed_out_agents.contains(AgentId::ClaudeCode), !c.signed_in) << c.name;
    }
}

TEST(Dispatch, AnAgentThatStopsReadingHoldsUpNoOtherSession) {
    SupervisorFixture f;
    RunningSession session(f, "s1", R"({"stop_reading": true})" "\n" R"({"hang": true})" "\n", AgentId::Codex);
    ASSERT_TRUE(session.connection);
    (void)f.add(testing_support::session_record("s2", "p1", "2026-12-17T08:00:00.000Z"));
    (void)session.queue(std::string(5 * 1024 * 1024, 'x'));

    // The 5 MB prompt cannot all go into the pipe: the dispatch only queues it.
    auto sent = std::async(std::launch::async, [&] { handle_inbox_message(*f.supervisor, "s1", {}); });
    ASSERT_EQ(sent.wait_for(deadline), std::future_status::ready);
    auto other = std::async(std::launch::async, [&] { return f.supervisor->session_view("s2").has_value(); });
    ASSERT_EQ(other.wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(other.get());
    // The turn counts as begun once the prompt is queued, although its bytes are not all written
    // and no answer can come.
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) { return s.live.turns_in_flight == 1; }));

    // The write cannot finish; once the agent is gone the turn ends as failed.
    session.connection->kill();
    EXPECT_TRUE(eventually([&] {
        return slot_holds(f, "s1", [](SessionSlot& s) {
            return s.live.turns_in_flight == 0 && s.live.session.stop_reason == StopReason::Failed;
        });
    }));
}

TEST(Dispatch, AChromeSwitchLetsTheProcessGoAndItsChildrenAreKilledAfterTheLock) {
    SupervisorFixture f;
    auto const log = adapter_log_path(f.supervisor->store().root());
    auto const size_before = std::filesystem::exists(log) ? std::filesystem::file_size(log) : 0;
    RunningSession session(f, "s1",
                           R"({"stderr": "first\n"})"
                           "\n"
                           R"({"stderr_hex": "00ff0a"})"
                           "\n"
                           R"({"fork_holder": true})"
                           "\n"
                           R"({"hang": true})"
                           "\n",
                           AgentId::Codex);
    ASSERT_TRUE(session.connection);
    // The number is kept because the connection is given up below; it also names the process
    // group, where the agent and the child it forked can be counted after the agent itself is
    // gone.
    auto const group = session.connection->pid();
    ASSERT_TRUE(group);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(log) && std::filesystem::file_size(log) == size_before + 9; }));
    EXPECT_TRUE(eventually([&] { return acp::testing::live_processes_of_group(*group).size() >= 2; }));

    // The person switched Chrome on: the queued message waits for a process started with it.
    (void)session.queue("with chrome");
    {
        auto state = f.supervisor->lock();
        // Chrome is wanted, but the running process was started without it. That mismatch,
        // together with a waiting message, makes the next batch let this process go and not send
        // it the prompt.
        find_slot(*state, "s1")->live.session.chrome = Chrome{.on = true, .switching = false};
    }
    // Drops the test's own share of the connection, so that it does not keep the connection alive
    // after the slot has let it go.
    session.connection.reset();
    handle_inbox_message(*f.supervisor, "s1", {});
    EXPECT_TRUE(acp::testing::live_processes_after_stop(*group).empty());
    // The message must survive the change of process: it stays in the queue,
    // messages_wait_for_process holds it there, and `starting` says that a new process is on its
    // way.
    EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) {
        return s.runner == nullptr && s.queued_messages.size() == 1 && s.messages_wait_for_process && s.starting;
    }));
    EXPECT_EQ(std::filesystem::file_size(log), size_before + 9);
}

TEST(Dispatch, WhileAConversationReplaysOnlyWhatTheTranscriptLacksIsApplied) {
    auto const update = [](Json body) {
        return agent_message(5, acp::AgentNotification{"session/update", Json{{"sessionId", "s-1"}, {"update", std::move(body)}}});
    };
    Json const chunk = Json::parse(R"({"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "old"}})");
    Json const call = Json::parse(R"({"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "ls", "status": "completed"})");
    Json const commands = Json::parse(R"({"sessionUpdate": "available_commands_update", "availableCommands": [{"name": "review", "description": "Review"}]})");
    struct Case {
        std::string_view name;
        bool cursor;
        bool entries_grow;
    };
    // In both cases the agent sends the same history during the start. Without a cursor the
    // transcript already has it, so the chunk and the call add no entries; with one it is being
    // rebuilt, so they do.
    Case const cases[] = {{"history already stored", false, false}, {"history being rebuilt", true, true}};
    for (auto const& c : cases) {
        SupervisorFixture f;
        SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
        slot.start_hold = true;
        // Rebuilding begins at position 0, the front of the still empty transcript.
        if (c.cursor) begin_replay(slot.live, 0);
        (void)dispatch(f, "s1", {update(chunk), update(call), update(commands)});
        auto state = f.supervisor->lock();
        EXPECT_EQ(!slot.live.entries.empty(), c.entries_grow) << c.name;
        // The call's id is remembered in either case, in replayed_tool_calls or in tool_calls, so
        // that it is known even when no entry was made for it.
        EXPECT_TRUE(slot.live.replayed_tool_calls.contains("c1") || slot.live.tool_calls.contains("c1")) << c.name;
        EXPECT_FALSE(slot.live.agent_commands.empty()) << c.name << ": the command list is always applied";
    }
}

TEST(Dispatch, AResultNamingAnEarlierConversationGoesBackToIt) {
    SupervisorFixture f;
    SessionSlot& slot = running_slot(f, "s1", AgentId::ClaudeCode);
    std::string const first = "11111111-1111-1111-1111-111111111111";
    std::string const second = "22222222-2222-2222-2222-222222222222";
    auto const result = [](std::string const& id) {
        return agent_message(5, acp::AgentNotification{
                                    "_claude/sdkMessage",
                                    Json{{"message", Json{{"type", "result"}, {"num_turns", 2}, {"session_id", id}}}}});
    };
    {
        auto state = f.supervisor->lock();
        // `first` is the session's own conversation, held in acp_id. A result that names another
        // id moves the session to `conversation` and puts `first` on the list of earlier ones.
        slot.acp_id = first;
        slot.forks = true;
    }
    (void)dispatch(f, "s1", {result(second)});
    {
        auto state = f.supervisor->lock();
        EXPECT_EQ(slot.conversation, second);
        EXPECT_EQ(slot.earlier_conversations, std::vector<std::string>{first});
        EXPECT_FALSE(slot.forks) << "the session now has a conversation of its own";
        // Moving on to a new conversation adds nothing to the transcript; going back to the
        // earlier one does, as the second half of the test shows.
        EXPECT_TRUE(slot.live.entries.empty());
    }
    (void)dispatch(f, "s1", {result(first)});
    auto state = f.supervisor->lock();
    // Going back clears `conversation` and does not store `first` in it: an empty value already
    // means the one in acp_id. The error entry tells the person that the cleared context is in
    // force again.
    EXPECT_FALSE(slot.conversation) << "back to the session's own conversation";
    ASSERT_EQ(slot.live.entries.size(), 1u);
    EXPECT_EQ(std::get<entry::Error>(slot.live.entries.back()).text,
              "The conversation after /clear could not be loaded, so Claude remembers what came before it again.");
}

TEST(Dispatch, RemoteControlTitleAndTheDefaultAfterAPolicyRefusal) {
    SupervisorFixture f;
    RunningSession session(f, "s1",
                           R"({"on": "_corvane/renameSession", "result": {}})" "\n" R"({"on": "ping", "result": {}})" "\n",
                           AgentId::ClaudeCode);
    ASSERT_TRUE(session.connection);
    {
        auto state = f.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s1");
        slot.live.session.title = "Fix the build";
        slot.live.session.remote = RemoteControl{RemoteControl::On{"https://remote.test/s"}};
    }
    // The empty batches stand for two batch ends with remote control on. The first sends the
    // title, and the second finds it already sent and adds no request.
    handle_inbox_message(*f.supervisor, "s1", {});
    handle_inbox_message(*f.supervisor, "s1", {});
    // The agent logs each line before it answers: once "ping" is answered, everything sent before it is logged.
    ASSERT_TRUE(std::holds_alternative<runner_answer::Result>(
        wait_runner_answer(session.connection->request("ping", Json::object()), deadline)));
    auto const rename = received_request(session.received, "_corvane/renameSession");
    ASSERT_TRUE(rename);
    EXPECT_EQ((*rename)["params"], Json::parse(R"({"sessionId": "s-1", "title": "Fix the build"})"));
    EXPECT_EQ(std::ranges::count(read_file(session.received), '\n'), 3) << "session/new, one rename, ping: sent once per title";

    std::uint64_t revision = 0;
    {
        auto state = f.supervisor->lock();
        SessionSlot& slot = *find_slot(*state, "s1");
        // The default is on, and the session asked because of it, as a new session.
        // remote_revision equals agents_revision, so the refusal is about the settings as they
        // still stand.
        state->agents.remote_control = true;
        revision = state->agents_revision;
        slot.remote_asker = RemoteAsker::NewSession;
        slot.remote_revision = revision;
        slot.live.session.remote = RemoteControl{RemoteControl::Refused{.policy = true, .words = std::nullopt}};
    }
    handle_inbox_message(*f.supervisor, "s1", {});
    auto state = f.supervisor->lock();
    // A refusal by policy turns the default off and raises the revision by one. Resetting the
    // asker to None keeps a later batch from treating the same refusal as the answer to a new ask.
    EXPECT_EQ(state->agents.remote_control, false);
    EXPECT_EQ(state->agents_revision, revision + 1);
    EXPECT_EQ(find_slot(*state, "s1")->remote_asker, RemoteAsker::None);
}

TEST(Dispatch, NothingOfAnEndedOrReplacedProcessReachesTheSession) {
    std::string const hanging_prompt = R"({"expect": "session/prompt"})" "\n" R"({"hang": true})" "\n";
    {
        // The agent closes its output during the turn; a reply of its generation that comes late
        // changes nothing.
        SupervisorFixture f;
        // Closing standard output while the process hangs shows that the end of the output is
        // enough: the slot drops the runner and fails the turn without the process having exited.
        RunningSession session(f, "s1", R"({"expect": "session/prompt"})" "\n" R"({"close_stdout": true})" "\n" R"({"hang": true})" "\n",
                               AgentId::Codex);
        ASSERT_TRUE(session.connection);
        (void)session.queue("hi");
        handle_inbox_message(*f.supervisor, "s1", {});
        ASSERT_TRUE(eventually([&] {
            return slot_holds(f, "s1", [](SessionSlot& s) { return s.runner == nullptr && s.live.turns_in_flight == 0; });
        }));
        // The predicate stores the entry count as it runs. The late reply would set the stop
        // reason to a refusal, so an unchanged count and a reason that is still Failed prove that
        // it was dropped.
        std::size_t entries = 0;
        (void)slot_holds(f, "s1", [&](SessionSlot& s) { return (entries = s.live.entries.size()) > 0; });
        handle_inbox_message(*f.supervisor, "s1", {prompt_reply(session.generation, Json{{"stopReason", "refusal"}})});
        EXPECT_TRUE(slot_holds(f, "s1", [&](SessionSlot& s) {
            return s.live.entries.size() == entries && s.live.session.stop_reason == StopReason::Failed;
        }));
    }
    {
        // A restart that finds the process still running takes it away first: when it is killed,
        // its -32099 reply and its end do not end the new process's turn.
        SupervisorFixture f;
        RunningSession session(f, "s1", hanging_prompt, AgentId::Codex, false);
        ASSERT_TRUE(session.connection);
        (void)session.queue("first");
        handle_inbox_message(*f.supervisor, "s1", {});
        // The prompt must have reached the old agent first, so that this process still owes a
        // reply when it is killed; that unpaid reply is what the test sends to the session later.
        ASSERT_TRUE(eventually([&] { return received_request(session.received, "session/prompt").has_value(); }));
        // The old inbox is moved out before attach() sets up the next process, since its last
        // messages are read from it after the kill.
        auto old_inbox = std::move(*session.inbox);
        auto old_connection = session.connection;
        // Declared outside the block so that the connection taken from the slot outlives the lock
        // and is not let go while it is held.
        std::shared_ptr<acp::AcpConnection> taken;
        {
            auto state = f.supervisor->lock();
            SessionSlot& slot = *find_slot(*state, "s1");
            taken = take_runner_connection(slot).connection;
            // As the restart does: the old process's turn is over for the session.
            finish_turn(slot.live, StopReason::Cancelled, std::nullopt, std::nullopt);
        }
        session.attach(hanging_prompt);
        ASSERT_TRUE(session.connection);
        (void)session.queue("second");
        handle_inbox_message(*f.supervisor, "s1", {});
        ASSERT_TRUE(eventually([&] { return received_request(session.received, "session/prompt").has_value(); }));

        old_connection->kill();
        // recv() blocks until a message comes or the channel has ended, so the inbox is emptied on
        // another thread and the wait for it is bounded by the deadline.
        auto leftovers = std::async(std::launch::async, [&] {
            std::vector<InboxMessage> messages;
            while (auto message = old_inbox.recv()) messages.push_back(std::move(*message));
            return messages;
        });
        ASSERT_EQ(leftovers.wait_for(deadline), std::future_status::ready);
        auto messages = leftovers.get();
        // Makes sure that the failed reply with the client's error code is really among the
        // messages. Without it the check below would hold with nothing to refuse.
        EXPECT_TRUE(std::ranges::any_of(messages, [](InboxMessage const& m) {
            auto const* reply = std::get_if<InboxMessage::PromptReply>(&m.payload);
            return reply != nullptr && !reply->outcome && reply->outcome.error().value("code", 0) == acp::client_error_code;
        }));
        handle_inbox_message(*f.supervisor, "s1", std::move(messages));
        // The second prompt's turn is untouched: the runner is set, one turn is in flight, and no
        // stop reason was written by the old process's reply or by its end.
        EXPECT_TRUE(slot_holds(f, "s1", [](SessionSlot& s) {
            return s.runner != nullptr && s.live.turns_in_flight == 1 && !s.live.session.stop_reason;
        }));
    }
}

TEST(Dispatch, ASignedOutAnswerToSessionNewBecomesTheSignedOutStatus) {
    SupervisorFixture f;
    auto const script = f.data.path() / "script.jsonl";
    std::ofstream(script, std::ios::binary)
        << R"({"on": "session/new", "error": {"code": -32000, "message": "Authentication required"}})" << "\n";
    auto spawned = launch_agent(f.supervisor->store().root(),
                                AgentLaunch{.program = FAKE_AGENT_PATH, .args = {script.string()}, .folder = f.data.path()});
    ASSERT_TRUE(spawned);
    // The answer passes through two steps: runner_request_error turns the agent's error into a
    // failed request, and runner_unavailable_reply turns that into the code for the page with the
    // reason SignedOut attached, taken from code -32000.
    auto const opened = runner_request_error(
        "session/new", wait_runner_answer(spawned->connection->request("session/new", Json::object()), deadline));
    ASSERT_FALSE(opened);
    auto const error = f.supervisor->runner_unavailable_reply(opened.error(), AgentId::Codex);
    EXPECT_EQ(error.code, ErrorCode::RunnerUnavailable);
    ASSERT_TRUE(error.not_ready);
    ASSERT_TRUE(error.not_ready->reason);
    EXPECT_TRUE(std::holds_alternative<NotReady::SignedOut>(*error.not_ready->reason));
}

// The real opencode from the pinned npm folder answers initialize and session/new.
TEST(RealOpencode, OpensASession) {
    std::filesystem::path const bin = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/node/opencode/node_modules/.bin";
    if (!std::filesystem::exists(bin / "opencode"))
        GTEST_SKIP() << "the pinned opencode-ai is not installed in " << bin.parent_path().parent_path().string()
                     << " (run scripts/setup, which runs npm ci there)";
    SupervisorFixture f;
    // HOME points into the fixture's folder, so the program meets an empty home and leaves the
    // files of whoever runs the tests alone.
    auto const home = f.data.path() / "home";
    std::filesystem::create_directories(home);
    auto const own = platform::current_environment();
    // Used when the test itself runs without a PATH. The pinned folder is put in front of
    // whichever value applies, so its programs are found before others of the same name.
    std::string path = "/usr/bin:/bin";
    for (auto const& [name, value] : own)
        if (name == "PATH") path = value;
    auto spawned = launch_agent(f.supervisor->store().root(),
                                AgentLaunch{.program = (bin / "opencode").string(),
                                            .args = {"acp"},
                                            .folder = f.data.path(),
                                            .environment = {{"PATH", bin.string() + ":" + path}, {"HOME", home.string()}}});
    ASSERT_TRUE(spawned) << spawned.error().message;
    // Its first start is slow: the waits are the hang guard's, not a short limit.
    auto const initialized = initialize_runner(*f.supervisor, AgentId::Opencode, *spawned->connection, 120s);
    ASSERT_TRUE(initialized) << initialized.error().message;
    auto const opened = runner_request_error(
        "session/new",
        wait_runner_answer(spawned->connection->request(
                               "session/new", Json{{"cwd", f.data.path().string()}, {"mcpServers", Json::array()}}),
                           120s));
    ASSERT_TRUE(opened) << opened.error().message;
    // value() gives an empty string when the key is missing, so an absent sessionId and an empty
    // one both fail here.
    EXPECT_TRUE(opened->value("sessionId", "").size() > 0);
}

TEST(Dispatch, ImagesAnAgentNamedAreKeptAfterTheLockAndAttachedToTheirMessage) {
    SupervisorFixture f;
    SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
    auto const picture = f.data.path() / "shot.png";
    // Eight bytes of PNG signature followed by filler, so this is not a picture that could be
    // drawn; keeping it must not depend on decoding it. The length is given because the bytes are
    // binary.
    std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
    std::string message_id;
    {
        auto state = f.supervisor->lock();
        add_message_chunk(slot.live, std::nullopt, Role::Claude, "m1", "see " + picture.string());
        message_id = std::get<entry::Message>(slot.live.entries.back()).id;
        // One path exists and the other does not. Both are queued for the same message, to show
        // that a file that fails does not take the other one with it.
        slot.live.named_images.to_keep = {NamedImageRef{message_id, picture.string()},
                                          NamedImageRef{message_id, (f.data.path() / "missing.png").string()}};
    }
    auto done = dispatch(f, "s1", {});
    ASSERT_TRUE(done.follow_up);
    // Both images are handed over, the missing one included: under the lock the list is just moved
    // out, and the files are looked at when the follow-up runs.
    EXPECT_EQ(done.follow_up->images.size(), 2u);
    EXPECT_TRUE(slot.live.named_images.to_keep.empty());
    run_runner_follow_up(*f.supervisor, "s1", std::move(*done.follow_up));
    auto state = f.supervisor->lock();
    // The entry is looked up again by its id, since the follow-up works without holding the lock
    // throughout and the position is not something to rely on.
    auto const& message = std::get<entry::Message>(slot.live.entries[*entry_index(slot.live.entries, message_id)]);
    ASSERT_EQ(message.named.size(), 1u) << "a file that cannot be kept is left out";
    EXPECT_EQ(message.named[0].path, picture.string());
    EXPECT_EQ(message.named[0].mime_type, "image/png");
}

TEST(PromptHelpers, BlocksIdsAndTheQueueFromTheTranscript) {
    MessageImage const inline_image{.id = std::string(64, 'b'), .mime_type = "image/png", .data = "aQ=="};
    MessageImage const missing{.id = std::string(64, 'c'), .mime_type = "image/png", .data = std::nullopt};
    std::vector<QueuedMessage> const messages{{"m1", "", {inline_image, missing, inline_image}}, {"m2", "two", {}}};
    testing_support::TempFolder images;
    // An empty text still gives its block, so m1 starts with "". The image without data is not in
    // the empty images folder either and is left out, while the same image attached twice is sent
    // twice: four blocks in all.
    EXPECT_EQ(Json(collect_prompt_blocks(messages, images.path())), Json::parse(R"([{"text": "", "type": "text"},
        {"data": "aQ==", "mimeType": "image/png", "type": "image"}, {"data": "aQ==", "mimeType": "image/png", "type": "image"},
        {"text": "two", "type": "text"}])"));
    EXPECT_EQ(collect_message_ids(messages), (std::vector<std::string>{"m1", "m2"}));

    entry::Message waiting;
    waiting.id = "q1";
    waiting.text = "wait";
    waiting.queued = true;
    waiting.images = {inline_image};
    entry::Message sent;
    sent.id = "s1";
    sent.text = "sent";
    std::vector<TranscriptEntry> const entries{waiting, sent};
    // The queue is rebuilt from entries whose `queued` flag is set, here q1 with its image. The
    // sent message is not taken up, which would send it a second time.
    auto const queued = queued_messages_from_transcript(entries);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].entry_id, "q1");
    EXPECT_EQ(queued[0].images.size(), 1u);

    auto [sender, receiver] = channel<InboxMessage>();
    // Draining takes what is there and returns at once when there is nothing, without waiting for
    // a sender. Messages come out in the order they went in, so the second one has generation 2.
    EXPECT_TRUE(drain_inbox(receiver).empty());
    (void)sender.send(InboxMessage{1, InboxMessage::LoadDone{true}});
    (void)sender.send(InboxMessage{2, InboxMessage::LoadDone{false}});
    auto const drained = drain_inbox(receiver);
    ASSERT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained[1].generation, 2u);
}

TEST(PromptHelpers, BesideWorkAndSessionsToResume) {
    Session session;
    auto const subagent = [](std::string id, bool background, SubagentState state, bool gone) {
        Subagent s;
        s.id = std::move(id);
        s.background = background;
        s.state = state;
        s.gone = gone;
        return s;
    };
    // Of the four subagents only "bg" counts as work beside the turn: "fg" runs in the foreground,
    // "gone" is no longer there although its state still says running, and "idle" is not working.
    session.subagents = {subagent("fg", false, SubagentState::Running, false),
                         subagent("bg", true, SubagentState::Running, false),
                         subagent("gone", true, SubagentState::Running, true),
                         subagent("idle", true, SubagentState::Idle, false)};
    Workflow workflow;
    workflow.id = "w1";
    workflow.name = "Release";
    session.workflows = {workflow};
    BackgroundCommand command;
    command.id = "c1";
    command.command = "make";
    command.purpose = "Build";
    session.background_commands = {command, command};
    // The two commands have the same text and purpose; their ids make them two items, so the list
    // does not fold them into one.
    session.background_commands[1].id = "c2";
    session.checkins = {HeldCheckIn{.id = "k1", .due = "2026-12-17T10:00:00.000Z", .recurring = false}};
    std::vector<std::string> keys;
    for (auto const& [key, work] : beside_work_list(session)) keys.push_back(key);
    // The order is fixed by kind: teammates, workflows, commands, check-ins. The prefix in the key
    // keeps equal ids of different kinds apart.
    EXPECT_EQ(keys, (std::vector<std::string>{"teammate bg", "workflow w1", "command c1", "command c2", "check-in k1"}));

    SupervisorFixture f;
    // Gives all three sessions the same wish, remote control turning on, so that the two flags
    // alone decide which of them is resumed.
    auto const turning_on = [&](std::string id, bool archived, bool starting) {
        SessionSlot& slot = f.add(testing_support::session_record(id, "p1", "2026-12-17T09:00:00.000Z"));
        auto state = f.supervisor->lock();
        slot.live.session.remote = RemoteControl{RemoteControl::TurningOn{}};
        slot.archived = archived;
        slot.starting = starting;
    };
    turning_on("resume", false, false);
    turning_on("archived", true, false);
    turning_on("starting", false, true);
    // The temporary guard holds the lock until the call has returned, and the list is kept as a
    // value, so it can be read after the lock is gone.
    auto const resume = remote_sessions_to_resume(*f.supervisor->lock());
    ASSERT_EQ(resume.size(), 1u);
    EXPECT_EQ(resume[0].first, "resume");
}

TEST(PromptHelpers, SendPromptNeedsAProcessAConversationAndMessages) {
    SupervisorFixture f;
    SessionSlot& slot = f.add(testing_support::session_record("s1", "p1", "2026-12-17T09:00:00.000Z"));
    auto state = f.supervisor->lock();
    // The message is valid and the slot has no runner, so the call must refuse before it counts a
    // turn: a turn without a process would have nobody to end it.
    EXPECT_FALSE(send_prompt(f.supervisor->threads(), slot, {{"m1", "hi", {}}})) << "no process";
    EXPECT_EQ(slot.live.turns_in_flight, 0u);
}

TEST(RunnerAsks, ReasonsAreOneLineOfAtMost500Characters) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The limit counts characters, the ellipsis included: 500 stay as they are, and 501 become 499
    // plus the ellipsis, again 500. The bytes e2 80 8b are a zero width space, which is removed
    // and not turned into a space. A reason of white space alone counts as none.
    Case const cases[] = {
        {" \t\n ", std::nullopt},
        {"two\n\twords", "two words"},
        {"\x1b[31mred\x1b[0m \xe2\x80\x8bzero", "red zero"},
        {std::string(500, 'a'), std::string(500, 'a')},
        {std::string(501, 'a'), std::string(499, 'a') + "\u2026"},
        // The escapes are those of command output: an unterminated title ends with its line, a
        // link's ends at ESC \, and a character set switch takes its final byte along.
        {"\x1b]0;title\nRun the tests", "Run the tests"},
        {"\x1b]8;;https://example.com\x1b\\the link\x1b]8;;\x1b\\ opens", "the link opens"},
        {"plain\x1b(B text", "plain text"},
    };
    for (auto const& c : cases) EXPECT_EQ(clean_ask_reason(c.input), c.expected) << c.input;
}

TEST(RunnerAsks, UrlQuestionsAndOtherMethodsAreNotKept) {
    LiveSession live;
    std::map<std::string, Json> ask_ids;
    // False says that the ask was not kept, so nothing may be left in `pending`: a question to be
    // answered at a URL is turned down, and so is a method that is no ask at all.
    EXPECT_FALSE(handle_runner_ask(live, ask_ids, nullptr, Json(1), "elicitation/create", Json{{"mode", "url"}}));
    EXPECT_FALSE(handle_runner_ask(live, ask_ids, nullptr, Json(2), "fs/read_text_file", Json::object()));
    EXPECT_TRUE(live.session.pending.empty());
    // A mode that is not a string is not "url", so the question is kept. Reading the field must
    // cope with the number 4 and not fail on its type.
    EXPECT_TRUE(handle_runner_ask(live, ask_ids, nullptr, Json(3), "elicitation/create", Json{{"mode", 4}}));
    ASSERT_EQ(live.session.pending.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<PendingRequest::Question>(live.session.pending.front()));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Standard error as a pipe that nobody reads and that is already full, as under a launcher or a
// service manager that never reads it; `release_after` reads it while the writers finish, then puts
// the real standard error back and gives what was written since.
class FullStandardError {
public:
    // Fills the pipe first and then puts it in place of standard error, so that the next write to
    // it blocks. Creation and release belong together: from here until release_after anything in
    // the process that writes to standard error waits.
    FullStandardError() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        m_read = ends[0];
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        std::string const filler(4096, 'F');
        // Non-blocking mode makes the filling stop when the pipe is full. A block of 4096 bytes
        // can be refused while fewer would still fit, so single bytes follow until not one more
        // goes in. The mode is then set back, because a non-blocking write would fail at once and
        // not hold up the writer.
        while (::write(ends[1], filler.data(), filler.size()) > 0) {
        }
        char const one = 'F';
        while (::write(ends[1], &one, 1) == 1) {
        }
        ::fcntl(ends[1], F_SETFL, 0);
        // Text still buffered belongs to the real standard error, so it is flushed before the
        // descriptor is exchanged. The pipe's own write descriptor is closed after the exchange,
        // which leaves descriptor 2 as the write end this class holds.
        std::fflush(stderr);
        m_saved = ::dup(2);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
    }
    // Gives standard error back if the test did not get as far as doing it. After an earlier
    // release this does nothing, as m_saved is then -1.
    ~FullStandardError() { (void)release_after([] {}); }

    // What was written to standard error until `finish` returned: the pipe is read from now on, so
    // a write still to come goes through, and standard error is given back once `finish` is done.
    std::string release_after(std::function<void()> const& finish) {
        if (m_saved < 0) return {};
        std::string written;
        // The reader must run before `finish`, which may wait for a writer that is stuck on the
        // full pipe: read afterwards, the two would wait for each other. It stops when read gives
        // 0, once the last write end is closed.
        std::thread reader([&] {
            char buffer[65536];
            for (ssize_t n; (n = ::read(m_read, buffer, sizeof buffer)) > 0;)
                written.append(buffer, static_cast<std::size_t>(n));
        });
        finish();
        // Flushed while descriptor 2 is still the pipe, so buffered text counts as written during
        // the test and does not turn up on the real standard error.
        std::fflush(stderr);
        ::dup2(m_saved, 2);  // the pipe's last write end: its reader then reads to the end
        ::close(m_saved);
        m_saved = -1;
        // Joined before the read end is closed and before `written` is looked at, since the thread
        // uses both.
        reader.join();
        ::close(m_read);
        // Strips the filler from the front. What the test waits for must therefore not begin with
        // an F; the lines here begin with "corvane". Nothing but filler gives an empty string.
        auto const first = written.find_first_not_of('F');
        return first == std::string::npos ? std::string() : written.substr(first);
    }

private:
    int m_read = -1;
    // A copy of the real standard error's descriptor. A negative value means that it has been
    // given back, which makes a second release harmless.
    int m_saved = -1;
};

TEST(Dispatch, UpdatesForAnotherAgentSessionAreLoggedAfterTheLockOnceWithACount) {
    SupervisorFixture f;
    SessionSlot& slot = running_slot(f, "s1", AgentId::Codex);
    {
        auto state = f.supervisor->lock();
        // Updates are matched against this id: the 3000 that name the crafted session are dropped,
        // and the one for "s-1" is applied.
        slot.acp_id = "s-1";
    }
    // An id made to clear the screen, set the title and forge a line of its own.
    std::string const crafted = "\x1b[2J\x1b]0;pwned\x07\ncorvane sessions: s1 runs on Codex 9.9";
    auto const update = [](std::string const& session, std::string const& text) {
        return agent_message(5, acp::AgentNotification{
                                    "session/update",
                                    Json{{"sessionId", session},
                                         {"update", {{"sessionUpdate", "agent_message_chunk"},
                                                     {"content", {{"type", "text"}, {"text", text}}}}}}});
    };
    std::vector<InboxMessage> messages;
    // The batch's own message comes last, so seeing "mine" in the transcript means that the 3000
    // before it have been worked through.
    for (int i = 0; i < 3000; ++i) messages.push_back(update(crafted, "not this session's"));
    messages.push_back(update("s-1", "mine"));

    std::string written;
    {
        FullStandardError full;
        // Runs on a thread of its own because it is expected to get stuck writing its log line to
        // the full pipe. It is let go by release_after, not before.
        auto dispatched = std::async(std::launch::async, [&] { (void)dispatch(f, "s1", std::move(messages)); });
        // The page's calls take the lock meanwhile: the batch is through and nothing holds it.
        auto page_call = std::async(std::launch::async, [&] {
            // Takes the lock again and again, as a page's call would, while standard error is
            // still blocked. An answer within 20 seconds shows that the log lines are written
            // after the lock is released.
            return eventually([&] {
                return slot_holds(f, "s1", [](SessionSlot& s) {
                    return std::ranges::any_of(s.live.entries, [](TranscriptEntry const& entry) {
                        auto const* message = std::get_if<entry::Message>(&entry);
                        return message != nullptr && message->text == "mine";
                    });
                });
            });
        });
        bool const answered = page_call.wait_for(20s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the lock was held while standard error blocked";
        // The dispatch writes its lines after the lock, maybe after the page's call saw the batch.
        written = full.release_after([&] { dispatched.wait(); });
        EXPECT_TRUE(page_call.get());
    }
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << "no escape reaches the terminal";
    std::vector<std::string> lines;
    // Splits at line breaks; a last piece without one runs to the end of the text. The crafted id
    // holds a line break of its own, so if it were written raw it would add a line and break the
    // count checked below.
    for (std::size_t at = 0; at < written.size();) {
        auto const end = written.find('\n', at);
        lines.push_back(written.substr(at, end - at));
        at = end == std::string::npos ? written.size() : end + 1;
    }
    // The first of its kind in the process is written whole (run alone, as CTest runs each test;
    // another test of this program may have dropped one first), then one count for the batch.
    ASSERT_TRUE(lines.size() == 1 || lines.size() == 2) << written;
    if (lines.size() == 2) {
        EXPECT_EQ(lines[0], "corvane sessions: s1 dropped an update \"session/update\" for the agent session "
                            "\"\\u{1b}[2J\\u{1b}]0;pwned\\u{7}\\ncorvane sessions: s1 runs on Codex 9.9\", which is "
                            "not its own (later ones are counted)");
    }
    std::smatch count;
    ASSERT_TRUE(std::regex_match(lines.back(), count,
                                 std::regex("corvane sessions: ([0-9]+) updates for an agent session that is not the "
                                            "session's own were dropped so far")))
        << written;
    // The count runs over the whole process and not over this batch, so other tests may have added
    // to it: 3000 is the least it can be.
    EXPECT_GE(std::stoul(count[1].str()), 3000u);
}

}  // namespace
}  // namespace corvane
