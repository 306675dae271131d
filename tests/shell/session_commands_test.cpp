// The page's commands that start and restart sessions, called through the dispatcher as a window
// calls them.
#include "shell/session_commands.hpp"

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

class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest() : framework(std::filesystem::temp_directory_path()) {
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main"}, site}}));
        platform::WindowOptions options;
        options.label = "main";
        if (!framework.create_window(std::move(options))) throw std::runtime_error("no window");
        bridge.set_handler(&dispatcher);
        register_session_commands(dispatcher, fixture.supervisor);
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

TEST_F(SessionCommandsTest, EachCommandReadsItsArgumentsAndAnswersItsResultOrTheError) {
    fixture.add(testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z"));
    struct Case {
        std::string name;
        std::string args;
        platform::Reply::Outcome outcome;
        std::string text;  // a prefix of the answer
    };
    using enum platform::Reply::Outcome;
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
    EXPECT_EQ(fixture.supervisor->lock()->sessions.size(), 1u);
}

}  // namespace
}  // namespace corvane::shell
