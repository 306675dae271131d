// The page's commands that start and restart sessions, called through the dispatcher as a window
// calls them.
#include "shell/commands/session_commands.hpp"

#include <gtest/gtest.h>

#include "page_calls.hpp"

namespace corvane::shell {
namespace {

class SessionCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    // The base builds the dispatcher and supervisor, and this hands it the one group of commands
    // under test.
    SessionCommandsTest() : SupervisorCommandsTest(register_session_commands) {}
};

TEST_F(SessionCommandsTest, EachCommandReadsItsArgumentsAndAnswersItsResultOrTheError) {
    // The one known session, with nothing working in it, so its restart is answered with now.
    fixture.add(testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z"));
    struct Case {
        std::string name;
        std::string args;
        platform::Reply::Outcome outcome;
        std::string text;  // a prefix of the answer
    };
    using enum platform::Reply::Outcome;
    // Covers an accepted restart, an unknown session, missing arguments and a prompt that is
    // refused. The req with just a projectId fails while it is read. The complete one is read and
    // then refused for its prompt, with a code of its own.
    std::vector<Case> const cases = {
        {"sessions_restart", R"({"sessionId":"s-1"})", Resolved, R"("now")"},
        {"sessions_restart", R"({"sessionId":"nope"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_restart", R"({})", Rejected, "\"invalid args `sessionId` for command `sessions_restart`: "},
        {"sessions_start", R"({"req":{"projectId":"p1"}})", Rejected, "\"invalid args `req` for command `sessions_start`: "},
        {"sessions_start", R"({"req":{"projectId":"p1","projectName":"Shop","prompt":"/remote-control","agent":"claude-code"}})",
         Rejected, R"({"code":"remote-command",)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto const answered = call(c.name, c.args);
        EXPECT_EQ(answered.outcome, c.outcome) << answered.text;
        EXPECT_TRUE(answered.text.starts_with(c.text)) << answered.text;
    }
    // Still the session added at the top: neither refused start left a record behind.
    EXPECT_EQ(fixture.supervisor->lock()->sessions.size(), 1u);
}

}  // namespace
}  // namespace corvane::shell
