// The supervisor behind the windows: the shell's view of a restored supervisor, and the host that
// is cut off from the windows at exit.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "../supervisor/supervisor_test_support.hpp"
#include "shell/forwarding_host.hpp"
#include "shell/notices/notices.hpp"
#include "shell/host_services.hpp"
#include "shell/notices/supervisor_view.hpp"
#include "supervisor/start/life.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::RecordingHost;
using testing_support::TempFolder;

// The fixtures are copied into a temporary folder first, so whatever the restore writes lands in
// the copy.
TEST(SupervisorView, AnswersFromTheRestoredSessions) {
    TempFolder data;
    fs::copy(fs::path(CORVANE_FIXTURES_DIR) / "restore", data.path(), fs::copy_options::recursive);
    RecordingHost host;
    auto [writes, receiver] = channel<StoreWrite>();
    auto running = restore_sessions(StartOptions{.host = host,
                                                 .site = "https://corvane.test",
                                                 .data_folder = data.path(),
                                                 .environment = Environment{},
                                                 .store_writes = writes});
    std::string since;
    {
        // The lock is taken in a block of its own and dropped at its end, so the view is never
        // asked anything while this thread holds the state.
        auto state = running.supervisor->lock();
        WindowAccount account{.id = "acct-1", .email = "me@example.com", .organisation = Organisation{"org-9", "Acme"}};
        // window-2 is entered before main, yet the answer expected further down lists main first,
        // so the result does not follow the order of entry here. window-3 belongs to another
        // account without an organisation and must stay out of that answer.
        state->window_accounts = {{"window-2", account}, {"main", account},
                                  {"window-3", WindowAccount{.id = "acct-2", .email = "other@example.com"}}};
        find_slot(*state, "s-dup")->live.session.state = SessionState::Working;
        // An archived session never counts as working.
        find_slot(*state, "s-archived")->live.session.state = SessionState::Working;
        // Copied out under the lock, because the expected value is compared after the lock is
        // gone.
        since = find_slot(*state, "s-needs")->live.session.state_since;
    }
    SupervisorView view(running.supervisor);

    // Two slots were set to Working above, s-dup and s-archived; the archived one is left out,
    // which gives 1 and not 2.
    EXPECT_EQ(view.working_count(), 1u);
    EXPECT_EQ(view.waiting_sessions(), (std::vector<std::pair<std::string, std::string>>{{"s-needs", since}}));
    EXPECT_TRUE(view.ask_notice("s-needs"));
    EXPECT_EQ(view.windows_for_session("s-needs"), (std::vector<std::string>{"main", "window-2"}));
    // An empty list, not an error, is the answer when no window matches, and an unknown id is
    // treated the same way.
    EXPECT_TRUE(view.windows_for_session("s-unseen").empty());
    EXPECT_TRUE(view.windows_for_session("nobody").empty());

    auto const route = view.session_route("s-needs");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->project_id, "proj-1");
    EXPECT_EQ(route->organisation, "org-9");
    // An archived session still has a route, only without an organisation, while an unknown id has
    // no route at all.
    auto const archived = view.session_route("s-archived");
    ASSERT_TRUE(archived);
    EXPECT_FALSE(archived->organisation);
    EXPECT_FALSE(view.session_route("nobody"));
}

TEST(SupervisorView, AskNoticesNameTheWaitingSessionItsProjectAndOrganisation) {
    testing_support::SupervisorFixture fixture;
    Session session = testing_support::session_record("s-1", "p1", "2026-01-01T00:00:00.000Z");
    // The line break matters: the notice names the session by the first line of its prompt, so
    // "and the rest" must not appear.
    session.first_prompt = "Fix the login\nand the rest";
    session.state = SessionState::Waiting;
    fixture.add(session);
    fixture.add(testing_support::session_record("s-archived", "p1", "2026-01-01T00:00:00.000Z"));
    {
        auto state = fixture.supervisor->lock();
        state->workspaces.push_back(WorkspaceRecord{.project_id = "p1", .project_name = std::string("Shop")});
        // This name differs on purpose from the "Acme" in the account below. The notice must take
        // the id from the account and the name from this table, giving org-9 with "Acme Corp".
        state->organisation_names["org-9"] = "Acme Corp";
        find_slot(*state, "s-1")->corvane_account =
            WindowAccount{.id = "acct-1", .email = "me@example.com", .organisation = Organisation{"org-9", "Acme"}};
        find_slot(*state, "s-archived")->archived = true;
    }
    SupervisorView view(fixture.supervisor);
    auto const notice = view.ask_notice("s-1");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->session, "Fix the login");
    EXPECT_EQ(notice->project_id, "p1");
    EXPECT_EQ(notice->project, "Shop");
    EXPECT_EQ(notice->organisation, (Organisation{"org-9", "Acme Corp"}));
    EXPECT_FALSE(view.ask_notice("s-archived"));
    EXPECT_FALSE(view.ask_notice("nobody"));

    // The notices now carry the waiting session's ask.
    NoticeBook book({{"s-1", session.state_since}});
    // The event carries ids, a kind and a time but no readable names, so the title and project
    // checked below can only come through the view.
    auto messages = book.refresh(SessionEvent::Notice{"s-1", "p1", NoticeKind::Ask, session.state_since, false},
                                 std::nullopt);
    // The messages are a variant of several kinds, so the test looks for the publish message
    // instead of relying on its position.
    auto const published = std::ranges::find_if(
        messages, [](NoticeMessage const& m) { return std::holds_alternative<PublishMessage>(m); });
    ASSERT_NE(published, messages.end());
    auto const payloads = notice_payloads(std::get<PublishMessage>(*published), view);
    auto const notices = nlohmann::json::parse(payloads.notices);
    ASSERT_EQ(notices.size(), 1u) << payloads.notices;
    EXPECT_EQ(notices[0]["session"], "Fix the login");
    EXPECT_EQ(notices[0]["project"], "Shop");
}

// A host whose folder chooser holds its caller until the test lets it go.
class HoldingHost final : public SupervisorHost {
public:
    // Opens once choose_folder has been entered. Latches are single use and must not be counted
    // below zero, so only one choose_folder call may reach a given HoldingHost.
    std::latch entered{1};
    std::latch release{1};
    // Guards order, which the thread inside choose_folder and the closing thread both append to.
    std::mutex mutex;
    std::vector<std::string> order;
    // One store for the life of the host, so the tests can tell by pointer whether a keychain came
    // from here.
    std::shared_ptr<KeyValueStore> keychain = std::make_shared<MemoryKeychain>();
    RecordingHost recorded;

    void publish_session_event(SessionEvent event) override { recorded.publish_session_event(std::move(event)); }
    std::optional<std::string> choose_folder(std::string const&) override {
        entered.count_down();
        release.wait();
        std::lock_guard lock(mutex);
        order.push_back("call ended");
        return "/chosen";
    }
    std::optional<std::string> ask_with_buttons(std::string const&, std::string const&,
                                                std::vector<std::string> const& labels) override {
        // Needs at least one label, since front() on an empty vector is undefined.
        return labels.front();
    }
    // Here nullopt means no error; a closed forwarding host returns a text in its place.
    std::optional<std::string> open_target(std::string const&) override { return std::nullopt; }
    void close_on_screen_ask() override {}
    std::optional<std::vector<std::string>> run_look(std::string const&, std::vector<std::uint32_t> const&) override {
        return std::vector<std::string>{"findings"};
    }
    std::shared_ptr<KeyValueStore> open_keychain() override { return keychain; }
};

TEST(ForwardingHost, PassesEveryCallOnUntilClosedThenReachesNothing) {
    HoldingHost target;
    ForwardingHost& host = lasting_forwarding_host(target);

    host.publish_session_event(SessionEvent::Runner{});
    EXPECT_EQ(target.recorded.take_events().size(), 1u);
    EXPECT_EQ(host.ask_with_buttons("t", "m", {"Yes", "No"}), "Yes");
    EXPECT_EQ(host.open_target("https://example.com"), std::nullopt);
    EXPECT_EQ(host.run_look("page", {800}), std::vector<std::string>{"findings"});
    auto const keychain = host.open_keychain();
    EXPECT_EQ(keychain, target.keychain);

    // A call under way when the host is closed comes back before the close does.
    std::optional<std::string> chosen;
    std::jthread caller([&] { chosen = host.choose_folder("Pick"); });
    // Without this wait the close could win the race, and the folder call would come back empty
    // instead of being held under way.
    target.entered.wait();
    std::jthread closer([&] {
        host.close();
        std::lock_guard lock(target.mutex);
        target.order.push_back("closed");
    });
    // The test thread has to let the call go itself, because close does not return while the call
    // is running. However the threads interleave from here, "call ended" is recorded first: it is
    // written inside the call that close waits for.
    target.release.count_down();
    // Both joins come before chosen and order are read, as the other threads write them.
    caller.join();
    closer.join();
    EXPECT_EQ(chosen, "/chosen");
    EXPECT_EQ(target.order, (std::vector<std::string>{"call ended", "closed"}));

    host.publish_session_event(SessionEvent::Runner{});
    // The earlier take_events call emptied the recorder, so an event passed on after the close
    // would show up here.
    EXPECT_TRUE(target.recorded.take_events().empty());
    EXPECT_EQ(host.choose_folder("Pick"), std::nullopt);
    EXPECT_EQ(host.ask_with_buttons("t", "m", {"Yes"}), std::nullopt);
    EXPECT_EQ(host.open_target("https://example.com"), std::string(host_closed_text));
    EXPECT_EQ(host.run_look("page", {800}), std::nullopt);
    // The keychain handed out before the close stays available, as the same object.
    EXPECT_EQ(host.open_keychain(), keychain);
    // Closing a second time must simply return.
    host.close();
}

TEST(ForwardingHost, ClosedBeforeAnyKeychainWasHandedOutGivesOneOfItsOwn) {
    HoldingHost target;
    ForwardingHost& host = lasting_forwarding_host(target);
    host.close();
    auto const keychain = host.open_keychain();
    ASSERT_NE(keychain, nullptr);
    EXPECT_NE(keychain, target.keychain);
    // The substitute keychain is made once and kept, so repeated calls share one store.
    EXPECT_EQ(host.open_keychain(), keychain);
}

}  // namespace
}  // namespace corvane::shell
