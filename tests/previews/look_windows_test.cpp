/*
 * Runs open_look_window on a worker thread against a headless framework, while the test's own
 * thread plays the main loop and the pages that report through their window titles. A LookRun
 * starts its look on construction; the test then pumps posted jobs until the expected windows
 * exist, changes their titles and calls finish for the outcome. A manual clock drives the deadline
 * case. The last tests need no windows: they check how a title is read into a Report and how the
 * waits in the page script are replaced.
 */
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <thread>

#include "platform/headless/headless.hpp"
#include "platform/window/uri_scheme.hpp"
#include "previews/look_pages.hpp"
#include "previews/look_script.hpp"
#include "previews/look_windows.hpp"
#include "../support/temp_folder.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessFramework;
using platform::headless::HeadlessWindow;
using Outcome = std::expected<std::vector<Report>, std::string>;

// One look on a worker thread while the test's thread plays the main loop and the pages.
class LookRun {
public:
    // The worker starts inside the initializer list, so the look may already be posting jobs
    // before the constructor returns. Nothing it posts runs until the test pumps.
    LookRun(HeadlessFramework& framework, std::vector<std::uint32_t> widths, LookSettings settings = {})
        : m_framework(framework),
          m_thread([this, widths = std::move(widths), settings = std::move(settings)] {
              m_outcome.set_value(open_look_window(m_framework, "<p>drawn</p>", widths, settings));
          }),
          m_result(m_outcome.get_future()) {}
    // Keeps running posted jobs until the look ends, because the thread member joins on
    // destruction and the worker may be waiting for a job that this thread has to run. After
    // finish() the future is no longer valid, so the loop is skipped.
    ~LookRun() {
        while (m_result.valid() && m_result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            m_framework.run_posted();
    }

    // Runs the main loop's jobs until `done` holds; fails the test after 10 s.
    template <class F>
    bool pump_until(F done) {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            // Measured on the real clock even when the look uses a manual one, so a look that
            // hangs still fails the test.
            if (std::chrono::steady_clock::now() > limit) return false;
            m_framework.run_posted();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    [[nodiscard]] std::vector<HeadlessWindow*> windows() const {
        std::vector<HeadlessWindow*> out;
        // The list is read afresh on each call, so a count taken inside a pump follows windows as
        // they open and close.
        for (auto* window : m_framework.windows()) out.push_back(static_cast<HeadlessWindow*>(window));
        return out;
    }
    // Pumps until the look ends; with a manual clock, the clock moves on a step each round.
    Outcome finish(ManualClock* clock = nullptr) {
        EXPECT_TRUE(pump_until([&] {
            if (clock != nullptr) clock->advance(std::chrono::milliseconds(100));
            return m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) << "the look did not end";
        // get() empties the future, which tells the destructor that the look has ended; finish can
        // therefore be called once per run.
        return m_result.get();
    }

private:
    HeadlessFramework& m_framework;
    // Must stay above the thread: members are built in this order and destroyed in reverse, so the
    // promise exists before the worker can set it and lasts until the worker is joined.
    std::promise<Outcome> m_outcome;
    std::jthread m_thread;
    std::future<Outcome> m_result;
};

std::string report_title(std::uint32_t width, bool dark) {
    // Doubled braces are fmt's escape for one brace: 390 and false give
    // __LOOK__{"dark":false,"width":390,"scroll":390}.
    return fmt::format(R"(__LOOK__{{"dark":{},"width":{},"scroll":{}}})", dark ? "true" : "false", width, width);
}

class LookWindows : public ::testing::Test {
protected:
    // Declared first because the path and the framework below are both built from this folder.
    tests::TempFolder m_data{"look-windows"};
    fs::path data = m_data.path();
    HeadlessFramework framework{data};
};

TEST_F(LookWindows, TwoWindowsPerWidthEachReportingOnce) {
    LookRun run(framework, {390, 1280});
    ASSERT_TRUE(run.pump_until([&] { return run.windows().size() == 4; }));
    auto const windows = run.windows();
    // A label reads "look-", 16 characters of id, then "-" and the window's number, so the id
    // starts at offset 5. The windows of one look share it.
    std::string const id = windows[0]->label().substr(5, 16);
    std::string const address = "corvane-page://localhost/look/" + id;
    EXPECT_EQ(look_pages().page(id), "<p>drawn</p>");
    struct Expected {
        int width;
        platform::ColorScheme scheme;
    };
    // The order windows open in: width by width, light before dark.
    Expected const expected[] = {{390, platform::ColorScheme::Light},
                                 {390, platform::ColorScheme::Dark},
                                 {1280, platform::ColorScheme::Light},
                                 {1280, platform::ColorScheme::Dark}};
    for (std::size_t n = 0; n < 4; ++n) {
        auto const& options = windows[n]->options();
        EXPECT_EQ(options.label, "look-" + id + "-" + std::to_string(n));
        EXPECT_EQ(options.width, expected[n].width);
        EXPECT_EQ(options.height, 800);
        ASSERT_TRUE(options.hidden);
        EXPECT_EQ(options.hidden->scheme, expected[n].scheme);
        EXPECT_FALSE(options.data_store);
        EXPECT_EQ(options.address, "about:blank");
        EXPECT_EQ(options.init_script, look_script());
        EXPECT_EQ(windows[n]->navigations(), std::vector<std::string>{address});
    }
    // Only the look page and a blank page load; links, redirects, frames and new windows do not.
    auto* window = windows[1];
    using platform::FrameScope;
    using platform::NavigationDecision;
    EXPECT_EQ(window->request_navigation(address, FrameScope::Unknown), NavigationDecision::Proceed);
    EXPECT_EQ(window->request_navigation("about:blank", FrameScope::Sub), NavigationDecision::Proceed);
    // Near misses matter here: one extra character after the id, or a fragment on about:blank, is
    // enough to be cancelled, whatever frame asks.
    for (std::string const& other : std::vector<std::string>{"https://example.com/", "corvane-page://localhost/look/" + id + "x",
                                    "corvane-page://localhost/s-1", "about:blank#x", "javascript:alert(1)"})
        for (auto const scope : {FrameScope::Top, FrameScope::Sub, FrameScope::Unknown})
            EXPECT_EQ(window->request_navigation(other, scope), NavigationDecision::Cancel) << other;
    window->request_new_window("https://example.com/");
    EXPECT_EQ(run.windows().size(), 4u);

    // Titles that are no report are ignored; a page that sets two reports counts twice.
    windows[0]->change_title("__LOOK__");
    windows[0]->change_title("__look__{}");
    windows[0]->change_title(" __LOOK__{}");
    windows[0]->change_title("__LOOK__{} x");
    // Window 1 never reports, yet four reports arrive because window 3 counts twice. The outcome
    // keeps arrival order: two dark ones, then the light 390, then the empty object from window 2,
    // which reads as a default Report. That last title also shows that whitespace after the JSON
    // is accepted, while the " x" above is not.
    windows[3]->change_title(report_title(1280, true));
    windows[3]->change_title(report_title(1280, true));
    windows[0]->change_title(report_title(390, false));
    windows[2]->change_title("__LOOK__{}\r\n\t ");
    auto const outcome = run.finish();
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_EQ(outcome->size(), 4u);
    EXPECT_TRUE((*outcome)[0].dark);
    EXPECT_EQ((*outcome)[2].width, 390u);
    EXPECT_EQ((*outcome)[3], Report{});
    // Every window was closed and the page is no longer served.
    EXPECT_TRUE(run.windows().empty());
    EXPECT_FALSE(look_pages().page(id));
}

TEST_F(LookWindows, NoWidthsOpenNothing) {
    LookRun run(framework, {});
    auto const outcome = run.finish();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->empty());
}

TEST_F(LookWindows, AWindowThatCannotOpenEndsTheLook) {
    LookRun run(framework, {390, 1280});
    ASSERT_TRUE(run.pump_until([&] { return run.windows().size() == 2; }));
    std::string const id = run.windows()[0]->label().substr(5, 16);
    // Set once two of the four windows are open, so a later creation fails. The two already open
    // must be closed and the page withdrawn, and the error carries the framework's reason.
    framework.fail_window_creation("no display");
    auto const outcome = run.finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "a look window did not open: no display");
    EXPECT_TRUE(run.windows().empty());
    EXPECT_FALSE(look_pages().page(id));
}

TEST_F(LookWindows, TheDeadlineEndsTheWaitWithTheReportsReceived) {
    ManualClock clock;
    LookRun run(framework, {800}, LookSettings{.clock = &clock, .limit = look_limit, .script = {}});
    ASSERT_TRUE(run.pump_until([&] { return run.windows().size() == 2; }));
    // One of the two windows reports. The other stays silent, and at the deadline that shortens
    // the result instead of making it an error.
    run.windows()[1]->change_title(report_title(800, true));
    clock.advance(std::chrono::seconds(7));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(run.windows().size(), 2u);
    // The look takes its deadline once its last window navigates, which may come after the
    // advance above: the clock goes on until the look ends.
    auto const outcome = run.finish(&clock);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->size(), 1u);
    EXPECT_TRUE(outcome->front().dark);
}

TEST(LookReports, ReadingTitles) {
    struct Row {
        std::string title;
        bool reads;
    };
    // Objects may leave out members or carry unknown ones, but a repeated key fails. Numbers must
    // be whole and fit 32 unsigned bits, so 4294967296, one past the maximum, is refused. The
    // prefix must match exactly at the first character, and one JSON value must follow it with
    // nothing after.
    std::vector<Row> const rows{
        {"__LOOK__{}", true},
        {R"(__LOOK__{"width":390,"unknown":[1,{"a":2}],"dark":true})", true},
        {R"(__LOOK__[true,390,420,[["table",420]]])", true},
        {R"(__LOOK__{"width":-1})", false},
        {R"(__LOOK__{"width":1.5})", false},
        {R"(__LOOK__{"width":4294967296})", false},
        {R"(__LOOK__{"width":1,"width":1})", false},
        {R"(__LOOK__{"lookFailed":null})", true},
        {R"(__LOOK__{"faint":[{"ratio":2.96}]})", true},
        {"__LOOK__", false},
        {"__look__{}", false},
        {" __LOOK__{}", false},
        {"__LOOK__{}{}", false},
    };
    for (auto const& row : rows) EXPECT_EQ(read_look_title(row.title).has_value(), row.reads) << row.title;
    // The array form is positional: dark, width, scroll, then the wide elements, so the inner
    // ["table",420] becomes an element and its right edge.
    auto const array = read_look_title(R"(__LOOK__[true,390,420,[["table",420]]])");
    EXPECT_EQ(array->wide, (std::vector<Wide>{{.el = "table", .right = 420}}));
    EXPECT_EQ(array->scroll, 420u);
    EXPECT_EQ(read_look_title("__LOOK__{}"), Report{});
}

TEST(LookScript, WaitsCanBeShortenedAndNothingElseChanges) {
    auto const shortened = look_script_with_waits(std::chrono::milliseconds(10), std::chrono::milliseconds(300));
    EXPECT_NE(shortened.find("const SETTLE_MS = 10, LIMIT_MS = 300;"), std::string::npos);
    // Passing the script's own waits must give back the identical text, which shows that the
    // replacement touches nothing but the two numbers.
    EXPECT_EQ(look_script_with_waits(std::chrono::milliseconds(150), std::chrono::milliseconds(5000)), look_script());
}

}  // namespace
}  // namespace corvane
