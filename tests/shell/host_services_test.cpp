/*
 * Runs the services of the shell host against a headless framework and checks what windows,
 * dialogs, the opener and standard error receive. A published session event is shown to the
 * notices at once and posted to the main loop, so a test has to call run_posted before it looks at
 * the windows. The registry of appends windows decides whether the plain event goes out beside the
 * appends event. Dialogs answer from a script in the order they are shown. The last test puts the
 * command layer on a framework and follows it through calls, a page start and its own end.
 */
#include "shell/host_services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/headless/headless.hpp"
#include "shell/commands/appends_windows.hpp"
#include "shell/commands/show_me_commands.hpp"
#include "store/session_event_json.hpp"
#include "../support/temp_folder.hpp"
#include "../support/eventually.hpp"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFramework;
using platform::headless::HeadlessWindow;

// Granted in the access lists below and passed with each call of a page; a listen call from
// another origin would not be covered by the grant.
constexpr char const* site = "https://site.test";

using tests::TempFolder;

// Builds an event for the fixed session "s1" and message "m1", so two results describe the same
// message unless a test changes the id. `appended` pairs the new text with the offset where it
// begins.
SessionEvent entry_event(std::string text, std::optional<SessionEvent::AppendedText> appended,
                         std::optional<std::string> subagent = std::nullopt) {
    TranscriptEntry::Message message;
    message.id = "m1";
    message.role = Role::Claude;
    message.text = std::move(text);
    message.at = "2026-12-17T09:00:00.000Z";
    SessionEvent::Entry entry{.session_id = "s1",
                              .entry = TranscriptEntry{std::move(message)},
                              .subagent_id = std::move(subagent),
                              .before = std::nullopt,
                              .after = std::nullopt,
                              .appended = std::move(appended)};
    return SessionEvent{std::move(entry)};
}

// Windows of the headless framework whose pages listen to both session events.
class PublishTest : public ::testing::Test {
protected:
    PublishTest() : framework(fs::temp_directory_path()) {
        // The pattern "*" grants every label, because the look windows in these tests must be able
        // to listen too.
        framework.set_command_acl(platform::CommandAcl({platform::Grant{"remote", {"*"}, site}}));
    }

    // Opens a window and subscribes it to both session events, through the same command a page
    // would use. Without a listener nothing would show up in emitted(). The framework owns the
    // window; the reference is valid as long as it keeps it.
    HeadlessWindow& open(std::string const& label) {
        platform::WindowOptions options;
        options.label = label;
        auto made = framework.create_window(std::move(options));
        EXPECT_TRUE(made.has_value());
        auto* window = framework.headless_window(label);
        // The handlers are numbered 1 and 2 in each window. A test that adds another listener has
        // to pick a different number.
        int handler = 1;
        for (auto event : {"sessions:event", "sessions:event-appends"}) {
            auto answer = window->call("plugin:event|listen",
                                       std::string(R"({"event":")") + event + R"(","handler":)" +
                                           std::to_string(handler++) + "}",
                                       site);
            EXPECT_TRUE(answer->answered);
        }
        return *window;
    }

    // The notices callback counts into the fixture, so a host must not be used after it. A null
    // registry is allowed and has a test of its own.
    ShellHost host(AppendsWindows* with_appends) {
        return ShellHost(ShellHost::Services{.framework = &framework,
                                             .appends = with_appends,
                                             .notices = [this](SessionEvent const&) { ++noticed; },
                                             .look = {}});
    }

    // Wraps a payload as the framework itself does before sending, so the expected texts can be
    // compared as whole strings.
    static std::string message(std::string const& event, std::string const& payload) {
        return platform::event_message(event, payload);
    }

    HeadlessFramework framework;
    AppendsWindows appends;
    int noticed = 0;
};

// The short form names the session, the message, the offset and the new text, and leaves out the
// whole text. The offset 3 matches "a😀" counted in UTF-16 units, 1 for the letter and 2 for the
// emoji; in UTF-8 the same prefix is 5 bytes.
std::string const short_form =
    R"({"type":"entry-text","sessionId":"s1","entryId":"m1","from":3,"text":" there"})";

TEST_F(PublishTest, RegisteredAndUnregisteredWindowsGetTheShortAndFullForms) {
    auto& registered = open("main");
    auto& plain = open("window-2");
    appends.note_appends_window("main");
    auto full = full_session_event_json(entry_event("a😀 there", {{" there", 3}}));
    ASSERT_TRUE(full.has_value());

    auto shell_host = host(&appends);
    shell_host.publish_session_event(entry_event("a😀 there", {{" there", 3}}));
    EXPECT_EQ(noticed, 1);                     // the notices see it at once
    EXPECT_TRUE(registered.emitted().empty());  // the windows only from the main loop
    framework.run_posted();

    // Both windows get both events, the appends event first. One unregistered window is enough for
    // the plain event to go out, and it then reaches the registered window as well, since that one
    // listens to both.
    auto const expected = std::vector<std::string>{message("sessions:event-appends", short_form),
                                                   message("sessions:event", *full)};
    EXPECT_EQ(registered.emitted(), expected);
    EXPECT_EQ(plain.emitted(), expected);
    // The full form hides that the text was appended, so it reads the same as for an event that
    // carries the whole text to begin with.
    EXPECT_EQ(full->find("appended"), std::string::npos);
    EXPECT_EQ(full->find("entry-text"), std::string::npos);
}

// A message that grows by many chunks before the main loop runs: every chunk's appends event
// carries only what it appended, in order, and a window that still takes the full form gets it
// once, for the latest chunk, with the whole text.
TEST_F(PublishTest, ChunksOfOneMessageCarryTheirOwnTextAndTheFullFormGoesOnceForTheLatest) {
    auto& registered = open("main");
    auto& plain = open("window-2");
    appends.note_appends_window("main");
    auto shell_host = host(&appends);
    std::string whole = "start";
    std::vector<std::string> expected_appends;
    for (int i = 0; i < 50; ++i) {
        std::string const chunk = " chunk-" + std::to_string(i);
        // Taken before the chunk is added. "start" gives 5 for the first chunk, and since "
        // chunk-0" is 8 long the second begins at 13. The text is plain ASCII, so bytes and
        // characters count alike.
        auto const from = whole.size();
        whole += chunk;
        shell_host.publish_session_event(entry_event(whole, {{chunk, from}}));
        expected_appends.push_back(message(
            "sessions:event-appends",
            R"({"type":"entry-text","sessionId":"s1","entryId":"m1","from":)" + std::to_string(from) +
                R"(,"text":")" + chunk + R"("})"));
    }
    // Another message's chunk in between has its own latest event.
    shell_host.publish_session_event([] {
        // Same session, but another message id. If waiting full forms were kept per session, this
        // event would push out the one of "m1".
        auto event = entry_event("other text", {{" text", 5}});
        std::get<entry::Message>(std::get<SessionEvent::Entry>(event).entry).id = "m2";
        return event;
    }());
    framework.run_posted();

    // Built without appended text, which makes no difference to the full form.
    auto full = full_session_event_json(entry_event(whole, std::nullopt));
    ASSERT_TRUE(full.has_value());
    auto other_full = full_session_event_json([] {
        auto event = entry_event("other text", std::nullopt);
        std::get<entry::Message>(std::get<SessionEvent::Entry>(event).entry).id = "m2";
        return event;
    }());
    ASSERT_TRUE(other_full.has_value());
    std::vector<std::string> appends_seen;
    std::vector<std::string> plain_seen;
    for (auto const& sent : plain.emitted())
        (sent.starts_with(R"({"event":"sessions:event-appends")") ? appends_seen : plain_seen).push_back(sent);
    // 50 chunks of "m1" and one of "m2". Chunks are not merged on this event, because each carries
    // text that the others lack.
    ASSERT_EQ(appends_seen.size(), 51u);
    EXPECT_EQ(std::vector<std::string>(appends_seen.begin(), appends_seen.begin() + 50), expected_appends);
    // One full form per message, "m1" first although its latest chunk was published long after its
    // first. The 49 older full forms of "m1" were dropped.
    EXPECT_EQ(plain_seen, (std::vector<std::string>{message("sessions:event", *full), message("sessions:event", *other_full)}));
    EXPECT_EQ(registered.emitted(), plain.emitted());
    // The notices are called for each event as it is published; the merging concerns the windows
    // alone.
    EXPECT_EQ(noticed, 51);

    // Once the loop has sent them, the next chunk's full form goes again.
    shell_host.publish_session_event(entry_event(whole + "!", {{"!", whole.size()}}));
    // The first full form has left the queue by now. A host that still took it for waiting would
    // swallow this one.
    framework.run_posted();
    auto again = full_session_event_json(entry_event(whole + "!", std::nullopt));
    EXPECT_EQ(plain.emitted().back(), message("sessions:event", *again));
}

TEST_F(PublishTest, WhenEveryOrdinaryWindowRegisteredOnlyTheShortFormGoes) {
    auto& main = open("main");
    // A look window doesn't register, yet it is no reason to send the plain event: its label
    // begins with "look-".
    auto& look = open("look-abc");
    appends.note_appends_window("main");
    // The host is a temporary and gone at the end of this statement, before run_posted sends
    // anything. The posted work has to stand without it.
    host(&appends).publish_session_event(entry_event("a😀 there", {{" there", 3}}));
    framework.run_posted();
    EXPECT_EQ(main.emitted(), std::vector<std::string>{message("sessions:event-appends", short_form)});
    EXPECT_EQ(look.emitted(), main.emitted());
}

TEST_F(PublishTest, AnEventWithoutAppendedTextIsTheSameOnBothEvents) {
    auto& main = open("main");
    open("window-2");
    appends.note_appends_window("main");
    auto full = full_session_event_json(entry_event("whole", std::nullopt));
    ASSERT_TRUE(full.has_value());
    host(&appends).publish_session_event(entry_event("whole", std::nullopt));
    framework.run_posted();
    // With nothing appended there is no short form to send, so the appends event carries the full
    // payload too.
    EXPECT_EQ(main.emitted(), (std::vector<std::string>{message("sessions:event-appends", *full),
                                                        message("sessions:event", *full)}));
}

// A message past the windows' limit reaches them cut, with its whole length beside it, in the
// full form on both events (a second, unregistered window still takes the plain one); text
// appended past the cut sends nothing more. What the event carries for everyone else (the
// notices, the transcript) stays whole.
TEST_F(PublishTest, AMessagePastTheLimitReachesTheWindowsCutWithItsWholeLength) {
    auto& main = open("main");
    open("window-2");
    appends.note_appends_window("main");
    std::string const euro = "\xE2\x82\xAC";
    // The euro sign takes 3 bytes and begins at byte window_text_limit - 1, so the limit falls
    // inside it. A cut at the limit itself would leave a broken character; it has to move back to
    // the end of the letters. The whole text is window_text_limit + 102 bytes long.
    std::string const whole = std::string(window_text_limit - 1, 'a') + euro + std::string(100, 'b');
    struct Case {
        char const* name;
        SessionEvent event;
        std::size_t sent;  // events each window gets
    };
    std::vector<Case> cases;
    cases.push_back({"one whole update", entry_event(whole, std::nullopt), 2});
    // The chunk begins 100 before the limit and is 200 long, so part of it lies behind the cut.
    // The windows can't append it as it is and get the cut full form instead.
    cases.push_back({"the chunk that crosses", entry_event(whole, {{std::string(200, 'b'), window_text_limit - 100}}), 2});
    // Everything new lies past the cut, so the cut text the windows hold would not change and no
    // event is sent.
    cases.push_back({"a chunk after the cut", entry_event(whole, {{"b", window_text_limit + 102}}), 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // emitted() keeps growing over the cases, so each round looks at what came after this
        // mark.
        std::size_t const before = main.emitted().size();
        // Left empty until the notices are called, so a host that skips them fails the comparison
        // instead of passing with a stale size.
        std::optional<std::size_t> noticed_size;
        ShellHost shell_host(ShellHost::Services{
            .framework = &framework,
            .appends = &appends,
            .notices = [&](SessionEvent const& e) {
                noticed_size = std::get<entry::Message>(std::get<SessionEvent::Entry>(e).entry).text.size();
            },
            .look = {}});
        shell_host.publish_session_event(std::move(c.event));
        framework.run_posted();
        EXPECT_EQ(noticed_size, whole.size());
        std::vector<std::string> const emitted(main.emitted().begin() + static_cast<std::ptrdiff_t>(before),
                                               main.emitted().end());
        ASSERT_EQ(emitted.size(), c.sent);
        for (auto const& sent : emitted) {
            // The 1024 bytes are room for the JSON around the text; the text itself has to stay
            // under the limit.
            EXPECT_LT(sent.size(), window_text_limit + 1024);
            EXPECT_NE(sent.find(R"("textCut":)" + std::to_string(whole.size())), std::string::npos);
            // A run of letters followed directly by the closing quote shows where the text ends. A
            // leftover byte of the euro sign or a 'b' in between would break the match.
            EXPECT_NE(sent.find(std::string(64, 'a') + "\""), std::string::npos);  // cut before the euro sign
            EXPECT_EQ(sent.find("entry-text"), std::string::npos);
        }
    }
}

// A message held as the pieces it grew by, past the windows' limit, reaches them cut exactly as
// the same message held whole: the cut is made from the pieces, wherever they end.
TEST_F(PublishTest, AGrownMessagePastTheLimitIsCutAsItsWholeText) {
    auto& main = open("main");
    open("window-2");
    appends.note_appends_window("main");
    std::string const euro = "\xE2\x82\xAC";
    std::string const whole = std::string(window_text_limit - 1, 'a') + euro + std::string(100, 'b');
    // The sizes put the ends of the pieces in different places: many small pieces, an end right
    // before the euro sign, an end after the first of its 3 bytes, and the whole text as one
    // piece.
    for (std::size_t const piece_size : {std::size_t{1000}, window_text_limit - 1, window_text_limit, whole.size()}) {
        SCOPED_TRACE(piece_size);
        // A chain from the newest piece back to the oldest: each new piece takes over the pointer
        // to the one before it, and `pieces` ends up at the last.
        std::shared_ptr<SessionEvent::TextPiece const> pieces;
        for (std::size_t at = 0; at < whole.size(); at += piece_size)
            pieces = std::make_shared<SessionEvent::TextPiece const>(std::move(pieces), whole.substr(at, piece_size));
        // The text of the entry stays empty here, since the message is held in grown_text instead.
        auto grown = entry_event("", {{std::string(200, 'b'), window_text_limit - 100}});
        std::get<SessionEvent::Entry>(grown).grown_text = pieces;
        std::size_t const before = main.emitted().size();
        host(&appends).publish_session_event(entry_event(whole, {{std::string(200, 'b'), window_text_limit - 100}}));
        // Both events are about message "m1", and a full form that still waits gives way to a
        // later one. Sending the first before publishing the second keeps the two results apart.
        framework.run_posted();
        std::vector<std::string> const held_whole(main.emitted().begin() + static_cast<std::ptrdiff_t>(before),
                                                  main.emitted().end());
        host(&appends).publish_session_event(std::move(grown));
        framework.run_posted();
        std::vector<std::string> const from_pieces(main.emitted().begin() + static_cast<std::ptrdiff_t>(before + held_whole.size()),
                                                   main.emitted().end());
        // Without this count, two empty lists would pass as equal.
        ASSERT_EQ(held_whole.size(), 2u);
        EXPECT_EQ(from_pieces, held_whole);
    }
}

// A session whose last message is past the windows' limit reaches them with it cut where a
// character begins and its whole length beside it; the notices see it whole.
TEST_F(PublishTest, ASessionsLongLastMessageReachesTheWindowsCut) {
    auto& main = open("main");
    appends.note_appends_window("main");
    std::string const euro = "\xE2\x82\xAC";
    Session session;
    session.id = "s1";
    session.project_id = "p1";
    // The euro sign again straddles the limit. With "tail" behind it the message has
    // window_text_limit + 6 bytes.
    session.last_message = std::string(window_text_limit - 1, 'a') + euro + "tail";
    std::optional<std::size_t> noticed_size;
    ShellHost shell_host(ShellHost::Services{
        .framework = &framework,
        .appends = &appends,
        .notices = [&](SessionEvent const& e) {
            noticed_size = std::get<SessionEvent::SessionChanged>(e).session.last_message->size();
        },
        .look = {}});
    shell_host.publish_session_event(SessionEvent{SessionEvent::SessionChanged{session}});
    framework.run_posted();
    EXPECT_EQ(noticed_size, session.last_message->size());
    // The single window is registered, so the plain event is not needed and one event goes out.
    ASSERT_EQ(main.emitted().size(), 1u);
    auto const sent = nlohmann::json::parse(main.emitted()[0]);
    EXPECT_EQ(sent["payload"]["session"]["lastMessage"], std::string(window_text_limit - 1, 'a'));
    // The length before the cut stands beside the session in the payload, not inside it, so the
    // session keeps its usual shape.
    EXPECT_EQ(sent["payload"]["lastMessageCut"], session.last_message->size());

    // A short one goes as it is.
    session.last_message = "short";
    shell_host.publish_session_event(SessionEvent{SessionEvent::SessionChanged{session}});
    framework.run_posted();
    auto const full = full_session_event_json(SessionEvent{SessionEvent::SessionChanged{session}});
    // No cut length is added to a short message: the payload equals the plain full form byte for
    // byte.
    EXPECT_EQ(main.emitted().back(), message("sessions:event-appends", *full));
}

TEST_F(PublishTest, WithoutTheRegistryEveryWindowGetsFullEvents) {
    auto& main = open("main");
    auto full = full_session_event_json(SessionEvent{SessionEvent::Runner{}});
    ASSERT_TRUE(full.has_value());
    // Without a registry no window can be known to take the short form, so both events go out.
    host(nullptr).publish_session_event(SessionEvent{SessionEvent::Runner{}});
    framework.run_posted();
    EXPECT_EQ(main.emitted(), (std::vector<std::string>{message("sessions:event-appends", *full),
                                                        message("sessions:event", *full)}));
}

TEST_F(PublishTest, AReloadedPageGetsFullEventsUntilItRegistersAgain) {
    auto& main = open("main");
    appends.note_appends_window("main");
    // Undoes the registration, as for a page that starts anew and has not yet said what it
    // understands.
    appends.forget_window("main");
    host(&appends).publish_session_event(SessionEvent{SessionEvent::Runner{}});
    framework.run_posted();
    EXPECT_EQ(main.emitted().size(), 2u);
}

TEST(AppendsWindows, OnlyOrdinaryUnregisteredWindowsNeedThePlainEvent) {
    AppendsWindows appends;
    appends.note_appends_window("main");
    // Registering the same window twice is allowed and changes nothing.
    appends.note_appends_window("main");
    struct Case {
        std::vector<std::string> open;
        bool need_plain;
    };
    // Each row lists the open windows. The plain event is needed as soon as one of them is neither
    // registered nor a look window; with no windows open it is not. The prefix is matched with its
    // case, so "Look-1" is an ordinary window.
    for (auto const& c : std::initializer_list<Case>{
             {{}, false},
             {{"look-1", "look-2"}, false},
             {{"main", "look-1"}, false},
             {{"main", "window-2"}, true},
             {{"look"}, true},     // shorter than "look-": an ordinary window
             {{"lookx1"}, true},   // the four letters without the hyphen
             {{"Look-1"}, true},
         }) {
        EXPECT_EQ(appends.need_plain(c.open), c.need_plain) << ::testing::PrintToString(c.open);
    }
}

// ---------------------------------------------------------------------------
// Dialogs

class HostDialogsTest : public ::testing::Test {
protected:
    HostDialogsTest() : framework(fs::temp_directory_path()) {
        // The dialogs are shown as children of the window "main", so it has to exist before any
        // test asks.
        platform::WindowOptions options;
        options.label = "main";
        EXPECT_TRUE(framework.create_window(std::move(options)).has_value());
    }
    ShellHost make_host() { return ShellHost(ShellHost::Services{.framework = &framework}); }

    HeadlessFramework framework;
};

TEST_F(HostDialogsTest, AskWithButtonsShowsOneToThreeLabels) {
    auto host = make_host();
    // Four labels or none are turned down before a dialog is shown, so these two calls use up no
    // scripted answer.
    EXPECT_EQ(host.ask_with_buttons("t", "m", {"a", "b", "c", "d"}), std::nullopt);
    EXPECT_EQ(host.ask_with_buttons("t", "m", {}), std::nullopt);
    EXPECT_TRUE(framework.headless_dialogs().asked().empty());

    // One answer per dialog shown, in order. A text that is none of the labels and a dialog closed
    // without a choice both come back as no answer.
    framework.headless_dialogs().script_answers({"Deny", "Something else", std::nullopt});
    std::vector<std::string> const labels{"Allow once", "Always allow", "Deny"};
    EXPECT_EQ(host.ask_with_buttons("Permission", "May it run?", labels), "Deny");
    EXPECT_EQ(host.ask_with_buttons("Permission", "May it run?", labels), std::nullopt);
    EXPECT_EQ(host.ask_with_buttons("Permission", "May it run?", {"OK"}), std::nullopt);

    auto asked = framework.headless_dialogs().asked();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].kind, platform::MessageKind::Warning);
    EXPECT_EQ(asked[0].title, "Permission");
    EXPECT_EQ(asked[0].message, "May it run?");
    EXPECT_EQ(asked[0].buttons, labels);
    EXPECT_EQ(asked[0].parent, framework.window("main"));
}

TEST_F(HostDialogsTest, FromAnotherThreadTheDialogWaitsForTheMainLoop) {
    auto host = make_host();
    framework.headless_dialogs().script_answers({"Allow once"});
    // On a worker the call blocks until the main loop has shown the dialog. The test thread plays
    // the main loop here, so it must not wait for the result without running the posted work.
    auto answer = std::async(std::launch::async, [&] {
        return host.ask_with_buttons("Permission", "May it run?", {"Allow once", "Deny"});
    });
    // Nothing is asked until the main loop runs the posted work.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The worker may post its dialog at any moment, so the posted work is run again after each
    // short wait until the answer is there.
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker's dialog never got its answer";
        framework.run_posted();
    }
    EXPECT_EQ(answer.get(), "Allow once");
    ASSERT_EQ(framework.headless_dialogs().asked().size(), 1u);
    EXPECT_EQ(framework.headless_dialogs().asked()[0].parent, framework.window("main"));
}

TEST_F(HostDialogsTest, AfterTheMainLoopEndedAWorkersDialogIsNotShownAndAnswersNone) {
    auto host = make_host();
    // The script holds usable answers on purpose: if a dialog were shown after all, the results
    // below would not be empty.
    framework.headless_dialogs().script_answers({"Allow once", "/home/me"});
    // Runs the main loop to its end. The fallback -1 keeps a run that failed from looking like the
    // exit code 0.
    ASSERT_EQ(framework.run({}).value_or(-1), 0);
    // Workers asking after the end are answered at once, and nothing shows later.
    auto ask = std::async(std::launch::async, [&] {
        return host.ask_with_buttons("Permission", "May it run?", {"Allow once", "Deny"});
    });
    auto pick = std::async(std::launch::async, [&] { return host.choose_folder("Pick"); });
    // Waits with a time limit before get(), which would otherwise block for good if the dialog
    // hung on the ended loop.
    ASSERT_EQ(ask.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the dialog waits for an ended loop";
    ASSERT_EQ(pick.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the picker waits for an ended loop";
    EXPECT_EQ(ask.get(), std::nullopt);
    EXPECT_EQ(pick.get(), std::nullopt);
    // Shows that nothing was left in the queue: a dialog posted too late would appear now.
    framework.run_posted();
    EXPECT_TRUE(framework.headless_dialogs().asked().empty());
}

TEST_F(HostDialogsTest, ChooseFolderTurnsFileAddressesIntoPaths) {
    auto host = make_host();
    struct Case {
        std::optional<std::string> choice;
        std::optional<std::string> folder;
    };
    // A plain path passes unchanged and a file address is decoded, so "%20" becomes a space. The
    // host may be empty or "localhost". Another host, a broken escape such as "%zz" and an encoded
    // zero byte give no folder, the same as a cancelled choice.
    std::vector<Case> const cases{
        {"/home/me/project", "/home/me/project"},
        {"file:///home/me/a%20b", "/home/me/a b"},
        {"file://localhost/srv/x", "/srv/x"},
        {"file://elsewhere/srv/x", std::nullopt},
        {"file:///bad%zz", std::nullopt},
        {"file:///nul%00", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    std::vector<std::optional<std::string>> answers;
    for (auto const& c : cases) answers.push_back(c.choice);
    framework.headless_dialogs().script_answers(answers);
    for (auto const& c : cases) {
        EXPECT_EQ(host.choose_folder("Choose this project's working folder"), c.folder) << c.choice.value_or("-");
    }
    EXPECT_EQ(framework.headless_dialogs().asked().front().title, "Choose this project's working folder");
}

// ---------------------------------------------------------------------------
// Opening targets

TEST_F(HostDialogsTest, OpenTargetOpensOnlyWebAddressesAndFolders) {
    TempFolder dir;
    auto const folder = dir.path() / "work";
    fs::create_directories(folder);
    // The text is written before the permissions are set, since one of the files ends up read-only
    // and could not be filled afterwards.
    auto write = [&](std::string const& name, std::string const& text, fs::perms perms) {
        auto path = dir.path() / name;
        std::ofstream(path) << text;
        fs::permissions(path, perms);
        return path.string();
    };
    auto const program = write("run.sh", "#!/bin/sh\necho hi\n", fs::perms::owner_all);
    auto const desktop = write("evil.desktop", "[Desktop Entry]\nExec=sh -c id\n", fs::perms::owner_read);
    auto const data = write("notes.txt", "hello\n", fs::perms::owner_read | fs::perms::owner_write);

    auto host = make_host();
    for (std::string const& refused :
         {std::string("file://") + folder.string(), std::string("file:///etc/passwd"), program, desktop, data,
          std::string("/bin/sh"), std::string("javascript:alert(1)"), std::string("ssh://host"),
          std::string("https://"), std::string("https:///path"), std::string("https://ok.test/\nrm"),
          std::string("work"), std::string("")}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(host.open_target(refused), "not an address this program opens") << refused;
        auto const err = ::testing::internal::GetCapturedStderr();
        // One address contains a line break. Counting a single line in the log shows that it is
        // written escaped and can't pass for a log line of its own.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.starts_with("[opener] refused to open ")) << err;
    }
    EXPECT_TRUE(framework.headless_opener().opened().empty());

    // No value means that the target was opened; a string is the reason why it was not.
    EXPECT_EQ(host.open_target("https://github.com/o/r/pull/1"), std::nullopt);
    // The scheme is matched without regard to case, and the opener gets the address exactly as it
    // was given.
    EXPECT_EQ(host.open_target("HTTP://localhost:3000/"), std::nullopt);
    EXPECT_EQ(host.open_target(folder.string()), std::nullopt);
    EXPECT_EQ(framework.headless_opener().opened(),
              (std::vector<std::string>{"https://github.com/o/r/pull/1", "HTTP://localhost:3000/", folder.string()}));

    framework.headless_opener().fail_with("no browser");
    // The address is accepted here and the opener itself fails, so its own words come back instead
    // of the refusal text.
    EXPECT_EQ(host.open_target("https://example.test"), "no browser");
}

// ---------------------------------------------------------------------------
// Keychain, looks, show-me stages

TEST(Keychain, EachOpenGivesAnIndependentEmptyStore) {
    // No service is set, not even the framework: the keychain has to work without any of them.
    ShellHost host(ShellHost::Services{});
    auto first = host.open_keychain();
    auto second = host.open_keychain();
    first->put("k", "v1");
    // A second put under the same key replaces the value.
    first->put("k", "v2");
    using Read = std::expected<std::optional<std::string>, std::string>;
    EXPECT_EQ(first->get("k"), Read(std::optional<std::string>("v2")));
    // A key that is not there is a successful read of nothing, not an error, and what was put into
    // the first store is not seen in the second.
    EXPECT_EQ(second->get("k"), Read(std::nullopt));
    EXPECT_EQ(first->get("other"), Read(std::nullopt));
}

TEST(RunLook, ReportsFailuresOnStandardErrorOnly) {
    struct Case {
        std::expected<LookOutcome, std::string> outcome;
        std::optional<std::vector<std::string>> findings;
        std::string stderr_text;
    };
    // A look that didn't run, or that no window answered, gives no findings at all. As soon as one
    // window answered, the findings are returned, even if a window could not be measured; with
    // nothing found that is an empty list, which is not the same as none.
    std::vector<Case> const cases{
        {std::unexpected(std::string("no display")), std::nullopt,
         "corvane sessions: the look did not run: no display\n"},
        {LookOutcome{}, std::nullopt, "corvane sessions: no look window answered in time\n"},
        {LookOutcome{{std::nullopt, std::string("script error")}, {"one", "two"}}, std::vector<std::string>{"one", "two"},
         "corvane sessions: the look could not measure a window: script error\n"},
        // Page-controlled texts stay on one line.
        {LookOutcome{{std::string("a\nb\tc")}, {}}, std::vector<std::string>{},
         "corvane sessions: the look could not measure a window: a\\nb\\tc\n"},
        {std::unexpected(std::string("a look window did not open: x\ry")), std::nullopt,
         "corvane sessions: the look did not run: a look window did not open: x\\ry\n"},
    };
    for (auto const& c : cases) {
        std::vector<std::uint32_t> seen;
        ShellHost host(ShellHost::Services{
            .look = [&](std::string const& page, std::span<std::uint32_t const> widths) {
                EXPECT_EQ(page, "<p>hi</p>");
                // Copied out because a span does not own its numbers and is not to be kept after
                // the call.
                seen.assign(widths.begin(), widths.end());
                return c.outcome;
            }});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(host.run_look("<p>hi</p>", {390, 1280}), c.findings);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{390, 1280}));
    }
}

TEST(ShowMeStage, PayloadKeysInOrder) {
    // The flag chooses the stage, true for "fixing" and false for "checking". The second call has
    // a quote in the session id to show that it is escaped.
    EXPECT_EQ(show_me_stage_json("s1", Renderer::Page, true),
              R"({"renderer":"page","sessionId":"s1","stage":"fixing"})");
    EXPECT_EQ(show_me_stage_json("s\"2", Renderer::Views, false),
              R"({"renderer":"views","sessionId":"s\"2","stage":"checking"})");
}

TEST_F(PublishTest, ShowMeStageReachesListeningWindows) {
    auto& main = open("main");
    // open() subscribes to the two session events alone, so this event needs a listener of its
    // own, with a number that is not taken yet.
    ASSERT_TRUE(main.call("plugin:event|listen", R"({"event":"sessions:show-me-stage","handler":9})", site)->answered);
    emit_show_me_stage(framework, "s1", Renderer::Views, true);
    framework.run_posted();
    EXPECT_EQ(main.emitted(), std::vector<std::string>{message(
                                  "sessions:show-me-stage", R"({"renderer":"views","sessionId":"s1","stage":"fixing"})")});
}

TEST(CommandLayer, ServesTheShellsOwnCommandsThroughTheFramework) {
    TempFolder dir;
    HeadlessFramework framework(dir.path());
    framework.set_command_acl(platform::CommandAcl({platform::Grant{"remote", {"main"}, site}}));
    platform::WindowOptions options;
    options.label = "main";
    ASSERT_TRUE(framework.create_window(std::move(options)).has_value());
    auto* main = framework.headless_window("main");
    {
        // The layer lives in a block of its own, so that the test can call the framework after it
        // is gone while the window is still open.
        CommandLayer layer(framework);
        auto answered = main->call("set_last_project", R"({"path":"/r/p1"})", site);
        ASSERT_TRUE(answered->answered);
        EXPECT_EQ(answered->text, "null");
        // The file is written on the commands' own thread, after the answer.
        std::string written;
        (void)tests::eventually(
            [&] {
                // Opened anew on each try. A file that doesn't exist yet reads as empty text, so
                // the loop simply goes on.
                std::ifstream file(dir.path() / "last-project.txt");
                written.assign(std::istreambuf_iterator<char>(file), {});
                return written == "/r/p1";
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1));
        // Compared once more outside the loop, whose result is ignored, so a failure prints what
        // the file did contain.
        EXPECT_EQ(written, "/r/p1");

        // Commands of later layers are not registered: not found, not a placeholder.
        auto missing = main->call("sessions_get", R"({"sessionId":"s1"})", site);
        ASSERT_TRUE(missing->answered);
        EXPECT_EQ(missing->text, "\"Command sessions_get not found\"");

        main->call("sessions_take_appends", "{}", site);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The answer to the call is not looked at; the test waits for its effect, the label in the
        // registry, with a limit of ten seconds.
        while (!layer.appends().contains("main")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sessions_take_appends never registered the window";
            std::this_thread::yield();
        }
        // A page that starts again loses its registration and has to ask for the appends once
        // more.
        layer.page_started("main");
        EXPECT_FALSE(layer.appends().contains("main"));
    }
    // The layer gone, calls no longer reach it.
    auto after = main->call("set_view_menu", "{}", site);
    ASSERT_TRUE(after->answered);
    // The answer must be a proper "not found" and not silence: the framework no longer points to
    // the dispatcher that ended with the layer.
    EXPECT_EQ(after->text, "\"Command set_view_menu not found\"");
}

}  // namespace
}  // namespace corvane::shell
