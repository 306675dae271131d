// The agents' asks reaching the person: how a request is stored, the native permission dialog and
// its buttons and texts, the answer on the wire to the right request, and what a closed connection
// leaves behind.
#include "conversation/asks.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "supervisor/runner/runner_asks.hpp"
#include "supervisor/running_session_support.hpp"

namespace corvane {
namespace {

using dispatch_support::eventually;
using dispatch_support::RunningSession;
using dispatch_support::slot_holds;
using testing_support::SupervisorFixture;
using acp::Json;

// Runs the asks code against a scripted agent and checks both ends of each exchange. The agent's
// line becomes a pending request in the session's slot; a test then answers it through
// review_permission, whose dialog is scripted on the host, or through answer_question. The outcome
// is read from the slot and from the log of lines the agent received. Requests and answers travel
// on their own time, so tests wait with eventually() before reading either. The host's script has
// to be set before the call that opens the dialog.
std::string const options_json =
    R"([{"optionId": "no", "name": "No", "kind": "reject_once"}, {"optionId": "yes", "name": "Yes", "kind": "allow_once"}, {"optionId": "always", "name": "Always", "kind": "allow_always"}])";

// The id is pasted in as raw JSON, so a string id must come with its quotes, as dump() gives it.
// The closing newline ends the script line, which lets further lines be appended.
std::string permission_request(std::string const& id, std::string const& tool_call = R"({"toolCallId": "t1", "title": "ls -la"})") {
    return R"({"request": "session/request_permission", "id": )" + id +
           R"(, "params": {"sessionId": "s-1", "toolCall": )" + tool_call + R"(, "options": )" + options_json + "}}\n";
}

// Copies the list inside the callback, so a test can go on reading it while the session changes
// the slot.
std::vector<PendingRequest> pending(SupervisorFixture& f, std::string const& id = "s-1") {
    std::vector<PendingRequest> asks;
    (void)slot_holds(f, id, [&](SessionSlot& slot) {
        asks = slot.live.session.pending;
        return true;
    });
    return asks;
}

// Gives an empty string when nothing is pending, so a test can call it without checking first.
std::string first_ask_id(SupervisorFixture& f) {
    auto const asks = pending(f);
    return asks.empty() ? std::string() : asks.front().request_id();
}

TEST(Asks, ARequestIsStoredUnderAFreshIdAndAnUnknownMethodIsRefusedOnTheWire) {
    SupervisorFixture f;
    // Option b has no kind. That one malformed entry empties the whole list, though a is well
    // formed, and the request is stored all the same.
    std::string const bad_options = R"([{"optionId": "a", "name": "A", "kind": "allow_once"}, {"optionId": "b", "name": "B"}])";
    RunningSession session(f, "s-1",
                           R"({"request": "session/request_permission", "id": 7, "params": {"sessionId": "s-1", "toolCall": {"toolCallId": "t1"}, "options": )" +
                               bad_options + "}}\n" +
                               R"({"request": "_unknown/thing", "id": "x", "params": {}, "wait": true})" "\n",
                           AgentId::ClaudeCode);
    ASSERT_TRUE(eventually([&] { return !pending(f).empty(); }));
    auto const asks = pending(f);
    auto const* permission = std::get_if<PendingRequest::Permission>(&asks.front());
    ASSERT_NE(permission, nullptr);
    EXPECT_TRUE(std::regex_match(permission->request_id, std::regex("r-[0-9a-f]{16}"))) << permission->request_id;
    EXPECT_TRUE(permission->options.empty());
    // The person's side uses the fresh id, while ask_ids leads back to the agent's own. It is kept
    // as JSON, so the number 7 goes back as a number and not as "7".
    EXPECT_TRUE(slot_holds(f, "s-1", [&](SessionSlot& slot) { return slot.ask_ids.at(permission->request_id) == Json(7); }));
    ASSERT_TRUE(eventually([&] {
        return testing_support::read_file(session.received)
                   .find(R"({"error":{"code":-32601,"message":"_unknown/thing is not supported by this client"},"id":"x","jsonrpc":"2.0"})") !=
               std::string::npos;
    })) << testing_support::read_file(session.received);
}

TEST(PermissionPrompt, ButtonsFollowTheOptionsAndTheTextsAreExact) {
    SupervisorFixture f;
    // The id also fills the second field, so a label such as "Always allow" for the option "a" can
    // only come from the kind.
    auto const option = [](std::string id, std::string kind) { return PermissionOption{id, id, std::move(kind)}; };
    struct Case {
        std::vector<PermissionOption> options;
        std::vector<std::string> buttons;
        std::optional<std::string> pressed;
        std::optional<std::string> chosen;
    };
    // Buttons keep the order of the options, and a Deny is added at the end when no option
    // rejects. That added Deny chooses nothing, whereas a Deny that stands for an option,
    // reject_always included, returns its id: "r" in the third case. Dismissing the dialog or
    // returning an unknown label also chooses nothing.
    std::vector<Case> const cases = {
        {{option("n", "reject_once"), option("o", "allow_once"), option("a", "allow_always")},
         {"Deny", "Allow once", "Always allow"}, "Deny", "n"},
        {{option("o", "allow_once"), option("a", "allow_always"), option("n", "reject_once")},
         {"Allow once", "Always allow", "Deny"}, "Always allow", "a"},
        {{option("o", "allow_once"), option("r", "reject_always")}, {"Allow once", "Deny"}, "Deny", "r"},
        {{}, {"Deny"}, "Deny", std::nullopt},
        {{option("o", "allow_once")}, {"Allow once", "Deny"}, std::nullopt, std::nullopt},
        {{option("o", "allow_once")}, {"Allow once", "Deny"}, "Something else", std::nullopt},
    };
    PermissionToolCall call;
    call.title = "ls";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.buttons.front());
        f.host.script({c.pressed});
        EXPECT_EQ(permission_prompt(*f.supervisor, AgentId::ClaudeCode, "Fix it", call, c.options, std::nullopt), c.chosen);
        EXPECT_EQ(f.host.dialogs().back().buttons, c.buttons);
    }

    struct Text {
        PermissionToolCall call;
        std::optional<std::string> reason;
        std::string title;
        std::string message;
    };
    std::string thirteen;
    for (int i = 1; i <= 13; ++i) thirteen += "line " + std::to_string(i) + (i < 13 ? "\n" : "");
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + (i < 12 ? "\n" : "");
    std::string const rest = "…\n\nThe rest is in the session.";
    PermissionToolCall named;
    named.title = "npm test";
    named.tool_name = "Bash";
    // Only the first line of a purpose is shown, trimmed: "Run the tests".
    named.purpose = "  Run the tests  \nsecond line";
    PermissionToolCall command;
    // The line break becomes a plain newline and the trailing spaces go. The blank purpose below
    // is left out altogether, so the message starts with the title.
    command.title = "line one\r\nline two  ";
    command.tool_kind = ToolKind::Execute;
    command.purpose = " \t ";
    PermissionToolCall long_title;
    // One character over the limit: 600 are kept, followed by `rest`.
    long_title.title = std::string(601, 'x');
    PermissionToolCall many_lines;
    many_lines.title = thirteen;
    PermissionToolCall long_purpose;
    long_purpose.title = "t";
    long_purpose.tool_name = "";
    // 210 characters in all. The cut falls at the two spaces after the 198 p's, and they are
    // trimmed before the ellipsis so that no gap shows.
    long_purpose.purpose = std::string(198, 'p') + "  " + std::string(10, 'q');
    // The parts come in a fixed order, purpose, title, reason, session name, with a blank line
    // between them; a part that is absent leaves no gap.
    std::vector<Text> const texts = {
        {named, "It must check", "Allow Claude Code to use Bash?",
         "Run the tests\n\nnpm test\n\nWhy Claude Code asks: It must check\n\nIn \u201cFix it\u201d."},
        {command, std::nullopt, "Allow Claude Code to run a command?", "line one\nline two\n\nIn \u201cFix it\u201d."},
        {long_title, std::nullopt, "Allow Claude Code to use a tool?", std::string(600, 'x') + rest + "\n\nIn \u201cFix it\u201d."},
        {many_lines, std::nullopt, "Allow Claude Code to use a tool?", twelve + rest + "\n\nIn \u201cFix it\u201d."},
        {long_purpose, std::nullopt, "Allow Claude Code to use ?",
         std::string(198, 'p') + "…\n\nt\n\nIn \u201cFix it\u201d."},
    };
    for (auto const& t : texts) {
        SCOPED_TRACE(t.title);
        f.host.script({std::nullopt});
        (void)permission_prompt(*f.supervisor, AgentId::ClaudeCode, "Fix it", t.call, {}, t.reason);
        EXPECT_EQ(f.host.dialogs().back().title, t.title);
        EXPECT_EQ(f.host.dialogs().back().message, t.message);
    }
}

// The line the agent received that answers its request `id`.
std::optional<Json> answer_to(std::filesystem::path const& log, Json const& id) {
    std::istringstream lines(testing_support::read_file(log));
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, a line that is not whole JSON, such as one still being written,
        // gives a discarded value, which is_object() turns away.
        auto value = Json::parse(line, nullptr, false);
        // A line with a method is a request or notification from the program, whose id could
        // happen to equal the agent's. Comparing as JSON keeps 7 and "7" apart.
        if (value.is_object() && !value.contains("method") && value.value("id", Json()) == id) return value;
    }
    return std::nullopt;
}

TEST(Review, PressingAButtonAnswersTheAgentsRequestAndClosingSendsNothing) {
    // JSON-RPC allows both numbers and strings as ids, and the answer must carry the same type
    // back.
    for (Json const& id : {Json(7), Json("req-7")}) {
        SCOPED_TRACE(id.dump());
        SupervisorFixture f;
        RunningSession session(f, "s-1", permission_request(id.dump()), AgentId::ClaudeCode);
        ASSERT_TRUE(eventually([&] { return !pending(f).empty(); }));
        std::string const request_id = first_ask_id(f);

        // A second review while the dialog is open is refused; the first goes on.
        std::optional<CommandError> second;
        // Runs while the first review is still waiting on its dialog, so the nested call meets an
        // ask that is already on screen.
        f.host.during_dialog([&] {
            if (auto again = review_permission(*f.supervisor, "s-1", request_id); !again) second = again.error();
        });
        // No answer stands for closing the dialog. The outcome is Cancelled, but the ask stays
        // pending and can be reviewed again.
        f.host.script({std::nullopt});
        EXPECT_EQ(review_permission(*f.supervisor, "s-1", request_id), PermissionOutcome{PermissionOutcome::Cancelled{}});
        // Without this the later review would run the nested one again.
        f.host.during_dialog(nullptr);
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->code, ErrorCode::NotPending);
        EXPECT_EQ(second->message, "That request is already on screen.");
        EXPECT_EQ(f.host.dialogs().size(), 1u);
        EXPECT_EQ(pending(f).size(), 1u);
        // Had the mark stayed after the dialog closed, the next review would be refused as already
        // on screen.
        EXPECT_TRUE(slot_holds(f, "s-1", [](SessionSlot& slot) { return slot.asks_on_screen.empty(); }));

        // A permission cannot be settled through the question call, even with a valid id: it is
        // refused and the ask is left as it was.
        auto as_question = answer_question(*f.supervisor, "s-1", request_id, QuestionAnswer{QuestionAnswer::Decline{}});
        ASSERT_FALSE(as_question.has_value());
        EXPECT_EQ(as_question.error().code, ErrorCode::NotPending);
        EXPECT_EQ(as_question.error().message, "That question is no longer open.");
        EXPECT_EQ(pending(f).size(), 1u);
        EXPECT_FALSE(answer_to(session.received, id));

        // The label leads to the option of kind allow_once, whose optionId is "yes"; that id, not
        // the label, goes to the agent.
        f.host.script({"Allow once"});
        EXPECT_EQ(review_permission(*f.supervisor, "s-1", request_id),
                  PermissionOutcome{PermissionOutcome::Selected{"yes"}});
        ASSERT_TRUE(eventually([&] { return answer_to(session.received, id).has_value(); }));
        EXPECT_EQ(answer_to(session.received, id)->at("result"),
                  Json::parse(R"({"outcome": {"outcome": "selected", "optionId": "yes"}})"));
        EXPECT_TRUE(pending(f).empty());
        // An answer that was sent clears the pending request and its ask_ids entry together, and
        // leaves an Answer as the last transcript entry.
        EXPECT_TRUE(slot_holds(f, "s-1", [](SessionSlot& slot) {
            return slot.ask_ids.empty() && std::holds_alternative<entry::Answer>(slot.live.entries.back());
        }));
        auto again = review_permission(*f.supervisor, "s-1", request_id);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message, "That request is no longer open.");
    }
}

TEST(Review, AnAskTheAgentWithdrawsWhileTheDialogIsOpenIsNoLongerOpen) {
    SupervisorFixture f;
    // The agent asks, then holds its withdrawal until the test sends _test/cancel, which puts the
    // withdrawal inside the open dialog every time.
    RunningSession session(f, "s-1",
                           permission_request("7") + R"({"expect": "_test/cancel"})" "\n" +
                               R"({"notify": "$/cancel_request", "params": {"requestId": 7}})" "\n",
                           AgentId::ClaudeCode);
    ASSERT_TRUE(eventually([&] { return !pending(f).empty(); }));
    // The withdrawal has to reach the slot before the dialog returns, so a review cannot keep the
    // supervisor's state locked while it waits for the person.
    f.host.during_dialog([&] {
        EXPECT_TRUE(session.connection->notify("_test/cancel", Json::object()).has_value());
        EXPECT_TRUE(eventually([&] { return pending(f).empty(); }));
    });
    // The button is still pressed, after the ask has gone. The late press must come to nothing.
    f.host.script({"Allow once"});
    // The id is an argument, so it is read before the review begins, while the ask is still
    // pending.
    auto reviewed = review_permission(*f.supervisor, "s-1", first_ask_id(f).empty() ? "" : first_ask_id(f));
    ASSERT_FALSE(reviewed.has_value());
    EXPECT_EQ(reviewed.error().code, ErrorCode::NotPending);
    EXPECT_EQ(reviewed.error().message, "That request is no longer open.");
    // The host was told once to close the dialog of the withdrawn ask.
    EXPECT_EQ(f.host.closed_asks(), 1u);
    // The withdrawal's own cancel answer is all the agent got (the connection's writer sends it).
    ASSERT_TRUE(eventually([&] { return answer_to(session.received, Json(7)).has_value(); }));
    auto const answered = answer_to(session.received, Json(7));
    ASSERT_TRUE(answered.has_value());
    EXPECT_NE(answered->at("result").dump().find("cancelled"), std::string::npos) << answered->dump();
}

TEST(Answer, ADeclineGoesToTheAgentAndAddsAnAnswerEntry) {
    SupervisorFixture f;
    RunningSession session(f, "s-1",
                           R"({"request": "elicitation/create", "id": 9, "params": {"sessionId": "s-1", "message": "Which?", "requestedSchema": {}}})" "\n",
                           AgentId::ClaudeCode);
    ASSERT_TRUE(eventually([&] { return !pending(f).empty(); }));
    std::string const request_id = first_ask_id(f);
    ASSERT_TRUE(answer_question(*f.supervisor, "s-1", request_id, QuestionAnswer{QuestionAnswer::Decline{}}).has_value());
    ASSERT_TRUE(eventually([&] { return answer_to(session.received, Json(9)).has_value(); }));
    EXPECT_EQ(answer_to(session.received, Json(9))->at("result"), Json::parse(R"({"action": "decline"})"));
    EXPECT_TRUE(pending(f).empty());
    EXPECT_TRUE(slot_holds(f, "s-1", [](SessionSlot& slot) {
        return std::holds_alternative<entry::Answer>(slot.live.entries.back());
    }));
    // The first answer removed the ask, so a different second answer cannot reach the agent.
    auto twice = answer_question(*f.supervisor, "s-1", request_id, QuestionAnswer{QuestionAnswer::Cancel{}});
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "That question is no longer open.");
}

TEST(Answer, OnAConnectionKnownClosedTheAnswerFailsAndTheAskIsDropped) {
    // Both ways of answering must treat a dead connection alike.
    for (bool const review : {false, true}) {
        SCOPED_TRACE(review ? "review" : "answer");
        SupervisorFixture f;
        RunningSession session(f, "s-1", R"({"exit": 0})" "\n", AgentId::ClaudeCode, false);
        // The writer finds the pipe closed; from then on the connection refuses every answer.
        ASSERT_TRUE(eventually([&] { return !session.connection->respond(Json(999), Json::object()).has_value(); }));
        {
            // The agent has already exited and cannot ask, so the request is put into the slot by
            // hand. The block ends the lock before the calls below, which need the same state.
            auto state = f.supervisor->lock();
            SessionSlot& slot = *find_slot(*state, "s-1");
            ASSERT_TRUE(review ? handle_runner_ask(slot.live, slot.ask_ids, slot.runner.get(), Json(5),
                                                   "session/request_permission",
                                                   Json::parse(R"({"toolCall": {"toolCallId": "t1"}, "options": )" +
                                                               options_json + "}"))
                               : handle_runner_ask(slot.live, slot.ask_ids, slot.runner.get(), Json(5),
                                                   "elicitation/create", Json::parse(R"({"message": "?"})")));
        }
        // Only the review opens a dialog; answer_question takes its answer as an argument.
        f.host.script({"Allow once"});
        std::string const request_id = first_ask_id(f);
        std::optional<CommandError> failed;
        if (review) {
            if (auto reviewed = review_permission(*f.supervisor, "s-1", request_id); !reviewed) failed = reviewed.error();
        } else if (auto answered = answer_question(*f.supervisor, "s-1", request_id,
                                                   QuestionAnswer{QuestionAnswer::Decline{}});
                   !answered) {
            failed = answered.error();
        }
        ASSERT_TRUE(failed.has_value());
        // Internal and not NotPending: the ask was open, and it was the sending that failed.
        EXPECT_EQ(failed->code, ErrorCode::Internal);
        EXPECT_TRUE(pending(f).empty());
        // The ask is dropped although its answer failed, since no later try could get through. No
        // Answer entry is added either, so the transcript does not show an answer the agent never
        // received.
        EXPECT_TRUE(slot_holds(f, "s-1", [](SessionSlot& slot) {
            return slot.ask_ids.empty() && std::ranges::none_of(slot.live.entries, [](TranscriptEntry const& e) {
                       return std::holds_alternative<entry::Answer>(e);
                   });
        }));
    }
}

}  // namespace
}  // namespace corvane
