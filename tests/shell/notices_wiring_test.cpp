// The notices in the running shell: setup starts them, published session events and the page's
// commands reach them, window events and page loads keep their view of the windows, and at exit
// they stop reaching the windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/headless/headless.hpp"
#include "shell/host_services.hpp"
#include "shell/setup.hpp"
#include "../support/fake_shell_supervisor.hpp"
#include "../support/temp_folder.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using platform::WindowEventKind;
using platform::headless::HeadlessFramework;
using platform::headless::HeadlessWindow;

// Runs the shell's real setup over a headless framework and checks what the notices do to its
// windows and badge. A test loads pages and raises window events to set which project is in view,
// then publishes a session event or calls a command as the page would. The notices work on a
// thread of their own and post back, so a test runs the posted work itself before it reads the
// messages, scripts or badge counts recorded. The command layer, the window hook and the page-load
// handler share one notices holder, so it has to be set before setup runs.
constexpr char const* site = "http://127.0.0.1:5000";

// The headless framework, with the badge counts it is given recorded in order.
class BadgeRecordingFramework final : public platform::WindowFramework {
public:
    // Keeps a reference, so the inner framework must outlive this one; the fixture declares it
    // first for that reason.
    explicit BadgeRecordingFramework(HeadlessFramework& inner) : m_inner(inner) {}

    void register_uri_scheme(std::string const& scheme, platform::SchemeHandler handler) override {
        m_inner.register_uri_scheme(scheme, std::move(handler));
    }
    void set_command_acl(platform::CommandAcl acl) override { m_inner.set_command_acl(std::move(acl)); }
    void set_command_handler(platform::CommandHandler* handler) override { m_inner.set_command_handler(handler); }
    void set_page_load_handler(platform::PageLoadHook hook) override { m_inner.set_page_load_handler(std::move(hook)); }
    std::vector<platform::Window*> windows() override { return m_inner.windows(); }
    // The one call that is not passed on. An empty count is recorded as its own entry, so a
    // cleared badge stays distinct from a number.
    void set_badge_count(std::optional<std::int64_t> count) override { badges.push_back(count); }
    platform::Dialogs& dialogs() override { return m_inner.dialogs(); }
    platform::Opener& opener() override { return m_inner.opener(); }
    std::expected<fs::path, platform::WindowError> app_data_dir() const override { return m_inner.app_data_dir(); }
    void post(std::function<void()> job) override { m_inner.post(std::move(job)); }
    void exit(int code) override { m_inner.exit(code); }

    std::vector<std::optional<std::int64_t>> badges;  // main thread only

protected:
    // Windows are made by the inner framework, which is why tests can look them up through
    // `headless` although the shell was given the recording wrapper.
    std::expected<platform::Window*, platform::WindowError> open_window(platform::WindowOptions options) override {
        return m_inner.create_window(std::move(options));
    }
    std::expected<int, std::string> run_loop(platform::SetupStep setup) override {
        return m_inner.run(std::move(setup));
    }

private:
    HeadlessFramework& m_inner;
};

// Every session has a notice in p1 of org1; s2 has a window signed in, and s1 waits.
tests::FakeShellSupervisor wiring_supervisor() {
    tests::FakeShellSupervisor supervisor;
    // Answers for any id, so a test never fails for want of a notice; the project is p1
    // throughout.
    supervisor.notice = [](std::string const& id) -> std::optional<AskNotice> {
        return AskNotice{"Session " + id, "p1", std::string("Project"), std::nullopt};
    };
    supervisor.windows["s2"] = {"window-2"};
    supervisor.route = SessionRoute{"p1", "org1"};
    // The same session and time that the tests publish with ask("s1", "p1", "t1").
    supervisor.waiting = {{"s1", "t1"}};
    return supervisor;
}

using tests::TempFolder;

// The shell as the run puts it together, with its notices' hook and page-load handler, after setup.
class NoticeWiringTest : public ::testing::Test {
protected:
    NoticeWiringTest() {
        // The holder comes from the command layer, so events published through commands.host() and
        // commands called by a page meet the same notices that setup starts.
        state.notices = commands.notices();
        state.supervisor = &supervisor;
        // Built from state.notices, so it must come after the holder is assigned.
        state.window_event_hook = notices_window_hook(state.notices, {});
        framework.set_page_load_handler(
            [this](platform::Window& window, std::string const& address, platform::LoadStage stage) {
                on_page_load(*state.notices, &commands, window.label(), address, stage);
            });
        register_shell(framework, context, capture);
        // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(setup_app(framework, state, capture, context));
        main = headless.headless_window("main");
    }
    // The notices' threads end before the framework goes.
    ~NoticeWiringTest() override { state.notices->shut_down(); }

    // The label is the one the supervisor gives for s2, which is how opening a notice of s2 finds
    // this window.
    HeadlessWindow& open_second_window() {
        EXPECT_TRUE(create_shell_window(framework, *state.settings, WindowRecord{"window-2", {}, {}}, site));
        return *headless.headless_window("window-2");
    }

    // Subscribes as page script does, with handler 1 for sessions:notices and 2 for
    // sessions:asks-unseen. Tests that expect messages in emitted() call this before they cause
    // any.
    static void listen(HeadlessWindow& window) {
        int handler = 1;
        for (auto event : {"sessions:notices", "sessions:asks-unseen"})
            window.call("plugin:event|listen",
                        std::string(R"({"event":")") + event + R"(","handler":)" + std::to_string(handler++) + "}",
                        site);
    }

    // Cuts each message before its payload: {"event":"sessions:notices","payload":[]} becomes
    // {"event":"sessions:notices" with no closing brace. A message without a payload is kept
    // whole.
    static std::vector<std::string> events_of(HeadlessWindow const& window) {
        std::vector<std::string> names;
        for (auto const& message : window.emitted()) names.push_back(message.substr(0, message.find(",\"payload\"")));
        return names;
    }

    // Runs the main thread's posted work until `done` holds (the notice pump posts from its thread).
    template <typename Done>
    void main_loop_until(Done done) {
        // Posted work runs before the condition is tested, so work already waiting counts in the
        // first round. There is no deadline, so `done` must be something the posted work will
        // bring about.
        for (;;) {
            headless.run_posted();
            if (done()) return;
            std::this_thread::yield();
        }
    }

    // Counts all messages since the window was made, not since this call. More than `count` also
    // ends the wait; the comparison of the whole list afterwards catches extras already emitted.
    void wait_for_both_events(HeadlessWindow const& window, std::size_t count = 2) {
        main_loop_until([&] { return window.emitted().size() >= count; });
    }

    // Dereferences the service unchecked, so it is for use after setup has started the notices.
    Notices& notices() { return state.notices->get()->notices(); }

    static SessionEvent ask(std::string const& id, std::string const& project, std::string const& at) {
        return SessionEvent::Notice{id, project, NoticeKind::Ask, at, false};
    }

    // The order of these members matters: each is built from ones above it, and they are destroyed
    // in reverse. The folder outlasts the framework that uses it, and the state goes before the
    // supervisor and command layer it points to.
    TempFolder dir;
    HeadlessFramework headless{dir.path()};
    BadgeRecordingFramework framework{headless};
    CommandLayer commands{framework};
    tests::FakeShellSupervisor supervisor = wiring_supervisor();
    AppContext context = build_context();
    SetupCapture capture{site, *Url::parse(site), "corvane", false};
    ShellState state;
    // Not owned; looked up once setup has run.
    HeadlessWindow* main = nullptr;
};

// Unclosed braces match what events_of leaves. The order is part of the check: notices first, then
// unseen asks.
std::vector<std::string> const both_events{R"({"event":"sessions:notices")", R"({"event":"sessions:asks-unseen")"};

// The focused window shows project "other" while the ask belongs to p1, so nobody is looking at
// it.
TEST_F(NoticeWiringTest, AnAskOutOfViewRaisesTheBadgeAndReachesTheWindows) {
    main->load(std::string(site) + "/r/other/sessions");
    listen(*main);
    main->raise_event(WindowEventKind::Focused);
    commands.host().publish_session_event(ask("s1", "p1", "t1"));
    wait_for_both_events(*main);
    EXPECT_EQ(events_of(*main), both_events);
    // Cleared at start, then one outstanding ask.
    EXPECT_EQ(framework.badges, (std::vector<std::optional<std::int64_t>>{std::nullopt, 1}));
}

// Differs from the test above in the page address alone: the focused window shows p1, the ask's
// own project. The list holds just the clearing at start, yet both events still go out. The badge
// is read after the wait, when the ask has been handled.
TEST_F(NoticeWiringTest, AnAskForTheProjectInViewLeavesTheBadgeAlone) {
    main->load(std::string(site) + "/r/p1/sessions");
    listen(*main);
    main->raise_event(WindowEventKind::Focused);
    commands.host().publish_session_event(ask("s1", "p1", "t1"));
    wait_for_both_events(*main);
    EXPECT_EQ(events_of(*main), both_events);
    EXPECT_EQ(framework.badges, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
}

// No ask has been published, so both lists are empty and nothing has changed; the command must
// still emit them for a page that has just begun to listen.
TEST_F(NoticeWiringTest, UnseenAsksThroughTheDispatcherEmitBothEventsEvenUnchanged) {
    listen(*main);
    auto answer = main->call("sessions_unseen_asks", "{}", site);
    ASSERT_TRUE(answer->answered);
    EXPECT_EQ(answer->text, "null");
    wait_for_both_events(*main);
    EXPECT_EQ(main->emitted(), (std::vector<std::string>{R"({"event":"sessions:notices","payload":[]})",
                                                         R"({"event":"sessions:asks-unseen","payload":[]})"}));
}

TEST_F(NoticeWiringTest, FocusAndDestroyedWindowsReachTheNotices) {
    HeadlessWindow& second = open_second_window();
    // The project is the segment after /r/, here p2; what follows it does not matter.
    second.load(std::string(site) + "/r/p2/x");
    main->raise_event(WindowEventKind::Focused);
    second.raise_event(WindowEventKind::Focused);
    main->raise_event(WindowEventKind::Unfocused);  // after the other gained it: the other stays
    EXPECT_EQ(notices().focused_label(), "window-2");
    EXPECT_EQ(notices().window_projects().get("window-2"), "p2");
    // Destroying the focused window clears both its focus and its project. Focus does not fall
    // back to main, although that window is still open.
    second.raise_event(WindowEventKind::Destroyed);
    EXPECT_EQ(notices().focused_label(), std::nullopt);
    EXPECT_EQ(notices().window_projects().get("window-2"), std::nullopt);
}

TEST_F(NoticeWiringTest, OpenNoticeBringsTheSignedInWindowForwardAndRoutes) {
    HeadlessWindow& second = open_second_window();
    // Called from main, but s2 belongs to window-2, so that window must come forward. The side
    // flag adds /side-chat to the route.
    auto answer = main->call("sessions_open_notice", R"({"sessionId":"s2","side":true})", site);
    ASSERT_TRUE(answer->answered);
    EXPECT_EQ(answer->text, "null");
    // The script is the sign to wait for; the request counters are read after it has arrived.
    main_loop_until([&] { return !second.scripts().empty(); });
    EXPECT_EQ(second.unminimize_requests(), 1);
    EXPECT_EQ(second.focus_requests(), 1);
    ASSERT_EQ(second.scripts().size(), 1u);
    EXPECT_NE(second.scripts()[0].find(R"(encodeURIComponent("s2") + '/side-chat')"), std::string::npos);
    EXPECT_NE(second.scripts()[0].find(R"(const org = "org1";)"), std::string::npos);
    EXPECT_EQ(main->focus_requests(), 0);
}

TEST_F(NoticeWiringTest, OnceStoppedNothingMoreReachesTheWindows) {
    listen(*main);
    // Takes its own handle on the service, to set the stop flag before the holder is shut down.
    auto service = state.notices->get();
    ASSERT_TRUE(service);
    service->notices().stop();  // the exit's stop flag
    commands.host().publish_session_event(ask("s1", "p1", "t1"));
    // The fixture's destructor calls this again, so shutting down twice has to be harmless.
    state.notices->shut_down();
    // Gone from the commands too.
    main->call("sessions_unseen_asks", "{}", site);
    main->call("sessions_open_notice", R"({"sessionId":"s1"})", site);
    // One pass is enough: the notices' threads have ended, so they can post nothing further. With
    // no event to expect, waiting for one would never return.
    headless.run_posted();
    EXPECT_TRUE(main->emitted().empty());
    EXPECT_EQ(main->focus_requests(), 0);
}

// Calls the handler directly to choose the stage. Finished records p7 and keeps main's entry in
// appends; Started drops that entry, and /console names no project, so the recorded one is removed
// too.
TEST_F(NoticeWiringTest, PageLoadsNoteTheProjectAndOnlyAStartForgetsTheShortForm) {
    commands.appends().note_appends_window("main");
    on_page_load(*state.notices, &commands, "main", std::string(site) + "/r/p7/sessions", platform::LoadStage::Finished);
    EXPECT_TRUE(commands.appends().contains("main"));
    EXPECT_EQ(notices().window_projects().get("main"), "p7");
    on_page_load(*state.notices, &commands, "main", std::string(site) + "/console", platform::LoadStage::Started);
    EXPECT_FALSE(commands.appends().contains("main"));
    EXPECT_EQ(notices().window_projects().get("main"), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell
