/*
 * Checks how session events become badge counts, published lists of unseen notices and, finally, a
 * window brought forward. NoticeBook takes an event together with the project in view and returns
 * the resulting messages. Notices wraps such a book, derives the project in view from window
 * focus, and sends the messages into a channel, which pump_notices drains. The tests write times
 * as plain marks such as "t1", and a notice counts only when its mark equals the one the book
 * holds for that session.
 */
#include <gtest/gtest.h>

#include "platform/headless/headless.hpp"
#include "../support/fake_shell_supervisor.hpp"
#include "shell/notices/notices.hpp"
#include "test_support.hpp"

namespace corvane::shell {
namespace {

using test_support::window_options;

// When side_waits is set, it is the time a side-chat ask has to carry to count, as "w1" does in
// the ordering test below; state_since plays that part for the main chat.
SessionEvent session_record(std::string const& id, SessionState state, std::string const& since,
                            std::optional<std::string> side_waits = std::nullopt) {
    Session session;
    session.id = id;
    session.state = state;
    session.state_since = since;
    session.side_waits = std::move(side_waits);
    return SessionEvent::SessionChanged{std::move(session)};
}

SessionEvent notice(std::string const& id, std::string const& project, NoticeKind kind, std::string const& at,
                    bool side = false) {
    return SessionEvent::Notice{id, project, kind, at, side};
}

using Waiting = std::vector<std::pair<std::string, std::string>>;

// The expected result when the badge message comes alone, with no published list after it.
std::vector<NoticeMessage> badge(std::int64_t n) { return {BadgeMessage{n}}; }

TEST(NoticeBook, ANoticeThatIsNotCurrentChangesNothing) {
    NoticeBook book;
    EXPECT_TRUE(book.refresh(session_record("s1", SessionState::Working, "t1"), std::nullopt).empty());
    // The time matches, but a working session is not asking for anything.
    EXPECT_TRUE(book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::nullopt).empty());
    EXPECT_TRUE(book.refresh(session_record("s1", SessionState::Waiting, "t2"), std::nullopt).empty());
    // The session waits by now, but since "t2", so an ask from "t1" is out of date.
    EXPECT_TRUE(book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::nullopt).empty());
    // Right time, wrong kind: a waiting session is not done.
    EXPECT_TRUE(book.refresh(notice("s1", "p", NoticeKind::Done, "t2"), std::nullopt).empty());
    // A side-chat ask is not held against state_since, and this session has no side_waits for it
    // to match.
    EXPECT_TRUE(book.refresh(notice("s1", "p", NoticeKind::Ask, "t2", true), std::nullopt).empty());
}

TEST(NoticeBook, AnAskInViewIsUnseenButDoesNotRaiseTheBadge) {
    // Seeding the book with "s1" waiting since "t1" lets the ask count without a session event
    // before it.
    NoticeBook book(Waiting{{"s1", "t1"}});
    auto messages = book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::string("p"));
    ASSERT_EQ(messages.size(), 1u);
    // The list is published without a badge message, because the ask belongs to the project in
    // view and the count stays at 0.
    EXPECT_EQ(messages[0], NoticeMessage(PublishMessage{{{"s1", false, NoticeKind::Ask, "t1"}}}));
    EXPECT_EQ(book.badge_count(), 0);
}

TEST(NoticeBook, AnAskOutOfViewRaisesTheBadgeUntilDismissedWithItsAt) {
    NoticeBook book(Waiting{{"s1", "t1"}});
    auto raised = book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::string("other"));
    ASSERT_EQ(raised.size(), 2u);
    // Order matters: the badge message comes before the published list.
    EXPECT_EQ(raised[0], NoticeMessage(BadgeMessage{1}));
    EXPECT_TRUE(std::holds_alternative<PublishMessage>(raised[1]));

    // A dismissal that carries another time than the notice changes nothing, so one meant for an
    // older ask cannot take away the current one.
    EXPECT_TRUE(book.dismiss("s1", "t0").empty());
    auto dismissed = book.dismiss("s1", "t1");
    ASSERT_EQ(dismissed.size(), 2u);
    EXPECT_EQ(dismissed[0], NoticeMessage(BadgeMessage{0}));
    EXPECT_EQ(dismissed[1], NoticeMessage(PublishMessage{}));
}

TEST(NoticeBook, ClearingLowersTheBadgeAndKeepsTheNoticeUnseen) {
    NoticeBook book(Waiting{{"s1", "t1"}});
    (void)book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::nullopt);
    // Unlike dismiss(), this leaves the unseen list as it was, so only the badge message is
    // returned.
    EXPECT_EQ(book.clear("s1", "t1"), badge(0));
    EXPECT_EQ(book.unseen_list().size(), 1u);
}

TEST(NoticeBook, LeavingTheWaitingStateTakesTheAskAway) {
    NoticeBook book(Waiting{{"s1", "t1"}});
    (void)book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::nullopt);
    auto moved = book.refresh(session_record("s1", SessionState::Working, "t2"), std::nullopt);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0], NoticeMessage(BadgeMessage{0}));
    EXPECT_EQ(moved[1], NoticeMessage(PublishMessage{}));
    // Unchanged: nothing; asked for the list: it comes anyway.
    EXPECT_TRUE(book.refresh(session_record("s1", SessionState::Working, "t2"), std::nullopt).empty());
    EXPECT_EQ(book.unseen_asks(), (std::vector<NoticeMessage>{PublishMessage{}}));
}

// The sessions that waited at start, learnt after the book began: one the book has heard of since
// keeps what it heard.
TEST(NoticeBook, WaitingSessionsLearntLaterKeepWhatTheBookHeardSince) {
    NoticeBook book;
    EXPECT_TRUE(book.refresh(session_record("s1", SessionState::Working, "t2"), std::nullopt).empty());
    book.add_waiting(Waiting{{"s1", "t1"}, {"s2", "t1"}});
    EXPECT_EQ(book.refresh(notice("s2", "p", NoticeKind::Ask, "t1"), std::string("other")).size(), 2u);
    // Had the list learnt later replaced the record of "s1", this ask would match "t1" and bring
    // the badge to 2.
    EXPECT_TRUE(book.refresh(notice("s1", "p", NoticeKind::Ask, "t1"), std::string("other")).empty());
    EXPECT_EQ(book.badge_count(), 1);
}

TEST(NoticeBook, SideChatAsksAndRemovalAndOrder) {
    NoticeBook book;
    (void)book.refresh(session_record("b", SessionState::Review, "t1", "w1"), std::nullopt);
    (void)book.refresh(session_record("a", SessionState::Review, "t1"), std::nullopt);
    (void)book.refresh(notice("b", "p", NoticeKind::Ask, "w1", true), std::nullopt);
    (void)book.refresh(notice("b", "p", NoticeKind::Done, "t1"), std::nullopt);
    (void)book.refresh(notice("a", "p", NoticeKind::Failed, "t1"), std::nullopt);
    // Three notices are unseen, but only the ask counts towards the badge; the done and failed
    // ones do not.
    EXPECT_EQ(book.badge_count(), 1);
    // Sorted by session id and not by arrival, with the main chat before the side chat: the side
    // ask of "b" came in first yet stands last.
    EXPECT_EQ(book.unseen_list(), (std::vector<UnseenItem>{{"a", false, NoticeKind::Failed, "t1"},
                                                           {"b", false, NoticeKind::Done, "t1"},
                                                           {"b", true, NoticeKind::Ask, "w1"}}));
    // Removing the session drops both its main and its side notice, and with the side ask goes the
    // only badge count.
    auto removed = book.refresh(SessionEvent::Removed{"b"}, std::nullopt);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0], NoticeMessage(BadgeMessage{0}));
    EXPECT_EQ(removed[1], NoticeMessage(PublishMessage{{{"a", false, NoticeKind::Failed, "t1"}}}));
}

// Every session but "gone" has a notice in project p1; only s2 has windows signed in.
tests::FakeShellSupervisor notices_supervisor() {
    tests::FakeShellSupervisor supervisor;
    supervisor.notice = [](std::string const& id) -> std::optional<AskNotice> {
        if (id == "gone") return std::nullopt;
        return AskNotice{"Session " + id, "p1", std::string("Project"), Organisation{"org1", "Org"}};
    };
    supervisor.windows["s2"] = {"window-b", "missing", "main"};
    // The space in the project id shows up in the window test below, where the id has to reach
    // encodeURIComponent unaltered.
    supervisor.route = SessionRoute{"p 1", std::nullopt};
    return supervisor;
}

TEST(NoticeEmitter, TwoAsksOfOneProjectGiveOneUnseenProject) {
    auto supervisor = notices_supervisor();
    PublishMessage message{{{"s1", false, NoticeKind::Ask, "t1"},
                            {"s2", false, NoticeKind::Ask, "t2"},
                            {"s3", false, NoticeKind::Done, "t3"},
                            {"gone", false, NoticeKind::Ask, "t4"}}};
    auto payloads = notice_payloads(message, supervisor);
    // "s1" and "s2" both ask in "p1" and merge into one entry. "s3" is done, not asking, and
    // "gone" has no notice data, so neither adds anything.
    EXPECT_EQ(payloads.asks_unseen, R"([{"projectId":"p1","organisation":"org1"}])");
    // The pattern stops before the closing brace, so it fixes the leading fields and their order
    // but leaves room for more after them.
    EXPECT_NE(payloads.notices.find(R"({"sessionId":"s1","kind":"ask","at":"t1","session":"Session s1")"),
              std::string::npos);
    EXPECT_EQ(payloads.notices.find("gone"), std::string::npos);
}

TEST(Notices, TheProjectInViewComesFromTheFocusedWindow) {
    auto [sender, receiver] = channel<NoticeMessage>();
    Notices notices(NoticeBook(Waiting{{"s1", "t1"}, {"s2", "t2"}}), sender);
    // Construction already sends a badge of 0, which has to be taken off the channel before the
    // later messages can be read.
    EXPECT_EQ(receiver.try_recv(), NoticeMessage(BadgeMessage{0}));
    notices.window_projects().set("main", "p");
    notices.window_focus_changed("main", true);
    // "main" shows "p" and has the focus, so this ask is in view: the list is published and the
    // badge stays at 0.
    notices.book_session_event(notice("s1", "p", NoticeKind::Ask, "t1"));
    EXPECT_TRUE(std::holds_alternative<PublishMessage>(*receiver.try_recv()));
    EXPECT_FALSE(receiver.try_recv());
    // Another window gained the focus before "main" lost it: "main" is not in view any more.
    notices.window_focus_changed("window-2", true);
    notices.window_focus_changed("main", false);
    EXPECT_EQ(notices.focused_label(), "window-2");
    notices.book_session_event(notice("s2", "p", NoticeKind::Ask, "t2"));
    // "window-2" has no project set, so "p" is out of view and the ask counts. The badge is 1 and
    // not 2 because the ask of "s1" arrived in view.
    EXPECT_EQ(receiver.try_recv(), NoticeMessage(BadgeMessage{1}));
}

TEST(Notices, ThePumpStopsAtItsNextMessageOnceStopped) {
    auto [sender, receiver] = channel<NoticeMessage>();
    std::atomic<bool> stop{false};
    sender.send(BadgeMessage{1});
    // Both messages are queued before the pump runs on this same thread, so a second one is
    // waiting when the flag is set.
    sender.send(BadgeMessage{2});
    std::vector<NoticeMessage> emitted;
    bool first = true;
    pump_notices(receiver, stop, [&](NoticeMessage const& m) {
        emitted.push_back(m);
        if (first) stop = true;
        first = false;
    });
    // The first message is emitted and sets the flag; the second is never passed on.
    EXPECT_EQ(emitted, badge(1));
}

TEST(OpenNotice, FirstSignedInWindowComesForwardAndRoutes) {
    platform::headless::HeadlessFramework framework(std::filesystem::temp_directory_path());
    ASSERT_TRUE(framework.create_window(window_options("window-b")));
    ASSERT_TRUE(framework.create_window(window_options("main")));
    auto supervisor = notices_supervisor();
    open_notice(framework, prepare_notice_opening(&supervisor, "s2"), "s2", true);
    // "main" is the one chosen, although "window-b" stands first in the supervisor's list and was
    // created first. "missing" is listed too but has no window in the framework.
    auto* main = framework.headless_window("main");
    EXPECT_EQ(main->focus_requests(), 1);
    EXPECT_EQ(main->unminimize_requests(), 1);
    ASSERT_EQ(main->scripts().size(), 1u);
    EXPECT_NE(main->scripts()[0].find(R"(encodeURIComponent("p 1"))"), std::string::npos);
    EXPECT_NE(main->scripts()[0].find(R"(encodeURIComponent("s2") + '/side-chat')"), std::string::npos);
    EXPECT_NE(main->scripts()[0].find(R"(location.origin === "corvane-app://localhost")"), std::string::npos);
    EXPECT_TRUE(framework.headless_window("window-b")->scripts().empty());
}

// The result is JSON text, so the quotation marks are part of the expected string.
TEST(Notices, PermissionIsAlwaysUnasked) { EXPECT_EQ(notification_permission_json(), "\"unasked\""); }

}  // namespace
}  // namespace corvane::shell
