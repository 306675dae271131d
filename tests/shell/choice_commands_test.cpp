// The page's commands for modes, models and agent choices, called through the dispatcher as a
// window calls them.
#include "shell/choice_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "../supervisor/supervisor_test_support.hpp"
#include "platform/headless/headless.hpp"
#include "shell/dispatcher.hpp"
#include "util/runtime.hpp"

namespace corvane::shell {
namespace {

constexpr char const* site = "https://site.test";

struct Answered {
    platform::Reply::Outcome outcome;
    std::string text;
};

class ChoiceCommandsTest : public ::testing::Test {
protected:
    ChoiceCommandsTest() : framework(std::filesystem::temp_directory_path()) {
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main"}, site}}));
        platform::WindowOptions options;
        options.label = "main";
        if (!framework.create_window(std::move(options))) throw std::runtime_error("no window");
        bridge.set_handler(&dispatcher);
        register_choice_commands(dispatcher, fixture.supervisor);
    }

    Answered call(std::string const& name, std::string args) {
        auto promise = std::make_shared<std::promise<Answered>>();
        auto answer = promise->get_future();
        platform::Reply reply(name, [promise](platform::Reply::Outcome outcome, std::string text) {
            promise->set_value(Answered{outcome, std::move(text)});
        });
        bridge.handle(*framework.window("main"), platform::CallFrame::Top, site, name, std::move(args),
                      std::move(reply));
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {{}, "(no answer)"};
        return answer.get();
    }

    testing_support::SupervisorFixture fixture;
    Runtime runtime;
    Dispatcher dispatcher{runtime};
    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
};

TEST_F(ChoiceCommandsTest, EachCommandReadsItsArgumentsAndAnswersNullOrTheError) {
    struct Case {
        std::string name;
        std::string args;
        platform::Reply::Outcome outcome;
        std::string text;
    };
    using enum platform::Reply::Outcome;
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
        SCOPED_TRACE(c.name + " " + c.args);
        auto const answered = call(c.name, c.args);
        EXPECT_EQ(answered.outcome, c.outcome) << answered.text;
        if (!c.text.empty()) {
            EXPECT_EQ(answered.text, c.text);
        } else {
            EXPECT_TRUE(answered.text.starts_with("\"invalid args `list` for command `sessions_set_agents`: "))
                << answered.text;
        }
    }
    auto state = fixture.supervisor->lock();
    EXPECT_EQ(state->agents.list, (std::vector<AgentId>{AgentId::Codex, AgentId::Kiro, AgentId::Opencode}));
    EXPECT_EQ(state->agents.default_agent, AgentId::Opencode);
    EXPECT_TRUE(state->wanted_agents.contains(AgentId::Kiro));
}

}  // namespace
}  // namespace corvane::shell
