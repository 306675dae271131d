// The page's commands for modes, models and agent choices, called through the dispatcher as a
// window calls them.
#include "shell/commands/choice_commands.hpp"

#include <gtest/gtest.h>

#include "page_calls.hpp"

namespace corvane::shell {
namespace {

class ChoiceCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    // The registering function fits the base class as it stands, because these commands need
    // nothing beyond the dispatcher and the supervisor.
    ChoiceCommandsTest() : SupervisorCommandsTest(register_choice_commands) {}
};

// All cases run against one supervisor, in order, so the checks after the loop see the sum of the
// accepted calls and also show that the rejected ones left the list alone.
TEST_F(ChoiceCommandsTest, EachCommandReadsItsArgumentsAndAnswersNullOrTheError) {
    struct Case {
        std::string name;
        std::string args;
        platform::Reply::Outcome outcome;
        std::string text;
    };
    using enum platform::Reply::Outcome;
    // An empty text marks the case whose message is checked only by its beginning.
    std::vector<Case> const cases = {
        {"sessions_set_agents", R"({"list":["codex","codex","kiro"]})", Resolved, "null"},
        {"sessions_set_agents", R"({"list":[]})", Rejected,
         R"({"code":"not-found","message":"A list of agents needs at least one."})"},
        {"sessions_set_agents", R"({"list":["codex","gemini"]})", Rejected, ""},
        {"sessions_set_default_agent", R"({"agent":"opencode"})", Resolved, "null"},
        {"sessions_set_default_choices", R"({"agent":"codex","model":"m","mode":"auto"})", Rejected,
         R"({"code":"not-found","message":"Codex has not said its models and modes yet."})"},
        {"sessions_set_mode", R"({"sessionId":"nope","modeId":"plan"})", Rejected,
         R"({"code":"not-found","message":"No session nope on this PC"})"},
        {"sessions_set_model", R"({"sessionId":"nope"})", Rejected,
         R"("invalid args `modelId` for command `sessions_set_model`: command sessions_set_model missing required key modelId")"},
        {"sessions_want_agent", R"({"agent":"kiro"})", Resolved, "null"},
        {"sessions_ask_choices", R"({"agent":"kiro"})", Resolved, "null"},
    };
    for (auto const& c : cases) {
        // Several cases share a command name, so the trace carries the arguments too.
        SCOPED_TRACE(c.name + " " + c.args);
        auto const answered = call(c.name, c.args);
        EXPECT_EQ(answered.outcome, c.outcome) << answered.text;
        if (!c.text.empty()) {
            EXPECT_EQ(answered.text, c.text);
        } else {
            // An unknown agent name fails while the arguments are read, so the error names `list`;
            // an empty list reads well and is refused with a not-found error instead.
            EXPECT_TRUE(answered.text.starts_with("\"invalid args `list` for command `sessions_set_agents`: "))
                << answered.text;
        }
    }
    auto state = fixture.supervisor->lock();
    // The repeated codex is kept once, giving codex and kiro. Opencode was in no list and stands
    // last after being made the default.
    EXPECT_EQ(state->agents.list, (std::vector<AgentId>{AgentId::Codex, AgentId::Kiro, AgentId::Opencode}));
    EXPECT_EQ(state->agents.default_agent, AgentId::Opencode);
    // Kiro is the agent named by the last two cases.
    EXPECT_TRUE(state->wanted_agents.contains(AgentId::Kiro));
}

}  // namespace
}  // namespace corvane::shell
