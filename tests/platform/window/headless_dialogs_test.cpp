// The headless dialogs model the screen's: a dialog held open waits for its answer, and the
// framework's exit closes it as dismissed, as a signal's quit does on screen.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "platform/headless/headless.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Far beyond any loaded machine's delay: only a hang reaches it.
constexpr auto hang_guard = 60s;

MessageDialog question() { return MessageDialog{MessageKind::Warning, "Quit?", "Sessions run.", {"Cancel", "Quit"}}; }

TEST(HeadlessDialogs, AnOpenDialogWaitsForItsAnswer) {
    headless::HeadlessFramework framework("/nonexistent");
    auto& dialogs = framework.headless_dialogs();
    dialogs.hold_open(true);
    auto answer = std::async(std::launch::async, [&] { return dialogs.ask(question()); });
    ASSERT_TRUE(dialogs.wait_until_open(1, hang_guard));
    dialogs.answer_oldest("Quit");
    ASSERT_EQ(answer.wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::optional<std::string>("Quit"));
    EXPECT_EQ(dialogs.open_count(), 0u);
}

TEST(HeadlessDialogs, TheExitClosesOpenDialogsAsDismissedAndOpensNoMore) {
    headless::HeadlessFramework framework("/nonexistent");
    auto& dialogs = framework.headless_dialogs();
    dialogs.hold_open(true);
    auto first = std::async(std::launch::async, [&] { return dialogs.ask(question()); });
    auto second = std::async(std::launch::async, [&] { return dialogs.pick_folder("Choose", nullptr); });
    ASSERT_TRUE(dialogs.wait_until_open(2, hang_guard));
    framework.exit(0);
    ASSERT_EQ(first.wait_for(hang_guard), std::future_status::ready) << "the exit waited for the dialog";
    ASSERT_EQ(second.wait_for(hang_guard), std::future_status::ready) << "the exit waited for the dialog";
    EXPECT_EQ(first.get(), std::nullopt);
    EXPECT_EQ(second.get(), std::nullopt);
    // A scripted answer is not given once the exit is asked: the dialog never shows.
    dialogs.hold_open(false);
    dialogs.script_answers({"Quit"});
    EXPECT_EQ(dialogs.ask(question()), std::nullopt);
    EXPECT_EQ(framework.exit_code(), 0);
}

}  // namespace
}  // namespace corvane::platform
