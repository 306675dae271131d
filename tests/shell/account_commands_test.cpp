// The page's commands over a window's account and the service's MCP server, called through the
// dispatcher as a window calls them. The window's title is set on the main loop, which the test
// plays by running what was posted to the headless framework.
#include "shell/commands/account_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "page_calls.hpp"
#include "supervisor/projects/workspaces.hpp"

namespace corvane::shell {
namespace {

using enum platform::Reply::Outcome;

class AccountCommandsTest : public testing_support::SupervisorCommandsTest {
protected:
    AccountCommandsTest()
        : SupervisorCommandsTest([this](Dispatcher& dispatcher, std::shared_ptr<Supervisor> supervisor) {
              register_account_commands(dispatcher, std::move(supervisor), page.framework);
          }) {
        fixture.supervisor->set_environment(Environment{{"HOME", fixture.data.path().string()}, {"PATH", "/nonexistent"}});
    }

    // A call whose work waits for the main loop: started, then answered while the test runs what
    // the work posts. `before_loop` runs once the work waits for the loop, before it is let on.
    testing_support::Answered call_on_loop(std::string const& name, std::string args, std::function<void()> const& before_loop = {}) {
        auto promise = std::make_shared<std::promise<testing_support::Answered>>();
        auto answer = promise->get_future();
        platform::Reply reply(name, [promise](platform::Reply::Outcome outcome, std::string text) {
            promise->set_value(testing_support::Answered{outcome, std::move(text)});
        });
        page.bridge.handle(*page.framework.window("main"), platform::CallFrame::Top, testing_support::page_site, name,
                           std::move(args), std::move(reply));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool looked = false;
        while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) return {{}, "(no answer)"};
            if (page.framework.posted_count() == 0) continue;
            if (!looked && before_loop) before_loop();
            looked = true;
            page.framework.run_posted();
        }
        return answer.get();
    }

    std::string title() { return page.framework.headless_window("main")->title(); }

    std::size_t runner_events() {
        std::size_t count = 0;
        for (auto const& event : fixture.host.take_events())
            if (std::holds_alternative<SessionEvent::Runner>(event)) ++count;
        return count;
    }
};

TEST_F(AccountCommandsTest, TheTitleIsSetFirstThenTheAccountIsKept) {
    std::string const account =
        R"({"account":{"id":"u1","email":"a@b","organisation":{"id":"o1","name":"Org"},"organisations":[{"id":"o1","name":"Org"}]}})";
    auto const answered = call_on_loop("sessions_window_account", account, [&] {
        EXPECT_TRUE(title().empty()) << "not yet set";
        EXPECT_FALSE(fixture.supervisor->lock()->window_accounts.contains("main")) << "the work waits for the title";
    });
    EXPECT_EQ(answered.outcome, Resolved) << answered.text;
    EXPECT_EQ(answered.text, "null");
    EXPECT_EQ(title(), "corvane — a@b in Org");
    EXPECT_EQ(runner_events(), 1u);
    {
        auto state = fixture.supervisor->lock();
        EXPECT_EQ(state->window_accounts.at("main").email, "a@b");
        EXPECT_EQ(state->agents.own_corvane_account, "u1/o1");
    }

    // The same account again changes nothing the runner shows; a later account keeps the own one.
    EXPECT_EQ(call_on_loop("sessions_window_account", account).text, "null");
    EXPECT_EQ(runner_events(), 0u);
    EXPECT_EQ(call_on_loop("sessions_window_account", R"({"account":{"id":"u2","email":"c@d"}})").text, "null");
    EXPECT_EQ(title(), "corvane — c@d");
    EXPECT_EQ(runner_events(), 1u);
    EXPECT_EQ(fixture.supervisor->lock()->agents.own_corvane_account, "u1/o1") << "kept once";

    EXPECT_EQ(call_on_loop("sessions_window_account", R"({"account":null})").text, "null");
    EXPECT_EQ(title(), "corvane");
    EXPECT_FALSE(fixture.supervisor->lock()->window_accounts.contains("main"));
}

TEST_F(AccountCommandsTest, AWindowAccountThatDoesNotReadSetsNoTitle) {
    auto const refused = call("sessions_window_account", R"({"account":{"id":"u1","email":"a@b","organisations":null}})");
    EXPECT_EQ(refused.outcome, Rejected);
    EXPECT_TRUE(refused.text.starts_with("\"invalid args `account` for command `sessions_window_account`: ")) << refused.text;
    EXPECT_TRUE(title().empty());
    EXPECT_EQ(page.framework.posted_count(), 0u);
}

TEST_F(AccountCommandsTest, AnEndedLoopLeavesTheTitleAndTheAccountIsKeptAllTheSame) {
    // The loop runs and ends: from then on nothing is run on it.
    ASSERT_TRUE(page.framework.run([](platform::WindowFramework&) -> std::expected<void, std::string> { return {}; }));
    EXPECT_EQ(call("sessions_window_account", R"({"account":{"id":"u1","email":"a@b"}})").text, "null");
    EXPECT_TRUE(title().empty());
    EXPECT_TRUE(fixture.supervisor->lock()->window_accounts.contains("main"));
}

TEST_F(AccountCommandsTest, TheProjectsCorvaneServerIsAskedForTheCallingWindow) {
    ASSERT_TRUE(ensure_workspace(*fixture.supervisor, "p1", "Shop", std::nullopt));
    // Codex gives the server no per-project entry: nothing to do there.
    EXPECT_EQ(call("sessions_project_corvane", R"({"projectId":"p1","agent":"codex"})").text, "null");
    auto const missing = call("sessions_project_corvane", R"({"projectId":"p1","agent":{"claude-code":null}})");
    EXPECT_EQ(missing.outcome, Resolved) << missing.text;
    EXPECT_TRUE(missing.text.starts_with(R"({"reason":"corvane-missing","url":")")) << missing.text;
    EXPECT_TRUE(missing.text.ends_with(R"(","server":"corvane"})")) << missing.text;
    auto const absent = call("sessions_project_corvane", R"({"agent":"codex"})");
    EXPECT_EQ(absent.text,
              R"("invalid args `projectId` for command `sessions_project_corvane`: command sessions_project_corvane missing required key projectId")");
}

}  // namespace
}  // namespace corvane::shell
