// The page's commands for rewinds, interrupts and running commands, called through the dispatcher
// as a window calls them: what they read, which work they run and how they answer.
#include "shell/commands/rewind_commands.hpp"
#include "shell/commands/running_commands.hpp"

#include <gtest/gtest.h>

#include "page_calls.hpp"

namespace corvane::shell {
namespace {

class RewindCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    // The base takes a single function to register commands, so this one registers both groups on
    // the same dispatcher and supervisor.
    RewindCommandsTest()
        : SupervisorCommandsTest([](Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
              register_rewind_commands(dispatcher, supervisor);
              register_running_commands(dispatcher, supervisor);
          }) {
        // The session is only a record: no agent runs for it. That is why interrupts answer false
        // and calls or commands are reported as no longer running.
        fixture.add(testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z"));
    }
};

TEST_F(RewindCommandsTest, EachCommandReadsItsArgumentsAndAnswersItsWorksValueOrError) {
    struct Case {
        std::string name;
        std::string args;
        platform::Reply::Outcome outcome;
        std::string text;  // a prefix of the answer
    };
    using enum platform::Reply::Outcome;
    // Shared by the cases that name an unknown session, so the commands must agree on both code
    // and message.
    std::string const missing = R"({"code":"not-found","message":"No session nope on this PC"})";
    // The cases share one session and run in order. Two kinds of refusal appear: a bad argument is
    // answered as a JSON string that names the argument and the command, and a failed command as
    // an object with code and message. The three interrupts show that takeBack may be left out,
    // null or true. Where an argument is missing, the expected text stops after the colon, which
    // leaves the reader's own wording open.
    std::vector<Case> const cases = {
        {"sessions_interrupt", R"({"sessionId":"s-1"})", Resolved, "false"},
        {"sessions_interrupt", R"({"sessionId":"s-1","takeBack":null})", Resolved, "false"},
        {"sessions_interrupt", R"({"sessionId":"s-1","takeBack":true})", Resolved, "false"},
        {"sessions_interrupt", R"({"sessionId":"nope"})", Rejected, missing},
        {"sessions_cancel", R"({"sessionId":"s-1"})", Resolved, "null"},
        {"sessions_cancel", R"({"sessionId":"nope"})", Rejected, missing},
        {"sessions_take_rewound", R"({"sessionId":"s-1"})", Resolved, "null"},
        {"sessions_take_rewound", R"({"sessionId":"s-1","handedBackOnly":true})", Resolved, "null"},
        {"sessions_rewind", R"({"sessionId":"s-1","entryId":"u1","what":"everything"})", Rejected,
         "\"invalid args `what` for command `sessions_rewind`: unknown variant `everything`, expected one of "
         "`conversation`, `files`, `both`"},
        {"sessions_rewind", R"({"sessionId":"s-1","entryId":"u1"})", Rejected,
         "\"invalid args `what` for command `sessions_rewind`: "},
        {"sessions_rewind", R"({"sessionId":"s-1","entryId":"u1","what":"files"})", Rejected,
         R"({"code":"not-pending","message":"That message can't be rewound to now: the conversation has changed since."})"},
        {"sessions_rewind_files", R"({"sessionId":"nope","entryId":"u1"})", Rejected, missing},
        {"sessions_background_call", R"({"sessionId":"s-1","callId":"c1"})", Rejected,
         R"({"code":"not-pending","message":"That call can no longer be sent to the background."})"},
        {"sessions_running_output", R"({"sessionId":"s-1","commandId":"c1"})", Rejected,
         R"({"code":"not-pending","message":"That command is no longer running."})"},
        {"sessions_stop_command", R"({"sessionId":"s-1","commandId":"c1"})", Rejected,
         R"({"code":"not-pending","message":"That command is no longer running."})"},
        {"sessions_call_detail", R"({"sessionId":"s-1","callId":"c1"})", Resolved, "null"},
        {"sessions_command_output", R"({"sessionId":"s-1","entryId":"e1"})", Rejected,
         R"({"code":"not-found","message":"No session e1 on this PC"})"},
        {"sessions_command_output", R"({"sessionId":"s-1"})", Rejected,
         "\"invalid args `entryId` for command `sessions_command_output`: "},
    };
    for (auto const& c : cases) {
        // Names the command and its arguments in a failure, since many cases share these two
        // checks and a command appears several times.
        SCOPED_TRACE(c.name + " " + c.args);
        auto const answered = call(c.name, c.args);
        EXPECT_EQ(answered.outcome, c.outcome) << answered.text;
        // Compares the start of the answer, so a case may give the full text or just the part that
        // matters. The answer itself is printed when it differs.
        EXPECT_TRUE(answered.text.starts_with(c.text)) << answered.text;
    }
}

}  // namespace
}  // namespace corvane::shell
