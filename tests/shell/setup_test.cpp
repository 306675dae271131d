/*
 * Drives the shell's setup through a headless window framework over a temporary data folder and
 * checks the results: window options, init script, kept records, scheme answers, bridge
 * permissions and event handling. A test first writes the files that setup reads, then builds the
 * framework over the folder, then calls `run`, which registers the shell before setup starts.
 * `capture`, `context` and `state` are shared by those steps, so a change to them has to come
 * before the run. Tests that need an untouched state build their own ShellState and go through
 * register, run and shut-down by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "git/worktrees.hpp"
#include "platform/headless/headless.hpp"
#include "shell/init_script.hpp"
#include "shell/setup.hpp"
#include "../git/git_test_support.hpp"
#include "../support/fake_shell_supervisor.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::shell {
namespace {

using platform::headless::HeadlessFramework;
using platform::headless::HeadlessWindow;

class SetupTest : public ::testing::Test {
protected:

    // The stream is a temporary, so the file is flushed and closed when the statement ends and
    // setup can read it at once. Binary mode keeps line ends as given.
    void write(char const* name, std::string const& text) { std::ofstream(dir / name, std::ios::binary) << text; }

    // Setup, with the notices shut down again at once: their threads must not outlive `framework`.
    std::expected<int, std::string> run(HeadlessFramework& framework) {
        register_shell(framework, context, capture);
        auto ran = framework.run([&](platform::WindowFramework& fw) { return setup_text(fw, state); });
        // Reached after a failed setup too, so `state.notices` has to be set even when setup stops
        // early, as it does without a data folder.
        state.notices->shut_down();
        return ran;
    }

    // Setup as the framework sees it: success, or the error's text.
    std::expected<void, std::string> setup_text(platform::WindowFramework& fw, ShellState& shell) {
        // The framework's callback carries a plain string, so the error's kind is dropped here. A
        // test that needs the kind calls `setup_app` itself.
        if (auto set = setup_app(fw, shell, capture, context); !set) return std::unexpected(set.error().message);
        return {};
    }

    // Declared before `dir`, which is initialised from it. Members are destroyed in reverse order,
    // so the folder also outlasts `state`.
    tests::TempFolder m_folder{"corvane-setup"};
    std::filesystem::path dir = m_folder.path();
    AppContext context = build_context();
    // The site is held twice, as text and parsed, and a test can change one without the other. The
    // dereference needs an address that parses.
    SetupCapture capture{"http://127.0.0.1:5000", *Url::parse("http://127.0.0.1:5000"), "corvane", false};
    ShellState state;
};

TEST_F(SetupTest, OpensTheMainWindowOnTheLocalPageWithItsTarget) {
    // Each byte of the store equals its own index, 00 up to 0f, so a shifted or reversed parse
    // would show at index 15 below.
    write("windows.json", R"([{"label":"main","store":"000102030405060708090a0b0c0d0e0f","lastProject":"/r/rec"},
                              {"label":"window-2"}])");
    // Differs from the record's "/r/rec" on purpose: the target checked below shows that this file
    // decides the start path. The newline must be trimmed away.
    write("last-project.txt", "/r/p9\n");
    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));

    ASSERT_EQ(framework.windows().size(), 1u);
    HeadlessWindow* main = framework.headless_window("main");
    ASSERT_NE(main, nullptr);
    auto const& options = main->options();
    // The window itself opens on the local page. The site's address travels in the init script as
    // the target.
    EXPECT_EQ(options.address, "corvane-app://localhost/offline.html");
    EXPECT_EQ(options.title, "corvane");
    EXPECT_EQ(std::tie(options.width, options.height, options.min_width, options.min_height),
              std::make_tuple(1200, 800, 860, 560));
    EXPECT_NE(options.init_script.find(R"(window.__CORVANE_TARGET__ = "http://127.0.0.1:5000/r/p9";)"),
              std::string::npos);
    ASSERT_TRUE(options.data_store);
    EXPECT_EQ((*options.data_store)[15], 0x0f);
    // The file names two windows, but one was opened and one record is kept in memory; "window-2"
    // stays behind in the file alone.
    auto records = state.window_records.copy();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].last_project, "/r/rec");
    // Read, never written.
    EXPECT_NE(read_utf8_file(dir / "windows.json")->find("window-2"), std::string::npos);
}

TEST_F(SetupTest, AnUnreadableRecordFileOpensAPlainMainWindowAndStaysAsItIs) {
    write("windows.json", "{not json");
    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));
    auto const& options = framework.headless_window("main")->options();
    // With no record to read there is no store to hand over, and with no last-project.txt the
    // target falls back to "/console".
    EXPECT_FALSE(options.data_store);
    EXPECT_NE(options.init_script.find(R"("http://127.0.0.1:5000/console")"), std::string::npos);
    EXPECT_EQ(read_utf8_file(dir / "windows.json"), "{not json");
}

TEST_F(SetupTest, FailuresEndSetupWithTheirText) {
    // An empty path is how the headless framework stands for a system that gives no data folder.
    HeadlessFramework no_folder("");
    auto ran = run(no_folder);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "no data folder");

    // The same `state` goes through setup a second time here, after the first run ended in an
    // error and its notices were shut down.
    HeadlessFramework refusing(dir);
    refusing.fail_window_creation("cannot create a window");
    ran = run(refusing);
    ASSERT_FALSE(ran);
    // The framework's own text arrives with nothing added; the prefix comes later, from
    // `stop_line`.
    EXPECT_EQ(ran.error(), "cannot create a window");
}

// A supervisor that says which sessions wait (none), and counts how often it was asked.
using WaitingSupervisor = tests::FakeShellSupervisor;

TEST_F(SetupTest, TheSupervisorStartsOverTheDataFolderBeforeTheWindowsAndFeedsTheNotices) {
    WaitingSupervisor supervisor;
    std::vector<std::pair<std::filesystem::path, std::string>> starts;
    // Starts at a value the callback would not record, so a callback that never ran cannot pass
    // for "no windows yet", which is 0.
    std::size_t windows_at_start = 99;
    HeadlessFramework framework(dir);
    // The shell borrows this pointer: the supervisor lives on the test's stack, declared before
    // `framework` so that it outlasts it. The window count is taken inside the callback because by
    // the time `run` returns the window is open.
    state.start_supervisor = [&](std::filesystem::path const& data, std::string const& site) -> ShellSupervisor* {
        starts.emplace_back(data, site);
        windows_at_start = framework.windows().size();
        return &supervisor;
    };
    ASSERT_TRUE(run(framework));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, dir);
    EXPECT_EQ(starts[0].second, "http://127.0.0.1:5000");
    EXPECT_EQ(windows_at_start, 0u);
    EXPECT_EQ(state.supervisor, &supervisor);
    EXPECT_EQ(supervisor.waiting_asked, 1);

    // No data folder: setup ends before any supervisor exists.
    ShellState fresh;
    int started = 0;
    fresh.start_supervisor = [&](std::filesystem::path const&, std::string const&) -> ShellSupervisor* {
        ++started;
        return &supervisor;
    };
    HeadlessFramework no_folder("");
    // Done by hand because `run` would use the fixture's `state`, whose supervisor is already set.
    register_shell(no_folder, context, capture);
    EXPECT_FALSE(no_folder.run([&](platform::WindowFramework& fw) { return setup_text(fw, fresh); }));
    fresh.notices->shut_down();
    EXPECT_EQ(started, 0);
    EXPECT_EQ(fresh.supervisor, nullptr);
}

// A run killed in the middle of a session's worktree add left its note and a locked worktree with
// the session's branch; the next start-up removes them, off the setup thread.
TEST_F(SetupTest, WhatAKilledWorktreeAddLeftIsUndoneAtStartUp) {
    using namespace corvane::git_testing;
    std::filesystem::path const repository = dir / "repo";
    std::string const commit = make_repository(repository);
    std::filesystem::path const folder = dir / "workspace" / ".sessions" / "s-1";
    // Rebuilds by hand what the killed run would leave: a worktree in the session's folder, on a
    // new branch named after the session.
    git(repository, {"worktree", "add", "-q", "--no-track", "-b", "s-1", (folder / "repo").string(), commit});
    // Git refuses to remove a locked worktree with a plain remove or a single force, so the undo
    // has to get past the lock as well.
    git(repository, {"worktree", "lock", (folder / "repo").string()});
    std::filesystem::path const notes = dir / worktree_notes_folder;
    // The note ties the session's folder and branch to the repository and its worktree. It must be
    // on disk before setup runs, since setup is what looks for it.
    ASSERT_TRUE(write_worktree_note(notes, {folder, "s-1", 1, {{repository, folder / "repo", true}}}));

    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));
    // A joinable thread shows that setup handed the work over. The checks below need its result,
    // so it is joined first.
    ASSERT_TRUE(state.worktree_undo.joinable());
    state.worktree_undo.join();
    // Takes no object of this test, so what it sets would outlast the fixture; cleared so that
    // later tests do not keep this test's folder.
    note_worktree_adds_in(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(git(repository, {"branch", "--list", "s-1"}), "");
    // Git keeps its own entry for a worktree in the repository, and that entry can survive the
    // folder's deletion, so it is checked apart from the folder and the branch.
    EXPECT_EQ(git(repository, {"worktree", "list", "--porcelain"}).find("s-1"), std::string::npos);
    // The note goes, but its folder stays: `is_empty` throws on a path that does not exist.
    EXPECT_TRUE(std::filesystem::is_empty(notes));
}

TEST_F(SetupTest, AStartAddressThatDoesNotParseReturnsToTheRun) {
    // 99999 is above the highest port, 65535. The parsed address in `capture` stays valid, so the
    // failure comes from building the start address out of the text.
    capture.site_text = "http://127.0.0.1:99999";
    HeadlessFramework framework(dir);
    std::optional<SetupError> failure;
    register_shell(framework, context, capture);
    auto ran = framework.run([&](platform::WindowFramework& fw) -> std::expected<void, std::string> {
        auto set = setup_app(fw, state, capture, context);
        // The callback reports success whatever happened, so the run itself succeeds and the
        // error, with its kind, gets out through `failure`.
        if (!set) failure = set.error();
        return {};
    });
    ASSERT_TRUE(ran);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, SetupError::Kind::InvalidStartAddress);
    EXPECT_EQ(failure->stop_line(), "computed start URL is invalid: invalid port number");
    EXPECT_TRUE(framework.windows().empty());
}

// Three kinds get the "Failed to setup app: " prefix. An invalid start address and a notice thread
// that did not start are printed as their bare message.
TEST(SetupError, TheLineTheRunStopsWith) {
    using Kind = SetupError::Kind;
    EXPECT_EQ((SetupError{Kind::NoDataFolder, "no data folder"}).stop_line(), "Failed to setup app: no data folder");
    EXPECT_EQ((SetupError{Kind::WindowNotCreated, "x"}).stop_line(), "Failed to setup app: x");
    EXPECT_EQ((SetupError{Kind::Menu, "the default menu has no Help submenu"}).stop_line(),
              "Failed to setup app: the default menu has no Help submenu");
    EXPECT_EQ((SetupError{Kind::InvalidStartAddress, "computed start URL is invalid: empty host"}).stop_line(),
              "computed start URL is invalid: empty host");
    EXPECT_EQ((SetupError{Kind::NoNoticeThread, "failed to spawn thread"}).stop_line(), "failed to spawn thread");
}

TEST_F(SetupTest, ASignInLinkOfTheLaunchOpensItsWindowAtTheReturnAddress) {
    write("last-project.txt", "/r/p9");
    // The link's query is carried over to the site's return page: ticket=a and state=main.x end up
    // as "...return?ticket=a&state=main.x".
    std::string const returned = "http://127.0.0.1:5000/console/desktop-sign-in/return?ticket=a&state=";
    struct Case {
        std::vector<std::string> links;
        std::string target;
    };
    for (auto const& c : std::initializer_list<Case>{
             {{"corvane://auth?ticket=a&state=main.x"}, returned + "main.x"},
             // A state naming no window to open: the first window.
             {{"corvane://auth?ticket=a&state=window-9.x"}, returned + "window-9.x"},
             // The first sign-in link counts.
             {{"corvane://open?x=1", "corvane://auth?ticket=a&state=.x", "corvane://auth?ticket=b&state=c"},
              returned + ".x"},
             // Not a sign-in link (another host, another scheme): the start address.
             {{"corvane://open?ticket=a&state=main.x"}, "http://127.0.0.1:5000/r/p9"},
             {{"corvane-dev://auth?ticket=a&state=main.x"}, "http://127.0.0.1:5000/r/p9"},
         }) {
        // Launch links belong to the state, so each case gets its own state and framework and no
        // link carries over to the next.
        ShellState fresh;
        fresh.launch_links = c.links;
        HeadlessFramework framework(dir);
        register_shell(framework, context, capture);
        ASSERT_TRUE(framework.run([&](platform::WindowFramework& fw) { return setup_text(fw, fresh); }));
        fresh.notices->shut_down();
        EXPECT_NE(framework.headless_window("main")->options().init_script.find(
                      "window.__CORVANE_TARGET__ = \"" + c.target + "\";"),
                  std::string::npos)
            << c.links.front();
    }
}

TEST_F(SetupTest, TheAppSchemeServesTheLocalPageOnly) {
    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));
    auto page = framework.fetch_scheme("corvane-app", "corvane-app://localhost/offline.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->body.find("Check your connection, then try again."), std::string::npos);
    EXPECT_NE(page->body.find("corvane can't reach corvane.app"), std::string::npos);
    EXPECT_EQ(framework.fetch_scheme("corvane-app", "corvane-app://localhost/other.html")->status, 404);
    // The host is checked as well as the path: the right page name under another host is not
    // found.
    EXPECT_EQ(framework.fetch_scheme("corvane-app", "corvane-app://elsewhere/offline.html")->status, 404);
}

TEST_F(SetupTest, TheSiteAndTheLocalPageMayCallTheBridgeOtherOriginsMayNot) {
    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));
    HeadlessWindow* main = framework.headless_window("main");
    // The answer is the listener's number. The count runs on across origins, so the local page's
    // call below gets 2.
    EXPECT_EQ(main->call("plugin:event|listen", R"({"event":"e","handler":1})", "http://127.0.0.1:5000")->text, "1");
    EXPECT_EQ(main->call("plugin:event|listen", R"({"event":"e","handler":2})", "corvane-app://localhost")->text,
              "2");
    // "Not found" means the call passed the permission check and no such command was registered; a
    // refused origin gets the ACL text instead. The quotes belong to the answer, which is JSON.
    EXPECT_EQ(main->call("sessions_list", "{}", "http://127.0.0.1:5000")->text,
              "\"Command sessions_list not found\"");
    EXPECT_EQ(main->call("sessions_list", "{}", "https://corvane.app")->text,
              "\"Command sessions_list not allowed by ACL\"");
    // The port is part of an origin, so the same host on 5001 is a stranger.
    EXPECT_EQ(main->call("sessions_list", "{}", "http://127.0.0.1:5001")->text,
              "\"Command sessions_list not allowed by ACL\"");
}

TEST_F(SetupTest, WindowEvents) {
    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));
    HeadlessWindow* main = framework.headless_window("main");

    main->raise_event(platform::WindowEventKind::Resized);  // no change: nothing
    // The second flag is full screen. Four Resized events give two scripts, because a script runs
    // when the flag differs from the last one seen: on at the first event after this line, nothing
    // at the repeat, off at the last.
    main->set_state(false, true);
    main->raise_event(platform::WindowEventKind::Resized);
    main->raise_event(platform::WindowEventKind::Resized);
    main->set_state(false, false);
    main->raise_event(platform::WindowEventKind::Resized);
    EXPECT_EQ(main->scripts(), (std::vector<std::string>{
                                   "document.documentElement.setAttribute('data-fullscreen', '')",
                                   "document.documentElement.removeAttribute('data-fullscreen')"}));

    main->raise_event(platform::WindowEventKind::Focused);
    EXPECT_FALSE(framework.exit_code());
    // Closing the one open window ends the program with code 0; gaining focus, just before, must
    // not.
    main->raise_event(platform::WindowEventKind::CloseRequested);
    EXPECT_EQ(framework.exit_code(), 0);
}

TEST_F(SetupTest, TheWindowsNavigationHandlersFollowTheSiteInUse) {
    HeadlessFramework framework(dir);
    ASSERT_TRUE(run(framework));
    HeadlessWindow* main = framework.headless_window("main");
    using platform::FrameScope;
    using platform::NavigationDecision;
    EXPECT_EQ(main->request_navigation("http://127.0.0.1:5000/console", FrameScope::Top), NavigationDecision::Proceed);
    // The site in use is the local address, so a clicked link to corvane.app leaves the window:
    // the navigation is cancelled and the address goes to the system's opener.
    platform::NavigationStart const clicked{.user_gesture = true, .referrer = {}};
    EXPECT_EQ(main->request_navigation("https://corvane.app/console", FrameScope::Top, clicked),
              NavigationDecision::Cancel);
    // A frame inside the page may load another origin; the same kind of address is held back for
    // the top frame.
    EXPECT_EQ(main->request_navigation("http://127.0.0.1:5001/frame", FrameScope::Sub), NavigationDecision::Proceed);
    // A new window asked for on the site's own address opens none: the main window navigates there
    // instead.
    main->request_new_window("http://127.0.0.1:5000/r/p2");
    EXPECT_EQ(framework.headless_opener().opened(), std::vector<std::string>{"https://corvane.app/console"});
    EXPECT_EQ(main->navigations(), std::vector<std::string>{"http://127.0.0.1:5000/r/p2"});
}

TEST(InitScript, ValuesAreJsonLiterals) {
    // The quote in the address must come out escaped, or it would end the string literal early.
    // "</script>" passes through unchanged.
    auto script = build_init_script({"https://x/r/a\"</script>", "main", "0.1.64", true});
    EXPECT_NE(script.find(R"(window.__CORVANE_TARGET__ = "https://x/r/a\"</script>";)"), std::string::npos);
    EXPECT_NE(script.find(R"(root.dataset.shellWindow = "main";)"), std::string::npos);
    EXPECT_NE(script.find(R"(root.dataset.shellVersion = "0.1.64";)"), std::string::npos);
    EXPECT_NE(script.find("root.dataset.shellApp = 'dev';"), std::string::npos);
    // The marker is left out altogether when the last value is false, not written with another
    // value.
    EXPECT_EQ(build_init_script({"t", "main", "1", false}).find("shellApp"), std::string::npos);
}

} // namespace
} // namespace corvane::shell
