/*
 * Runs the question asked before quitting or restarting while sessions are working. confirm_quit
 * reads the working count from a supervisor, shows a dialog through an asker, and reads the count
 * again once the button is pressed. The first tests script both sides, so counts and answers are
 * known in advance. The last two go through the headless framework, where the dialog and the exit
 * pass through the main loop. Whether a question is showing is state shared by all callers, so a
 * test must let its question end before the next one starts.
 */
#include <gtest/gtest.h>

#include <deque>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/headless/headless.hpp"
#include "shell/periphery.hpp"
#include "../support/fake_shell_supervisor.hpp"
#include "shell/notices/quit_confirmation.hpp"
#include "test_support.hpp"

namespace corvane::shell {
namespace {

using test_support::window_options;

using platform::MessageDialog;

// Each question for the working count takes the next count; the last one stays.
using CountingSupervisor = tests::FakeShellSupervisor;

// Plays the user: answers are handed out from the front and every dialog is kept for checking.
// With no answer left it returns nothing, as a dismissed dialog does.
struct ScriptedAsker {
    std::deque<std::optional<std::string>> answers;
    std::vector<MessageDialog> asked = {};
    DialogAsker asker() {
        // The function keeps a pointer to this object, so the object must outlive it.
        return [this](MessageDialog dialog) {
            asked.push_back(dialog);
            auto answer = answers.empty() ? std::nullopt : answers.front();
            if (!answers.empty()) answers.pop_front();
            return answer;
        };
    }
};

TEST(QuitConfirmation, NoWorkingSessionGoesAheadWithoutADialog) {
    CountingSupervisor supervisor({0});
    ScriptedAsker ask;
    EXPECT_TRUE(confirm_quit(ask.asker(), &supervisor, QuitKind::Quit));
    EXPECT_TRUE(ask.asked.empty());
    // Without a supervisor there is no count to read, and quitting goes ahead.
    EXPECT_TRUE(confirm_quit(ask.asker(), nullptr, QuitKind::Quit));
}

TEST(QuitConfirmation, TextsForOneAndSeveralSessions) {
    CountingSupervisor one({1});
    // One answer is enough: the count stays at 1 when it is read again after the press, so no
    // second question follows.
    ScriptedAsker ask{{std::string("Quit")}};
    EXPECT_TRUE(confirm_quit(ask.asker(), &one, QuitKind::Quit));
    ASSERT_EQ(ask.asked.size(), 1u);
    EXPECT_EQ(ask.asked[0].title, "1 session is still running");
    EXPECT_EQ(ask.asked[0].message, "Quitting stops it. It picks up again when you send the next message.");
    EXPECT_EQ(ask.asked[0].buttons, (std::vector<std::string>{"Cancel", "Quit"}));
    EXPECT_EQ(ask.asked[0].kind, platform::MessageKind::Warning);

    CountingSupervisor three({3});
    ScriptedAsker cancel{{std::string("Cancel")}};
    EXPECT_FALSE(confirm_quit(cancel.asker(), &three, QuitKind::Restart));
    EXPECT_EQ(cancel.asked[0].title, "3 sessions are still running");
    EXPECT_EQ(cancel.asked[0].message, "Restarting stops them. They pick up again when you send the next message.");
    EXPECT_EQ(cancel.asked[0].buttons, (std::vector<std::string>{"Cancel", "Restart"}));
    EXPECT_FALSE(confirmation_showing());

    CountingSupervisor two({2});
    // No answers are scripted, so the dialog counts as dismissed, which refuses just as Cancel
    // does.
    ScriptedAsker dismissed;
    EXPECT_FALSE(confirm_quit(dismissed.asker(), &two, QuitKind::Quit));
}

TEST(QuitConfirmation, MoreSessionsWhenPressedAskAgain) {
    // The first question names 2. On Quit the count is 3, more than was agreed to, so it asks
    // again. On the second Quit the count is 1, not above 3, and quitting goes ahead.
    CountingSupervisor supervisor({2, 3, 1});
    ScriptedAsker ask{{std::string("Quit"), std::string("Quit")}};
    EXPECT_TRUE(confirm_quit(ask.asker(), &supervisor, QuitKind::Quit));
    ASSERT_EQ(ask.asked.size(), 2u);
    EXPECT_EQ(ask.asked[0].title, "2 sessions are still running");
    EXPECT_EQ(ask.asked[1].title, "3 sessions are still running");
}

TEST(QuitConfirmation, ASecondRequestWhileTheDialogShowsIsRefused) {
    CountingSupervisor supervisor({1});
    std::promise<void> shown;
    std::promise<std::optional<std::string>> answer;
    auto answer_future = answer.get_future().share();
    DialogAsker blocking = [&](MessageDialog) {
        // A promise can be set once, so this asker must not be called twice. The steady count of 1
        // sees to that.
        shown.set_value();
        return answer_future.get();
    };
    auto first = std::async(std::launch::async, [&] { return confirm_quit(blocking, &supervisor, QuitKind::Quit); });
    // Waits until the first dialog is really up. Without this the second request could come first
    // and be asked itself.
    shown.get_future().wait();
    ScriptedAsker other{{std::string("Quit")}};
    CountingSupervisor busy({4});
    EXPECT_FALSE(confirm_quit(other.asker(), &busy, QuitKind::Quit));
    // A missing supervisor would go ahead on its own, as the first test shows, so this refusal
    // comes from the open dialog.
    EXPECT_FALSE(confirm_quit(other.asker(), nullptr, QuitKind::Quit));
    EXPECT_TRUE(other.asked.empty());
    // Lets the first request finish. The checks before this must not leave the test early, because
    // the destructor of the async future would then wait for an answer that never comes.
    answer.set_value(std::string("Quit"));
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(confirmation_showing());
}

TEST(QuitConfirmation, MainThreadAskerPicksTheMainWindowAsParent) {
    platform::headless::HeadlessFramework framework(std::filesystem::temp_directory_path());
    ASSERT_TRUE(framework.create_window(window_options("main")));
    framework.headless_dialogs().script_answers({std::string("Quit")});
    auto ask = main_thread_asker(framework, DialogParent::MainWindow);
    CountingSupervisor supervisor({3});
    EXPECT_TRUE(confirm_quit(ask, &supervisor, QuitKind::Quit));
    auto asked = framework.headless_dialogs().asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "3 sessions are still running");
    EXPECT_EQ(asked[0].parent, framework.window("main"));
}

// Closing the window asks on a thread the periphery owns; `finish_periphery` joins it before the
// framework goes, so the thread never reaches a framework that is gone (ASan would say so).
TEST(QuitQuestion, AsksOnAThreadOfThePeripheryJoinedBeforeTheFrameworkGoes) {
    for (char const* answer : {"Cancel", "Quit"}) {
        auto const dir = std::filesystem::temp_directory_path() / "corvane-quit-question";
        std::filesystem::create_directories(dir);
        {
            platform::headless::HeadlessFramework framework(dir);
            Periphery periphery("corvane");
            CountingSupervisor supervisor({1});
            periphery.supervisor = &supervisor;
            framework.headless_dialogs().script_answers({std::string(answer)});
            auto hook = periphery_window_hook(framework, periphery);
            auto window = framework.create_window(window_options("main"));
            ASSERT_TRUE(window);
            // The hook returns while the question is still open, since the dialog needs the loop
            // below to run.
            EXPECT_TRUE(hook(**window, platform::WindowEventKind::CloseRequested));
            // The question and then the exit reach the main loop: run what was posted (with a deadline).
            bool const quits = std::string(answer) == "Quit";
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Cancel is done once the dialog was asked. Quit must also wait for the exit code,
            // which is posted after the answer.
            while (std::chrono::steady_clock::now() < deadline &&
                   (framework.headless_dialogs().asked().empty() || (quits && !framework.exit_code()))) {
                framework.run_posted();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(framework.headless_dialogs().asked().size(), 1u) << answer;
            finish_periphery(periphery);
            // Runs whatever the joined thread posted last, so that a late exit after Cancel would
            // be seen here.
            framework.run_posted();
            EXPECT_EQ(framework.exit_code(), quits ? std::optional<int>(0) : std::nullopt) << answer;
            // Once finished, a close asks nothing more.
            EXPECT_TRUE(hook(**window, platform::WindowEventKind::CloseRequested));
            EXPECT_EQ(periphery.quit_question.size(), 0u);
        }
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
}  // namespace corvane::shell
