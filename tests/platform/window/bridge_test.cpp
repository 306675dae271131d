/*
 * Drives the window bridge through a headless framework, with no real browser page. A page's call
 * carries a command name, argument text, origin and frame; it is refused, answered by a built-in
 * plugin command or passed to the application's handler, and the answer comes back through a
 * Reply. The fixture installs the access list and handler first, then opens one window that has
 * grants and one that has none. Further tests cover the parts alone: label patterns, grants, the
 * single-answer rule of Reply, JSON quoting and calls that wait for the main loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/headless/headless.hpp"
#include "platform/window/bridge.hpp"
#include "../../support/eventually.hpp"

namespace corvane::platform {
namespace {

using headless::HeadlessFramework;

// The origins that hold grants. A match covers the scheme and the port too, so http or port 8443
// on the same host is another origin.
constexpr char const* site = "https://corvane.app";
constexpr char const* local = "corvane-app://localhost";

// Both grants cover the same labels. A window named look-something matches neither pattern and so
// has no rights at all, which the refusal tests rely on.
CommandAcl shell_acl() {
    std::vector<std::string> windows{"main", "window-*"};
    return CommandAcl({Grant{"remote", windows, site}, Grant{"local", windows, local}});
}

// Records application commands; knows only "sessions_list".
struct RecordingHandler : CommandHandler {
    std::vector<CommandCall> calls;
    // Returning false leaves the reply untouched and makes the bridge answer "not found".
    // Returning true means the handler has taken over the call.
    bool invoke(CommandCall& call) override {
        if (call.name != "sessions_list")
            return false;
        call.reply.resolve("[]");
        // The record gets a fresh, empty Reply; the real one was answered just above and stays
        // with the call.
        calls.push_back(CommandCall{call.name, call.args, call.window_label, call.origin, {}});
        return true;
    }
};

// A star stands for any run of characters, an empty one included, and the pattern must cover the
// whole label. For "a*b*c" on "aXbYbc" the first star takes "X" and the second "Yb"; "a*b" fails
// on "abc" because the final "c" is left over.
TEST(LabelMatches, Patterns) {
    struct Case { char const* pattern; char const* label; bool matches; };
    for (auto c : {Case{"main", "main", true}, Case{"main", "main2", false}, Case{"window-*", "window-", true},
                   Case{"window-*", "window-abc", true}, Case{"window-*", "look-abc", false},
                   Case{"window-*", "xwindow-a", false}, Case{"*", "", true}, Case{"a*b*c", "aXbYbc", true},
                   Case{"a*b", "ab", true}, Case{"a*b", "abc", false}})
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " / " << c.label;
}

// Window, origin and command must all fit. Plugin commands are granted one by one, so even the
// local origin may start a drag but not close the window. The text "null" is what a browser sends
// for an opaque origin, and it matches no grant.
TEST(CommandAcl, GrantsByWindowOriginAndCommand) {
    auto acl = shell_acl();
    struct Case { char const* label; char const* origin; char const* command; bool allowed; };
    for (auto c : {
             Case{"main", site, "sessions_list", true},
             Case{"window-7", site, "sessions_list", true},
             Case{"main", local, "sessions_list", true},
             Case{"look-1234", site, "sessions_list", false},
             Case{"other", site, "sessions_list", false},
             Case{"main", "https://evil.example", "sessions_list", false},
             Case{"main", "http://corvane.app", "sessions_list", false},
             Case{"main", "https://corvane.app:8443", "sessions_list", false},
             Case{"main", "null", "sessions_list", false},
             Case{"main", site, "plugin:event|listen", true},
             Case{"main", site, "plugin:event|unlisten", true},
             Case{"main", site, "plugin:window|start_dragging", true},
             Case{"main", site, "plugin:opener|open_url", false},
             Case{"main", local, "plugin:window|close", false},
             Case{"look-1", site, "plugin:event|listen", false},
         })
        EXPECT_EQ(acl.allows(c.label, c.origin, c.command), c.allowed) << c.label << " " << c.origin << " " << c.command;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        framework.set_command_acl(shell_acl());
        framework.set_command_handler(&handler);
        WindowOptions options;
        options.label = "main";
        // The framework owns the windows; the fixture keeps plain pointers that hold as long as
        // the framework does. The cast relies on the headless framework making headless windows.
        main = static_cast<headless::HeadlessWindow*>(*framework.create_window(options));
        options.label = "look-abc";
        look = static_cast<headless::HeadlessWindow*>(*framework.create_window(options));
    }
    HeadlessFramework framework{"/nonexistent"};
    RecordingHandler handler;
    headless::HeadlessWindow* main = nullptr;
    headless::HeadlessWindow* look = nullptr;
};

TEST_F(BridgeTest, GrantedApplicationCommandReachesTheHandlerWithArgsAsWritten) {
    // The key appears twice on purpose. Parsing and writing the arguments again would usually drop
    // one of the two, so finding both in the record shows that the text is passed on unchanged.
    auto answer = main->call("sessions_list", R"({"projectId":"p","projectId":"q"})", site);
    ASSERT_TRUE(answer->answered);
    EXPECT_EQ(answer->outcome, Reply::Outcome::Resolved);
    EXPECT_EQ(answer->text, "[]");
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].args, R"({"projectId":"p","projectId":"q"})");
    EXPECT_EQ(handler.calls[0].window_label, "main");
    EXPECT_EQ(handler.calls[0].origin, site);
}

TEST_F(BridgeTest, RefusedCallsRunNothing) {
    // The expected answer is JSON text, which is why the message carries its own quotes.
    auto refused = [&](headless::HeadlessWindow* w, char const* name, char const* origin, CallFrame frame) {
        auto answer = w->call(name, "{}", origin, frame);
        EXPECT_TRUE(answer->answered);
        EXPECT_EQ(answer->outcome, Reply::Outcome::Rejected);
        EXPECT_EQ(answer->text, "\"Command " + std::string(name) + " not allowed by ACL\"");
    };
    refused(look, "sessions_list", site, CallFrame::Top);
    refused(main, "sessions_list", "https://evil.example", CallFrame::Top);
    // Label and origin are both granted here; the sub-frame alone causes the refusal.
    refused(main, "sessions_list", site, CallFrame::Sub);
    refused(main, "plugin:event|listen", site, CallFrame::Sub);
    refused(main, "plugin:opener|open_url", site, CallFrame::Top);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_FALSE(main->listeners().listens("x"));
}

// The answer is "not found" rather than "not allowed": the access list lets unknown application
// names through and the handler turns them down. Matching is exact, with no folding of case,
// trimming or prefix match.
TEST_F(BridgeTest, UnknownNamesAreNotFoundExactlyAsSent) {
    for (std::string name : {"Sessions_list", "sessions_list ", "sessions_lis", "nope"}) {
        auto answer = main->call(name, "{}", site);
        EXPECT_EQ(answer->outcome, Reply::Outcome::Rejected);
        EXPECT_EQ(answer->text, json_quote("Command " + name + " not found"));
    }
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(BridgeTest, NamesHoldingNulOrNotUtf8AreNotFoundAndShownEscaped) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL. If a name were cut at its NUL anywhere on the way,
    // it would become "sessions_list" and the handler would run.
    struct Case { std::string name; char const* shown; };
    for (auto const& c : {
             Case{"sessions_list\0x"s, "sessions_list\\u0000x"},
             Case{"sessions_list\0"s, "sessions_list\\u0000"},
             // A lone surrogate as a engine may carry it (its three-byte form), and a stray byte.
             Case{"sessions_list\xED\xA0\x80"s, "sessions_list\\xed\\xa0\\x80"},
             Case{"sessions_list\xFF"s, "sessions_list\\xff"},
         }) {
        auto answer = main->call(c.name, "{}", site);
        EXPECT_EQ(answer->outcome, Reply::Outcome::Rejected);
        // The escapes in the shown name are plain text by now, so json_quote doubles their
        // backslashes and the page reads them literally.
        EXPECT_EQ(answer->text, json_quote("Command "s + c.shown + " not found")) << c.shown;
    }
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(BridgeTest, OversizedArgumentsAndEventNamesAreRefused) {
    // 9 << 20 is 9437184 characters, above the limit of 8388608 bytes. The command is known and
    // granted, so size is the sole ground for refusal.
    std::string const big = "{\"a\":\"" + std::string(9u << 20, 'x') + "\"}";
    auto answer = main->call("sessions_list", big, site);
    EXPECT_EQ(answer->outcome, Reply::Outcome::Rejected);
    EXPECT_EQ(answer->text,
              json_quote("invalid args `args` for command `sessions_list`: the arguments are longer than 8388608 bytes"));
    EXPECT_TRUE(handler.calls.empty());

    auto listen = [&](std::size_t length) {
        return main->call("plugin:event|listen", R"({"event":")" + std::string(length, 'e') + R"(","handler":1})", site);
    };
    auto refused = listen(300);
    EXPECT_EQ(refused->text, json_quote("invalid args `event` for command `plugin:event|listen`: the event name is "
                                        "longer than 256 bytes"));
    EXPECT_FALSE(main->listeners().listens(std::string(300, 'e')));
    // The limit is inclusive: 256 bytes register, and the answer repeats the handler number 1 from
    // the arguments.
    EXPECT_EQ(listen(256)->text, "1");
    EXPECT_TRUE(main->listeners().listens(std::string(256, 'e')));
}

// A name past 256 bytes is refused before anything else looks at it, and the refusal shows only
// its first 64 bytes (cut where a character begins), however long the name.
TEST_F(BridgeTest, OverlongCommandNamesAreRefusedWithAShortMessage) {
    using namespace std::string_literals;
    std::string const euro = "\xE2\x82\xAC";
    struct Case {
        std::string name;
        std::string shown;
    };
    // "sessions_list" has 13 bytes, so 51 more fill the 64 shown. In the third name the euro sign
    // takes bytes 64 to 66; a cut at 64 would split it, so it is dropped whole and 63 bytes
    // remain.
    for (auto const& c : {
             Case{std::string(300, 'a'), std::string(64, 'a')},
             Case{"sessions_list" + std::string(50u << 20, 'x'), "sessions_list" + std::string(51, 'x')},
             Case{std::string(63, 'b') + euro + std::string(300, 'b'), std::string(63, 'b')},
             Case{std::string(300, '\n'), std::string()},
         }) {
        auto answer = main->call(c.name, "{}", site);
        EXPECT_EQ(answer->outcome, Reply::Outcome::Rejected);
        // An empty expected text marks the row of line feeds, where escapes make the message
        // longer than the name; there the test checks just that the answer stays short.
        if (c.shown.empty()) {
            EXPECT_LT(answer->text.size(), 1000u);  // each control byte shown as an escape
        } else {
            EXPECT_EQ(answer->text,
                      json_quote("Command " + c.shown + "\xE2\x80\xA6 not found: its name is longer than 256 bytes"));
        }
    }
    // At the limit a name is looked up as usual.
    EXPECT_EQ(main->call(std::string(256, 'a'), "{}", site)->text, json_quote("Command " + std::string(256, 'a') + " not found"));
    EXPECT_TRUE(handler.calls.empty());
}

TEST_F(BridgeTest, WithoutHandlerEveryApplicationCommandIsNotFound) {
    // A null handler is allowed. The call still passes the access list, so the answer is "not
    // found" and not a refusal.
    framework.set_command_handler(nullptr);
    auto answer = main->call("sessions_list", "{}", local);
    EXPECT_EQ(answer->text, "\"Command sessions_list not found\"");
}

TEST_F(BridgeTest, ListenRegistersAndEventsReachOnlyListeningPages) {
    // The handler number doubles as the id of the registration: 7 is the answer, and unlisten
    // names the same 7 as its eventId.
    auto answer = main->call("plugin:event|listen", R"({"event":"sessions:event","handler":7})", site);
    EXPECT_EQ(answer->outcome, Reply::Outcome::Resolved);
    EXPECT_EQ(answer->text, "7");
    framework.emit_all("sessions:event", R"({"type":"x"})");
    framework.emit_all("updates:state", "null");
    // One message, because the page did not listen to "updates:state". The other window listens to
    // nothing and gets neither.
    ASSERT_EQ(main->emitted().size(), 1u);
    EXPECT_EQ(main->emitted()[0], R"({"event":"sessions:event","payload":{"type":"x"}})");
    EXPECT_TRUE(look->emitted().empty());

    auto removed = main->call("plugin:event|unlisten", R"({"event":"sessions:event","eventId":7})", site);
    EXPECT_EQ(removed->text, "null");
    framework.emit_all("sessions:event", "1");
    // The list of sent messages is not cleared, so a count still at 1 means the last event was not
    // delivered.
    EXPECT_EQ(main->emitted().size(), 1u);
}

TEST_F(BridgeTest, ANewDocumentForgetsWhatTheOldOneListenedTo) {
    (void)main->call("plugin:event|listen", R"({"event":"e","handler":1})", site);
    // Loading replaces the document, and the handlers the old page registered went with it; an
    // entry kept here would send events to a page that did not ask for them.
    main->load("https://corvane.app/console");
    EXPECT_FALSE(main->listeners().listens("e"));
}

TEST_F(BridgeTest, ListenWithBadArgumentsIsRejectedWithTheArgumentText) {
    struct Case { char const* args; char const* text; };
    // The event is checked before the handler, so arguments that lack both, such as null, are
    // reported as missing the event.
    for (auto c : {
             Case{R"({"handler":1})",
                  "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
             Case{R"({"event":1,"handler":1})",
                  "invalid args `event` for command `plugin:event|listen`: invalid type: number, expected a string"},
             Case{R"({"event":"e"})",
                  "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required key handler"},
             // A value that is not an object has no members; a text that is not JSON is no value.
             Case{R"(["e",1])",
                  "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
             Case{"null",
                  "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
             Case{"not json", "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
                              "expected a value for key event but the IPC call used a bytes payload"},
         }) {
        auto answer = main->call("plugin:event|listen", c.args, site);
        EXPECT_EQ(answer->outcome, Reply::Outcome::Rejected);
        EXPECT_EQ(answer->text, json_quote(c.text));
    }
    // The row with an event but no handler must not leave a half-made registration behind.
    EXPECT_FALSE(main->listeners().listens("e"));
}

TEST_F(BridgeTest, StartDraggingMovesTheWindow) {
    auto answer = main->call("plugin:window|start_dragging", "{}", local);
    EXPECT_EQ(answer->text, "null");
    // The headless window counts the request, which stands in for an actual move.
    EXPECT_EQ(main->drag_requests(), 1);
}

TEST(Reply, AnsweredExactlyOnce) {
    std::vector<std::string> answers;
    {
        // The inner block ends before the check, so the destructor has run by then. A reply that
        // was already answered adds nothing when it is dropped, and later answers are ignored.
        Reply reply("c", [&](Reply::Outcome, std::string text) { answers.push_back(text); });
        reply.resolve("1");
        reply.resolve("2");
        reply.reject("3");
    }
    EXPECT_EQ(answers, std::vector<std::string>{"1"});
}

TEST(Reply, DroppedUnansweredRejectsAndMovesCarryTheDuty) {
    std::vector<std::pair<Reply::Outcome, std::string>> answers;
    {
        // The duty to answer moves from first to second to third. All three are destroyed at the
        // end of the block, yet just one answer arrives, from the last holder; a moved-from or
        // default Reply owes none.
        Reply first("sessions_get", [&](Reply::Outcome o, std::string text) { answers.emplace_back(o, text); });
        Reply second(std::move(first));
        EXPECT_FALSE(first.pending());
        EXPECT_TRUE(second.pending());
        Reply third;
        third = std::move(second);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, Reply::Outcome::Rejected);
    EXPECT_EQ(answers[0].second, "\"Command sessions_get was dropped unanswered\"");
}

TEST(JsonQuote, NativeTextStaysData) {
    // Quotes, backslashes and control characters are escaped, while "</script>" passes through as
    // it is.
    EXPECT_EQ(json_quote("a\"b\\c\n</script>\x01"), "\"a\\\"b\\\\c\\n</script>\\u0001\"");
    // The event name is quoted by the function, but the payload is inserted as written, so a
    // caller has to pass text that is already JSON.
    EXPECT_EQ(event_message("e", "\"');alert(1);//\""), R"({"event":"e","payload":"');alert(1);//"})");
}

TEST(WindowFramework, ASecondWindowWithALabelInUseIsRefused) {
    HeadlessFramework framework{"/nonexistent"};
    WindowOptions options;
    options.label = "main";
    ASSERT_TRUE(framework.create_window(options).has_value());
    auto second = framework.create_window(options);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "a window labelled main already exists");
    // The refused attempt leaves no second entry in the window list.
    EXPECT_EQ(framework.windows().size(), 1u);
}

// Waits, with a deadline, until `ready` holds.
template <class Ready>
::testing::AssertionResult eventually(Ready ready, char const* what) {
    // The deadline turns a condition that does not come true into a failed assertion instead of a
    // hung test.
    if (tests::eventually(ready, std::chrono::seconds(10), std::chrono::milliseconds(0)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "timed out waiting until " << what;
}

TEST(WindowFramework, MainLoopCallsAnswerWhileTheLoopRunsAndNoneOnceItEnded) {
    // Held by pointer so that the test can destroy the framework while a worker still waits on it.
    auto framework = std::make_unique<HeadlessFramework>("/nonexistent");
    // On the main thread: at once.
    EXPECT_EQ(framework->on_main_and_wait<int>([] { return 1; }), 1);

    // From a worker: the job runs on the main thread when the loop gets to it.
    std::thread::id ran_on;
    auto answered = std::async(std::launch::async, [&] {
        return framework->on_main_and_wait<int>([&] {
            ran_on = std::this_thread::get_id();
            return 2;
        });
    });
    // Without this wait run_posted could find an empty queue, and the job posted afterwards would
    // have nobody to run it.
    ASSERT_TRUE(eventually([&] { return framework->posted_count() == 1; }, "the worker posted its job"));
    framework->run_posted();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get(), 2);
    // ran_on is written on the main thread and read after the answer has arrived. The job thus ran
    // on the thread that called run_posted, not on the worker.
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    // A worker still waiting when the framework goes: none, and its job never runs.
    bool ran = false;
    auto abandoned = std::async(std::launch::async, [&] {
        return framework->on_main_and_wait<int>([&] {
            ran = true;
            return 3;
        });
    });
    // The count is 1 again because run_posted emptied the queue. The job has to be queued before
    // the reset, or the test would not cover a worker that is already waiting.
    ASSERT_TRUE(eventually([&] { return framework->posted_count() == 1; }, "the second worker posted its job"));
    // Destroying the framework has to wake the worker with no value and drop the job unrun; the
    // job writes to a local of this test.
    framework.reset();
    ASSERT_EQ(abandoned.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a worker waiting for a framework that is gone still waits";
    EXPECT_EQ(abandoned.get(), std::nullopt);
    EXPECT_FALSE(ran);
}

TEST(WindowFramework, AfterTheLoopEndedMainLoopCallsAnswerNoneAtOnce) {
    HeadlessFramework framework{"/nonexistent"};
    // The run returns at once with exit code 0 and leaves the framework in its ended state, which
    // is what the rest of the test needs.
    ASSERT_EQ(framework.run({}).value_or(-1), 0);
    bool ran = false;
    auto job = [&] {
        ran = true;
        return 1;
    };
    // Even the main thread gets no value now, although before the loop ended the same call would
    // have run the job directly.
    EXPECT_EQ(framework.on_main_and_wait<int>(job), std::nullopt);
    auto late = std::async(std::launch::async, [&] { return framework.on_main_and_wait<int>(job); });
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a worker waits for an ended loop";
    EXPECT_EQ(late.get(), std::nullopt);
    // Had either call left its job in the queue, it would run here and set the flag.
    framework.run_posted();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace corvane::platform
