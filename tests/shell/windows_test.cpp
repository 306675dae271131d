/*
 * Exercises the rules that decide what a window shows, what is handed to the outside opener, and
 * which address a window starts on. Navigation verdicts feed the navigation decision, the handling
 * of new windows and the choice after a failed load, and these are checked as tables or short
 * lists against one site address. Saved window records and the last-project file together give the
 * start address. Headless windows and a headless opener record what was asked of them, and the
 * tests that write files work in a temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/headless/headless.hpp"
#include "shell/start.hpp"
#include "shell/windows.hpp"
#include "../support/temp_folder.hpp"
#include "util/clock.hpp"

namespace corvane::shell {
namespace {

using platform::FrameScope;
using platform::NavigationDecision;

// Built during static initialisation, before a test could report a failure, so the literal has to
// parse.
Url const site = *Url::parse("https://corvane.app");

TEST(NavigationVerdict, TopFrameRules) {
    struct Case { char const* address; NavigationVerdict verdict; };
    using enum NavigationVerdict;
    // A path matches whole or by a prefix that ends in a slash: /app and /app/x stay, /apps does
    // not. Under /api/ and /r/ something has to follow, so /api and /r/ open outside. The sign-in
    // page opens outside although it lies under /console, while its return page stays. Port 443 is
    // the https default and counts as the same origin; 444 does not.
    for (auto c : {
             Case{"https://corvane.app/console", Stay},
             Case{"https://corvane.app/console/", Stay},
             Case{"https://corvane.app/console/desktop-sign-in", OpenOutside},
             Case{"https://corvane.app/console/desktop-sign-in/", OpenOutside},
             Case{"https://corvane.app/console/desktop-sign-in/return?ticket=t", Stay},
             Case{"https://corvane.app/app", Stay},
             Case{"https://corvane.app/app/x", Stay},
             Case{"https://corvane.app/apps", OpenOutside},
             Case{"https://corvane.app/api/v1", Stay},
             Case{"https://corvane.app/api", OpenOutside},
             Case{"https://corvane.app/r/p1", Stay},
             Case{"https://corvane.app/r/", OpenOutside},
             Case{"https://corvane.app/", OpenOutside},
             Case{"https://corvane.app:443/console", Stay},
             Case{"https://corvane.app:444/console", OpenOutside},
             Case{"http://corvane.app/console", OpenOutside},
             Case{"https://other.example/console", OpenOutside},
             Case{"corvane-app://localhost/offline.html", Stay},
             Case{"corvane-page://localhost/p/1", Refuse},
             Case{"mailto:a@b.c", OpenOutside},
         }) {
        EXPECT_EQ(navigation_verdict(*Url::parse(c.address), site), c.verdict) << c.address;
    }
}

TEST(DecideNavigation, FramesLoadAndOnlyThePersonsNavigationsOpenOutside) {
    // The opened flag is checked apart from the decision because Cancel occurs both with and
    // without an outside opening.
    struct Case { char const* address; FrameScope scope; NavigationStarter starter; NavigationDecision decision; bool opened; };
    using enum NavigationDecision;
    using enum NavigationStarter;
    // Unknown stands for the time before a request, when it is not yet settled which frame the
    // navigation is for. Defer leaves the decision to a second call with Top or Sub.
    auto const unknown = FrameScope::Unknown;
    for (auto c : {
             // Addresses that stay proceed before any request, whichever frame they are for.
             Case{"https://corvane.app/console", unknown, Elsewhere, Proceed, false},
             Case{"corvane-app://localhost/offline.html", unknown, Elsewhere, Proceed, false},
             // The person's navigations open outside before any request; nothing loads inside.
             Case{"https://other.example/page", unknown, Page, Cancel, true},
             Case{"https://other.example/page", unknown, Unnamed, Cancel, true},
             Case{"https://corvane.app/", unknown, Page, Cancel, true},
             Case{"mailto:a@b.c", unknown, Page, Cancel, true},
             Case{"tel:+123", unknown, Unnamed, Cancel, true},
             // A script's, or another origin's: a frame may still load it, the top frame never.
             Case{"https://other.example/page", unknown, Elsewhere, Defer, false},
             Case{"https://corvane.app/", unknown, Elsewhere, Defer, false},
             Case{"mailto:a@b.c", unknown, Elsewhere, Cancel, false},
             Case{"corvane-page://localhost/p/1", unknown, Page, Defer, false},
             // Never handed over, whoever asks.
             Case{"file:///etc/passwd", unknown, Page, Cancel, false},
             Case{"vscode://open?x", unknown, Page, Cancel, false},
             Case{"javascript:alert(1)", unknown, Page, Cancel, false},
             // The response tells the top frame: what did not stay is cancelled, and opens only
             // for the person.
             Case{"https://other.example/page", FrameScope::Top, Elsewhere, Cancel, false},
             Case{"https://other.example/page", FrameScope::Top, Page, Cancel, true},
             Case{"https://other.example/page", FrameScope::Sub, Elsewhere, Proceed, false},
             Case{"https://corvane.app/console", FrameScope::Top, Elsewhere, Proceed, false},
             Case{"https://corvane.app/console/desktop-sign-in", FrameScope::Top, Page, Cancel, true},
             Case{"corvane-page://localhost/p/1", FrameScope::Top, Page, Cancel, false},
             Case{"corvane-page://localhost/p/1", FrameScope::Sub, Elsewhere, Proceed, false},
             Case{"corvane-app://localhost/offline.html", FrameScope::Top, Elsewhere, Proceed, false},
             Case{"file:///etc/passwd", FrameScope::Sub, Elsewhere, Cancel, false},
             // Documents a page makes itself load in frames, never as the window's page.
             Case{"about:srcdoc", unknown, Elsewhere, Defer, false},
             Case{"about:blank", unknown, Elsewhere, Cancel, false},
             Case{"data:text/html,x", FrameScope::Sub, Elsewhere, Proceed, false},
             Case{"blob:https://corvane.app/0f3a", FrameScope::Top, Page, Cancel, false},
             Case{"data:text/html,x", FrameScope::Top, Elsewhere, Cancel, false},
             Case{"not an address", FrameScope::Top, Page, Cancel, false},
         }) {
        platform::headless::HeadlessOpener opener;
        // Made anew for each row, because openings by an Unnamed starter are limited in time. With
        // a shared object the tel row could be held back by the https row before it, although both
        // expect an opening.
        OutsideOpenings outside(opener);
        EXPECT_EQ(decide_navigation(outside, c.address, c.scope, c.starter, site), c.decision) << c.address;
        EXPECT_EQ(opener.opened().size(), c.opened ? 1u : 0u) << c.address;
    }
}

TEST(NavigationStarter, OnlyThePersonStartsAndAReferrerNamesThePage) {
    struct Case { bool gesture; char const* referrer; NavigationStarter starter; };
    using enum NavigationStarter;
    std::string const page = "https://corvane.app/r/p1";
    for (auto c : {
             Case{true, "https://corvane.app/r/p1", Page},
             Case{true, "https://corvane.app/", Page},
             Case{true, "", Unnamed},
             Case{true, "https://frame.example/embed", Elsewhere},
             Case{true, "https://corvane.app:444/", Elsewhere},
             Case{true, "not an address", Elsewhere},
             Case{false, "https://corvane.app/r/p1", Elsewhere},
             Case{false, "", Elsewhere},
         })
        EXPECT_EQ(navigation_starter({c.gesture, c.referrer}, page), c.starter) << c.gesture << " " << c.referrer;
}

TEST(OutsideOpenings, UnnamedStartersOpenOncePerIntervalThePageAlways) {
    platform::headless::HeadlessOpener opener;
    // A manual clock lets the test pass the interval without sleeping.
    ManualClock clock;
    OutsideOpenings outside(opener, clock);
    auto const a = *Url::parse("https://other.example/a");
    EXPECT_TRUE(outside.open(a, NavigationStarter::Unnamed));
    // Both repeats fall inside the interval that the first opening began, since the clock has not
    // moved.
    EXPECT_FALSE(outside.open(a, NavigationStarter::Unnamed));
    EXPECT_FALSE(outside.open(a, NavigationStarter::Unnamed));
    // The page's own openings are not held to the interval, so this one goes through while Unnamed
    // ones are still refused.
    EXPECT_TRUE(outside.open(a, NavigationStarter::Page));
    EXPECT_FALSE(outside.open(a, NavigationStarter::Elsewhere));
    // Moves the clock by exactly the interval, which shows that its end is inclusive: at that very
    // moment an Unnamed starter may open again.
    clock.advance(OutsideOpenings::unnamed_open_interval);
    EXPECT_TRUE(outside.open(a, NavigationStarter::Unnamed));
    // The first Unnamed opening, the one for the page and the Unnamed one after the interval make
    // three; a refused opening must not reach the opener.
    EXPECT_EQ(opener.opened().size(), 3u);
}

TEST(LoadFailure, OnlyAddressesThatStayShowTheEnginesErrorPage) {
    using enum platform::LoadFailure;
    EXPECT_EQ(decide_load_failure("https://corvane.app/r/p1", site), ShowError);
    EXPECT_EQ(decide_load_failure("corvane-app://localhost/offline.html", site), ShowError);
    EXPECT_EQ(decide_load_failure("https://unreachable.example/", site), KeepPage);
    EXPECT_EQ(decide_load_failure("https://corvane.app/", site), KeepPage);
    EXPECT_EQ(decide_load_failure("not an address", site), KeepPage);
}

TEST(NewWindow, StaysInTheWindowOpensOutsideForThePersonOrNothing) {
    platform::headless::HeadlessFramework framework("/nonexistent");
    platform::WindowOptions options;
    options.label = "main";
    // The cast holds because the headless framework makes headless windows; it is needed to read
    // the recorded navigations afterwards.
    auto* window = static_cast<platform::headless::HeadlessWindow*>(*framework.create_window(options));
    OutsideOpenings outside(framework.opener());
    using enum NavigationStarter;
    // An address that stays is loaded in the asking window even when the starter is Elsewhere. An
    // outside address needs the person, so the Page call opens it and the Elsewhere call does
    // nothing. The page-scheme and file addresses do nothing even for the person.
    handle_new_window(framework, outside, *window, "https://corvane.app/r/p2", Elsewhere, site);
    handle_new_window(framework, outside, *window, "https://other.example/x", Page, site);
    handle_new_window(framework, outside, *window, "https://other.example/frame", Elsewhere, site);
    handle_new_window(framework, outside, *window, "corvane-page://localhost/p", Page, site);
    handle_new_window(framework, outside, *window, "file:///etc/passwd", Page, site);
    // Whole lists are compared, here and for the opener, so an extra navigation or opening fails
    // the test as much as a missing one.
    EXPECT_EQ(window->navigations(), std::vector<std::string>{"https://corvane.app/r/p2"});
    EXPECT_EQ(framework.headless_opener().opened(), std::vector<std::string>{"https://other.example/x"});
}

TEST(WindowLabelFromState, LastStateBeforeItsFirstDot) {
    struct Case { char const* link; std::optional<std::string> label; };
    // With several state values the last one counts, even if it has no label: main.a followed by
    // nodot gives nothing and does not fall back to main. The label ends at the first dot, so
    // window-2.x.y gives window-2, and an empty label as in .main counts as none.
    for (auto const& c : {
             Case{"corvane://auth?ticket=t&state=main.abc", "main"},
             Case{"corvane://auth?ticket=t&state=window-2.x.y", "window-2"},
             Case{"corvane://auth?state=main.a&state=other.b", "other"},
             Case{"corvane://auth?state=main.a&state=nodot", std::nullopt},
             Case{"corvane://auth?state=.main", std::nullopt},
             Case{"corvane://auth?state=main", std::nullopt},
             Case{"corvane://auth?ticket=t", std::nullopt},
         })
        EXPECT_EQ(window_label_from_state(*Url::parse(c.link)), c.label) << c.link;
}

TEST(IsLocalPage, TheSchemesOwnHostOnly) {
    // Scheme and host must both match. The http address is refused although the scheme's name
    // appears in its host.
    EXPECT_TRUE(is_local_page(*Url::parse("corvane-app://localhost/offline.html"), "corvane-app"));
    EXPECT_FALSE(is_local_page(*Url::parse("corvane-app://other/offline.html"), "corvane-app"));
    EXPECT_FALSE(is_local_page(*Url::parse("http://corvane-app.localhost/offline.html"), "corvane-app"));
    EXPECT_FALSE(is_local_page(*Url::parse("corvane-page://localhost/x"), "corvane-app"));
}

TEST(LabelOrder, MainFirstThenBytes) {
    // Plain byte order would put look-1 ahead of main, so this list shows that main is lifted to
    // the front before the rest are compared.
    std::vector<std::string> labels{"window-b", "look-1", "main", "window-a"};
    std::sort(labels.begin(), labels.end(), label_order);
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "look-1", "window-a", "window-b"}));
}

TEST(RestoreWindowRecords, FirstMainRecordOrANewOne) {
    struct Case { std::optional<std::string> text; WindowRecord opened; };
    // Whatever the saved text holds, one record labelled main comes out. In the first row the look
    // window is passed over and the first of two main records is taken with its store and project.
    // Null and unknown fields are accepted, but a store of the wrong type or given twice spoils
    // the list, so a bare main is opened even though the label itself could be read.
    for (auto const& c : {
             Case{R"([{"label":"look-1","store":"00000000000000000000000000000000"},
                     {"label":"main","store":"0123456789abcdef0123456789abcdef","lastProject":"/r/p"},
                     {"label":"main","store":"ffffffffffffffffffffffffffffffff"},{"label":"x"}])",
                  {"main", "0123456789abcdef0123456789abcdef", "/r/p"}},
             Case{R"([{"label":"main","unknown":1,"store":null}])", {"main", std::nullopt, std::nullopt}},
             Case{"not json", {"main", std::nullopt, std::nullopt}},
             Case{R"({"label":"main"})", {"main", std::nullopt, std::nullopt}},
             Case{R"([{"store":"0123456789abcdef0123456789abcdef"}])", {"main", std::nullopt, std::nullopt}},
             Case{R"([{"label":"main","store":5}])", {"main", std::nullopt, std::nullopt}},
             Case{R"([{"label":"main","store":"0123456789abcdef0123456789abcdef",
                      "store":"0123456789abcdef0123456789abcdef"}])", {"main", std::nullopt, std::nullopt}},
             Case{"", {"main", std::nullopt, std::nullopt}},
             Case{std::nullopt, {"main", std::nullopt, std::nullopt}},
         })
        EXPECT_EQ(windows_to_open(restore_window_records(c.text)), c.opened) << c.text.value_or("<none>");
}

// The store is read as any string here, so "s" is accepted; whether it has the form of a store id
// is a separate question, answered by valid_store.
TEST(RestoreWindowRecords, ReadsEachRecordByTheTable) {
    using Records = std::vector<WindowRecord>;
    struct Case {
        std::string text;
        Records records;  // empty: the list does not read
    };
    // A record may also be an array in the order label, store, lastProject, and trailing elements
    // may be left off: one holding just "main" reads, an empty one does not. In an object the
    // fields may come in any order and unknown ones are skipped, nested values included. The label
    // must be there exactly once. One bad element discards the good ones before it, as the row
    // ending in "x" shows.
    std::vector<Case> const cases{
        {R"([{"label":"main"}])", {{"main", std::nullopt, std::nullopt}}},
        {R"([{"label":"window-2","lastProject":null}])", {{"window-2", std::nullopt, std::nullopt}}},
        {R"([{"lastProject":"/p","label":"main","store":"s"}])", {{"main", "s", "/p"}}},
        {R"([{"label":"main","later":{"a":[1]}}])", {{"main", std::nullopt, std::nullopt}}},
        {R"([["main"]])", {{"main", std::nullopt, std::nullopt}}},
        {R"([["main",null,"/p"]])", {{"main", std::nullopt, "/p"}}},
        {R"( [ {"label":"main"} , {"label":"window-1","store":"s"} ] )",
         {{"main", std::nullopt, std::nullopt}, {"window-1", "s", std::nullopt}}},
        {R"([{"store":"s"}])", {}},
        {R"([{"label":"main","label":"main"}])", {}},
        {R"([[]])", {}},
        {R"([{"label":1}])", {}},
        {R"([{"label":"main"},"x"])", {}},
    };
    for (auto const& c : cases) EXPECT_EQ(restore_window_records(c.text), c.records) << c.text;

    // The errors a record gives, as the reader names them.
    auto error = [](std::string_view text) { return json::from_text<WindowRecord>(text).error().message; };
    // The messages are read from json::from_text directly, because restore_window_records gives
    // just an empty list on failure. Only a part of each message is fixed.
    EXPECT_NE(error(R"({"store":"s"})").find("missing field `label`"), std::string::npos);
    EXPECT_NE(error(R"({"label":"a","label":"b"})").find("duplicate field `label`"), std::string::npos);
    EXPECT_NE(error("[]").find("struct WindowRecord with 3 elements"), std::string::npos);
    EXPECT_NE(error("5").find("struct WindowRecord"), std::string::npos);
}

TEST(ValidStore, ExactlyThirtyTwoHexDigits) {
    // Each pair of digits makes one byte in reading order, in either case: the leading 01 gives
    // 0x01 at index 0 and the closing EF gives 0xef at index 15. The refusals below are 31 digits,
    // 32 characters with a g among them, and no store.
    auto id = valid_store(std::string("0123456789abcdef0123456789ABCDEF"));
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0], 0x01);
    EXPECT_EQ((*id)[15], 0xef);
    EXPECT_FALSE(valid_store(std::string("0123456789abcdef0123456789abcde")));
    EXPECT_FALSE(valid_store(std::string("0123456789abcdef0123456789abcdeg")));
    EXPECT_FALSE(valid_store(std::nullopt));
}

class WindowsWithFiles : public ::testing::Test {
protected:
    tests::TempFolder m_folder{"corvane-windows"};
    // Initialised from m_folder, so it has to stay declared after it; members are set up in the
    // order of declaration.
    std::filesystem::path dir = m_folder.path();
};

TEST_F(WindowsWithFiles, LastProjectIsWrittenAndRemovedForTheMainWindowOnly) {
    platform::headless::HeadlessFramework framework(dir / "data");
    // The test does not make the data folder itself, so it has to come into being before or during
    // this write.
    update_window_records(framework, "main", std::string("/r/p1?x=1"));
    EXPECT_EQ(read_utf8_file(dir / "data" / "last-project.txt"), "/r/p1?x=1");
    // A project change in another window leaves the file as it was; the check below still finds
    // the main window's address.
    update_window_records(framework, "window-2", std::string("/r/p2"));
    EXPECT_EQ(read_utf8_file(dir / "data" / "last-project.txt"), "/r/p1?x=1");
    // No project means no file: the old one is removed, not left behind empty.
    update_window_records(framework, "main", std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "last-project.txt"));
}

TEST_F(WindowsWithFiles, ALastProjectThatCannotBeWrittenIsOneLine) {
    platform::headless::HeadlessFramework framework(dir / "data");
    // Puts a folder with something in it where the file belongs. It cannot be opened for writing,
    // replaced by a rename or removed like an empty folder, so the write fails even for a user
    // whom file permissions would not stop.
    std::filesystem::create_directories(dir / "data" / "last-project.txt" / "in-the-way");
    // Capturing starts after the framework is built and stops right after the call, so the text
    // holds just what the call printed.
    testing::internal::CaptureStderr();
    update_window_records(framework, "main", std::string("/r/p1"));
    std::string const line = testing::internal::GetCapturedStderr();
    std::string const start = "[window] could not write " + (dir / "data" / "last-project.txt").string() + ": ";
    EXPECT_TRUE(line.starts_with(start)) << line;
    // The system's error text after the colon varies, so the test fixes the beginning and the
    // single line break.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

TEST_F(WindowsWithFiles, StartUrlReadsTheWindowsLastProject) {
    platform::headless::HeadlessFramework framework(dir);
    WindowRecords records;
    // The main record has a project of its own to show that it is not used: main takes its project
    // from last-project.txt, the other windows from their records.
    records.set({{"main", std::nullopt, "/r/ignored"}, {"window-2", std::nullopt, "/r/two"}});
    EXPECT_EQ(start_url(framework, records, "https://corvane.app", "main")->href(), "https://corvane.app/console");
    std::filesystem::create_directories(dir);
    // The blank and the line break around the address must be trimmed. The temporary stream is
    // closed at the end of the statement, so the text is on disk before start_url reads it.
    std::ofstream(dir / "last-project.txt") << " /r/one\n";
    EXPECT_EQ(start_url(framework, records, "https://corvane.app", "main")->href(), "https://corvane.app/r/one");
    EXPECT_EQ(start_url(framework, records, "https://corvane.app", "window-2")->href(), "https://corvane.app/r/two");
    EXPECT_EQ(start_url(framework, records, "https://corvane.app", "window-3")->href(),
              "https://corvane.app/console");
    // The byte 0xff cannot occur in UTF-8, so the file does not read as text and main falls back
    // to the console, as it does with no file.
    std::ofstream(dir / "last-project.txt") << "/r/\xff";
    EXPECT_EQ(start_url(framework, records, "https://corvane.app", "main")->href(), "https://corvane.app/console");
}

TEST(MainWindow, FocusedOrdinaryWindowElseMainElseAny) {
    platform::headless::HeadlessFramework framework("/nonexistent");
    EXPECT_EQ(main_window(framework), nullptr);
    auto make = [&](char const* label) {
        platform::WindowOptions options;
        options.label = label;
        return static_cast<platform::headless::HeadlessWindow*>(*framework.create_window(options));
    };
    auto* look = make("look-1");
    // A look window is not an ordinary window, so on its own it gives no main window at all.
    EXPECT_EQ(main_window(framework), nullptr);
    auto* other = make("window-2");
    // With no window labelled main and none focused, any ordinary window will do.
    EXPECT_EQ(main_window(framework), other);
    auto* main = make("main");
    EXPECT_EQ(main_window(framework), main);
    // Focus on the look window changes nothing; the choice stays with main.
    look->set_state(true, false);
    EXPECT_EQ(main_window(framework), main);
    other->set_state(true, false);
    EXPECT_EQ(main_window(framework), other);
    // A window whose state cannot be read counts as not focused, so the choice falls back to main
    // without an error.
    other->fail_state_queries(true);
    EXPECT_EQ(main_window(framework), main);
}

} // namespace
} // namespace corvane::shell
