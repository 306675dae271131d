// The program's entry without a display: the hook mode starts nothing, a bad site address stops
// the program with its message, and the desktop application says it has no display.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "app_process.hpp"

namespace corvane::testing {
namespace {

struct Outcome {
    int code;
    std::string output;
};

Outcome run_without_display(std::vector<std::string> args, std::map<std::string, std::string> env) {
    auto dir = std::filesystem::temp_directory_path() /
               ("corvane-app-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir / "home");
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["HOME"] = (dir / "home").string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    RuntimeFolder const runtime;
    env["XDG_RUNTIME_DIR"] = runtime.text();
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    args.insert(args.begin(), CORVANE_APP_PATH);
    auto run = start_app(args, environment_with(env), dir / "output.txt");
    auto status = wait_app(run, std::chrono::seconds(60));
    if (!status) {
        stop_app(run);
        return {-1, read_text(run.output)};
    }
    Outcome outcome{WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status), read_text(run.output)};
    std::filesystem::remove_all(dir);
    return outcome;
}

TEST(AppEntry, HookModeStartsNothingOfTheDesktopApplication) {
    for (auto args : {std::vector<std::string>{"--side-chat-hook", "x"}, std::vector<std::string>{"--side-chat-hook"}}) {
        auto outcome = run_without_display(args, {{"CORVANE_URL", "not a url"}});
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.output, "");  // no guardian notice, no display message, no address check
    }
}

TEST(AppEntry, HookFlagInAnotherPlaceStartsTheApplication) {
    auto outcome = run_without_display({"x", "--side-chat-hook"}, {});
    EXPECT_NE(outcome.code, 0);
    EXPECT_NE(outcome.output.find("no display"), std::string::npos) << outcome.output;
}

TEST(AppEntry, AnInvalidSiteAddressStopsWithItsMessage) {
    struct Case { char const* value; char const* line; };
    for (auto c : {Case{"://bad", "CORVANE_URL ://bad is not a valid URL: relative URL without a base\n"},
                   Case{"////", "CORVANE_URL  is not a valid URL: relative URL without a base\n"},
                   Case{"http://h:123456/", "CORVANE_URL http://h:123456 is not a valid URL: invalid port number\n"}}) {
        auto outcome = run_without_display({}, {{"CORVANE_URL", c.value}});
        EXPECT_NE(outcome.code, 0) << c.value;
        EXPECT_EQ(outcome.output, c.line);
    }
}

TEST(AppEntry, WithoutADisplayTheApplicationSaysSo) {
    auto outcome = run_without_display({}, {{"CORVANE_URL", "http://127.0.0.1:9"}});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.output.find("corvane: no display"), std::string::npos) << outcome.output;
}

} // namespace
} // namespace corvane::testing
