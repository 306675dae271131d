// The program's entry without a display: the hook mode starts nothing, a bad site address stops
// the program with its message, and the desktop application says it has no display.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    remove_folder(dir);
    return outcome;
}

TEST(AppEntry, HookModeStartsNothingOfTheDesktopApplication) {
    for (auto args : {std::vector<std::string>{"--side-chat-hook", "x"}, std::vector<std::string>{"--side-chat-hook"}}) {
        auto outcome = run_without_display(args, {{"CORVANE_URL", "not a url"}});
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.output, "");  // no guardian notice, no display message, no address check
    }
}

// The hook mode as Claude Code runs it: one event on standard input, at most one answer, exit 0,
// nothing left in the home and data folders and no process started (a child subreaper would get
// back a guardian or any other descendant).
TEST(AppEntry, HookModeAnswersOnlyTheAgentsOwnMessageToItsSession) {
    std::string const deny =
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
        R"("permissionDecisionReason":"Sent: Corvane delivered this to \"the session\". Don't send it again."}})";
    std::string const to_session = R"({"tool_name":"SendMessage","tool_input":{"to":"the session","message":"m"}})";
    struct Case {
        char const* what;
        std::vector<std::string> args;
        std::string input;
        std::string output;
    };
    std::vector<Case> const cases = {
        {"message to the session", {"--side-chat-hook", "the session"}, to_session, deny},
        {"agent_id present", {"--side-chat-hook", "the session"},
         R"({"agent_id":"a","tool_name":"SendMessage","tool_input":{"to":"the session"}})", ""},
        {"agent_id null", {"--side-chat-hook", "the session"},
         R"({"agent_id":null,"tool_name":"SendMessage","tool_input":{"to":"the session"}})", ""},
        {"other case", {"--side-chat-hook", "the session"},
         R"({"tool_name":"SendMessage","tool_input":{"to":"The Session"}})", ""},
        {"another tool", {"--side-chat-hook", "the session"},
         R"({"tool_name":"Bash","tool_input":{"to":"the session"}})", ""},
        {"not JSON", {"--side-chat-hook", "the session"}, "SendMessage", ""},
        {"invalid UTF-8", {"--side-chat-hook", "the session"},
         "{\"tool_name\":\"SendMessage\",\"x\":\"\xff\",\"tool_input\":{\"to\":\"the session\"}}", ""},
        {"empty input", {"--side-chat-hook", "the session"}, "", ""},
        {"over the cap", {"--side-chat-hook", "the session"}, to_session + std::string(16u << 20, ' '), ""},
        {"no name, empty to", {"--side-chat-hook"}, R"({"tool_name":"SendMessage","tool_input":{"to":""}})",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
         R"("permissionDecisionReason":"Sent: Corvane delivered this to \"\". Don't send it again."}})"},
        {"no name, other to", {"--side-chat-hook"}, to_session, ""},
    };
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto const dir = std::filesystem::temp_directory_path() / "corvane-app-hook-mode";
    remove_folder(dir);
    std::filesystem::create_directories(dir / "empty");
    for (auto const& c : cases) {
        write_file(dir / "input", c.input);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), CORVANE_APP_PATH);
        auto const empty = (dir / "empty").string();
        auto env = environment_with({{"HOME", empty}, {"XDG_DATA_HOME", empty}, {"XDG_CONFIG_HOME", empty},
                                     {"XDG_CACHE_HOME", empty}, {"XDG_RUNTIME_DIR", empty}, {"XDG_STATE_HOME", empty},
                                     {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"ASAN_OPTIONS", "detect_leaks=0"}});
        auto run = start_app(args, env, dir / "output", dir / "input");
        auto status = wait_app(run, std::chrono::seconds(60));
        if (!status) stop_app(run);
        ASSERT_TRUE(status.has_value()) << c.what;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.what;
        EXPECT_EQ(read_text(dir / "output"), c.output) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "empty")) << c.what;
        int ignored = 0;
        EXPECT_LE(::waitpid(-1, &ignored, WNOHANG), 0) << c.what << ": a process of the hook mode came back";
    }
    // With standard output closed it still ends with 0.
    write_file(dir / "input", to_session);
    pid_t const pid = ::fork();
    if (pid == 0) {
        int in = ::open((dir / "input").c_str(), O_RDONLY);
        ::dup2(in, 0);
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) ::_exit(126);
        ::close(pipe_ends[0]);
        ::dup2(pipe_ends[1], 1);
        ::execl(CORVANE_APP_PATH, CORVANE_APP_PATH, "--side-chat-hook", "the session", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto status = wait_app(AppRun{pid, {}}, std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    remove_folder(dir);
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
