// The look script in real hidden WebKitGTK views on a virtual display: one look (a light and a
// dark window) per fixture page, the script's waits shortened.

#include <gtest/gtest.h>

#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "platform/gtk/gtk_framework.hpp"
#include "../support/scoped_environment.hpp"
#include "../support/temp_folder.hpp"
#include "previews/look_pages.hpp"
#include "previews/look_script.hpp"
#include "previews/look_windows.hpp"

namespace corvane {
namespace {

using platform::SchemeResponder;
using platform::SchemeResponse;
using platform::WindowFramework;

// No margin and fixed colours make the expected numbers exact: a 402px block ends at 402, and
// contrast is measured from black or a given grey on pure white.
constexpr std::string_view head = "<!doctype html><html><head><meta charset=utf-8>"
                                  "<style>body{margin:0;font:16px monospace;color:#000;background:#fff}</style>"
                                  "</head><body>";
// A page that begins with this mark is served with a policy that refuses images. The handler looks
// for it at the very start of the text, so it has to stand before the doctype, where an HTML
// comment draws nothing.
constexpr std::string_view blocking_mark = "<!--no-images-->";

std::string page(std::string_view body) { return std::string(head) + std::string(body) + "</body></html>"; }

std::string grey(int value, std::string const& id, std::string const& text) {
    return "<p id=" + id + " style=\"color:rgb(" + std::to_string(value) + "," + std::to_string(value) + "," +
           std::to_string(value) + ")\">" + text + "</p>";
}

struct Fixture {
    std::string name;
    std::string html;
};

std::vector<Fixture> fixtures() {
    // Twelve different addresses and the first one again: enough to show both that a repeat is
    // told once and that the list stops at eight.
    std::string images;
    for (int i = 0; i < 12; ++i) images += "<img src=\"corvane-page://localhost/missing-" + std::to_string(i) + ".png\">";
    images += "<img src=\"corvane-page://localhost/missing-0.png\">";
    // All widths are chosen against the 400px window the test opens. The boxed table is 900px wide
    // but scrolls inside its own div, so the page itself does not overflow.
    return {
        {"fits", page("<div style=\"width:400px;height:4px\"></div>")},
        {"one over", page("<div style=\"width:401px;height:4px\"></div>")},
        {"two over", page("<div style=\"width:402px;height:4px\"></div>")},
        {"boxed table", page("<div style=\"overflow-x:auto\"><table style=\"width:900px\"><tr><td>a</td></tr>"
                             "</table></div>")},
        {"table", page("<table id=t style=\"width:900px\"><tr><td>a</td><td>b</td></tr></table>")},
        {"four", page("<div id=a style=\"width:500px\">a</div><div id=b style=\"width:600px\">b</div>"
                      "<div id=c style=\"width:700px\">c</div><div id=d style=\"width:800px\">d</div>")},
        {"narrow", page("<p id=six style=\"width:1px\">aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaa aaaaaaaaaa</p>"
                        "<p id=five style=\"width:1px\">bbbbbbbbbbb bbbbbbbbbbb bbbbbbbbbbb bbbbbbbbbbb bbbbbbbbbbbb</p>"
                        "<p id=three style=\"width:1px\">caption of three</p>")},
        {"faint", page(grey(153, "g153", "grey words on white") + grey(118, "g118", "darker grey words") +
                       "<p id=half style=\"color:rgba(0,0,0,0.5)\">half black words</p>" +
                       grey(150, "g150", "almost three to one") +
                       "<div style=\"background-image:linear-gradient(#fff,#fff)\">" +
                       grey(153, "pictured", "over a picture") + "</div>" +
                       grey(153, "long", std::string(100, 'x')))},
        {"failed", page(images)},
        {"blocked", std::string(blocking_mark) + page("<img src=\"corvane-page://localhost/blocked.png\">")},
        {"errors", page("<script>throw new Error('boom')</script><script>Promise.reject(new Error('nope'))</script>")},
        {"hangs", page("<img src=\"corvane-page://localhost/hang.png\">")},
        {"no body", "<!doctype html><html></html>"},
    };
}

TEST(LookScriptInWebKit, MeasuresWhatAPersonWouldSee) {
    tests::TempFolder const dir("corvane-look-gui");
    // Set before the framework is created, since GLib looks up its data folder once and keeps the
    // answer.
    tests::ScopedEnvironment const data_home("XDG_DATA_HOME", dir.path().string());
    platform::gtk::FrameworkOptions options;
    options.look_host = std::filesystem::path(CORVANE_LOOK_HOST);
    auto created = platform::gtk::create_framework("corvane-look-gui-test", std::move(options));
    ASSERT_TRUE(created) << created.error().message;
    auto& framework = **created;

    // Guards the kept responders, which the scheme handler adds and the test's own thread answers
    // after the run.
    std::mutex mutex;
    std::vector<SchemeResponder> hanging;
    // Each request is answered once. The hanging image moves its responder away and returns early,
    // so the shared call at the end never uses a moved-from one. Every other address outside the
    // look pages gets a 404, which is what makes the images of "failed" fail.
    framework.register_async_uri_scheme("corvane-page", [&](std::string const& address, SchemeResponder respond) {
        SchemeResponse response;
        std::string_view const prefix = "corvane-page://localhost/look/";
        if (address.starts_with(prefix)) {
            auto text = look_pages().page(address.substr(prefix.size()));
            if (!text) {
                response.status = 404;
            } else {
                response.content_type = "text/html; charset=utf-8";
                // Reads the text before the next line moves it into the body.
                if (text->starts_with(blocking_mark)) response.headers = {{"Content-Security-Policy", "img-src 'none'"}};
                response.body = std::move(*text);
            }
        } else if (address.ends_with("/hang.png")) {
            std::lock_guard lock(mutex);
            hanging.push_back(std::move(respond));
            return;
        } else {
            response.status = 404;
        }
        respond(std::move(response));
    });

    std::map<std::string, std::expected<std::vector<Report>, std::string>> looks;
    // Declared after the map it fills, so on an early return the thread is joined before the map
    // is destroyed.
    std::jthread runner;
    auto ran = framework.run([&](WindowFramework& fw) -> std::expected<void, std::string> {
        // The looks run on their own thread because each call returns only with its finished
        // reports, while the windows need the framework's loop to keep turning. The exit is posted
        // back to that loop once the last fixture is done.
        runner = std::jthread([&] {
            LookSettings settings{.clock = nullptr,
                                  .limit = std::chrono::seconds(8),
                                  .script = look_script_with_waits(std::chrono::milliseconds(20),
                                                                   std::chrono::milliseconds(2000))};
            std::vector<std::uint32_t> const widths{400};
            for (auto const& fixture : fixtures()) looks.emplace(fixture.name, open_look_window(fw, fixture.html, widths, settings));
            fw.post([&fw] { fw.exit(0); });
        });
        // Ends a run that takes too long with code 3, which the later check for 0 tells apart from
        // the worker's own exit. The callback is passed as a C function pointer and so cannot
        // capture; the framework travels as its data argument.
        g_timeout_add_seconds(240, [](gpointer data) -> gboolean {
            static_cast<WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    // Assigning an empty jthread joins the old one, so the map can be read without a lock from
    // here on.
    runner = {};
    {
        std::lock_guard lock(mutex);
        // Answers the image requests held back during the run, while the framework still exists.
        for (auto& respond : hanging) respond(SchemeResponse{.status = 404, .content_type = {}, .body = {}, .headers = {}});
    }
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, 0);

    // Each look's light report (the dark one is checked for its scheme only).
    auto light = [&](std::string const& name) -> Report {
        auto const& look = looks.at(name);
        // The streamed error is evaluated only when the check fails; calling error() on a
        // successful result would be undefined. ASSERT macros cannot be used here, as they return
        // void from a lambda that returns a Report.
        EXPECT_TRUE(look) << name << ": " << look.error();
        if (!look) return {};
        EXPECT_EQ(look->size(), 2u) << name;
        for (auto const& report : *look)
            if (!report.dark) return report;
        ADD_FAILURE() << name << ": no light report";
        return {};
    };
    using Wides = std::vector<Wide>;
    EXPECT_EQ(light("fits").width, 400u);
    EXPECT_TRUE(light("fits").wide.empty());
    // The scroll width is reported as measured, but one pixel over is still within the allowance,
    // so no element is listed.
    EXPECT_EQ(light("one over").scroll, 401u);
    EXPECT_TRUE(light("one over").wide.empty());
    EXPECT_EQ(light("two over").wide, (Wides{{.el = "div", .right = 402}}));
    EXPECT_TRUE(light("boxed table").wide.empty());
    EXPECT_EQ(light("table").wide, (Wides{{.el = "table#t", .right = 900}}));
    // Widest first and three at most, so the 500px div is left out.
    EXPECT_EQ(light("four").wide,
              (Wides{{.el = "div#d", .right = 800}, {.el = "div#c", .right = 700}, {.el = "div#b", .right = 600}}));

    auto const narrow = light("narrow").narrow;
    // At 1px wide each word takes a line of its own. The six words make 60 characters with their
    // spaces, so 10 a line over 6 lines; the paragraphs of five and three lines are not reported.
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_EQ(narrow[0].el, "p#six");
    EXPECT_EQ(narrow[0].lines, 6u);
    EXPECT_EQ(narrow[0].chars, 10u);
    EXPECT_EQ(narrow[0].width, 1u);

    auto const faint = light("faint").faint;
    // Grey 118 (about 4.5:1) and half-transparent black (about 4:1) are readable enough, and text
    // over a background picture is not judged. Grey 150 comes to about 2.96:1, so it is listed
    // although its rounded ratio reads 3.0.
    ASSERT_EQ(faint.size(), 3u);
    EXPECT_EQ(faint[0].el, "p#g153");
    EXPECT_EQ(faint[0].ratio, 2.8);
    EXPECT_EQ(faint[0].fg, "#999999");
    EXPECT_EQ(faint[0].bg, "#ffffff");
    EXPECT_EQ(faint[0].text, "grey words on white");
    EXPECT_EQ(faint[1].el, "p#g150");
    EXPECT_EQ(faint[1].ratio, 3.0);
    EXPECT_EQ(faint[2].el, "p#long");
    // A text of 100 characters is cut to 57 and an ellipsis.
    EXPECT_EQ(faint[2].text, std::string(57, 'x') + "\u2026");

    auto const failed = light("failed").failed;
    EXPECT_EQ(failed.size(), 8u);
    EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()).size(), failed.size());
    auto const blocked = light("blocked").blocked;
    ASSERT_EQ(blocked.size(), 1u);
    // The policy stops this load before it can fail, so it is told with its directive instead of
    // as a failed load.
    EXPECT_EQ(blocked[0], "corvane-page://localhost/blocked.png (img-src)");
    auto const errors = light("errors").errors;
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("boom"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("(line "), std::string::npos) << errors[0];
    EXPECT_EQ(errors[1], "Unhandled rejection: nope");
    // The image never answers during the run, yet the page must still be measured.
    EXPECT_EQ(light("hangs").width, 400u);
    // The HTML parser adds a body to a page that has none, so this one is measured like the rest.
    EXPECT_EQ(light("no body").width, 400u);

    // Each window's page prefers its own scheme, whatever the desktop prefers.
    for (auto const& [name, look] : looks) {
        // A failed look has already been reported above, where light() was called for each
        // fixture.
        if (!look) continue;
        EXPECT_EQ(std::count_if(look->begin(), look->end(), [](Report const& report) { return report.dark; }), 1)
            << name;
    }
}

}  // namespace
}  // namespace corvane
