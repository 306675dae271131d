// A Show me view in the person's window, against the test build under Xvfb: the site's page
// shows a stored view in a frame served by the program's page scheme; the frame loads, nothing
// opens in the system's browser, and the frame reaches nothing native.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_process.hpp"
#include "fake_site.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);

// The view's script tells its parent what it found; it also tries to reach the program the way
// the site's page would.
constexpr char const* view_page = R"(<!doctype html><html><body><p>the view</p><script>
let reached = 'nothing';
try {
  if (window.webkit && window.webkit.messageHandlers) {
    for (const name of Object.keys(window.webkit.messageHandlers)) window.webkit.messageHandlers[name].postMessage({});
    reached = 'handlers';
  }
} catch (e) { reached = 'threw'; }
try { if (window.__TAURI_INTERNALS__ || window.corvane) reached = 'api'; } catch (e) {}
parent.postMessage(JSON.stringify({ webkit: typeof window.webkit, reached, origin: location.origin }), '*');
</script></body></html>)";

// Both listeners are set before the frame is appended, so neither the view's message nor the load
// event can come too early to be heard. The view sends text that is already JSON, and report()
// encodes it again.
std::string project_page() {
    return R"(<!doctype html><html><head><title>Project proj1</title></head><body><div id="root"></div>
<script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
window.addEventListener('message', (e) => report('view', e.data));
const frame = document.createElement('iframe');
frame.src = 'corvane-page://localhost/s-1';
frame.addEventListener('load', () => report('loaded', 'frame'));
document.body.appendChild(frame);
</script></body></html>)";
}

// Compares text without parsing: JSON.stringify puts no space after the colon, so "kind":"view"
// matches as it stands. Quotes inside the forwarded value arrive escaped, so a view's own text
// cannot pass for a kind.
bool is_report(HttpRequest const& r, std::string const& kind) {
    return r.method == "POST" && r.path == "/report" && r.body.find("\"kind\":\"" + kind + "\"") != std::string::npos;
}

TEST(ShowMeInAWindow, TheViewLoadsInAFrameAndReachesNothingNative) {
    fs::path const dir = fs::temp_directory_path() / ("corvane-show-me-e2e-" + std::to_string(::getpid()));
    remove_folder(dir);
    fs::path const data = dir / "data" / "app.corvane.desktop";
    // This is the path the fake site answers with the project page; nothing else in the test asks
    // for that page.
    write_file(data / "last-project.txt", "/r/proj1\n");
    // The folder name s-1 has to match the path of the frame's address in project_page().
    write_file(data / "sessions" / "show-me" / "s-1" / "state.json", R"({"renderer":"page","afterTurn":{"page":"t-1"}})");
    write_file(data / "sessions" / "show-me" / "s-1" / "page.html", view_page);

    fs::path const browser_log = dir / "browser.log";
    // Appending keeps every address when the browser is opened more than once.
    write_file(dir / "bin" / "browser", "#!/bin/sh\necho \"$1\" >> '" + browser_log.string() + "'\n");
    fs::permissions(dir / "bin" / "browser", fs::perms::owner_all);
    // The page scheme is registered here too, so a frame address handed to the desktop instead of
    // being served would also end up in the log.
    write_file(dir / "data" / "applications" / "corvane-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (dir / "bin" / "browser").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/corvane-page;\n"
                   "NoDisplay=true\n");
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=corvane-test-browser.desktop\n"
               "x-scheme-handler/https=corvane-test-browser.desktop\n"
               "x-scheme-handler/corvane-page=corvane-test-browser.desktop\n");

    FakeSite site([](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            response.body = project_page();
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
        } else {
            response.status = 404;
        }
        return response;
    });

    // Declared before `stop`, as the site is, so both outlive the program: locals are destroyed in
    // reverse order.
    RuntimeFolder runtime;
    auto const app = start_app(
        {CORVANE_TEST_BUILD_PATH},
        environment_with({{"CORVANE_URL", site.origin()},
                          {"HOME", (dir / "home").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_CACHE_HOME", (dir / "cache").string()},
                          {"XDG_RUNTIME_DIR", runtime.text()},
                          {"CORVANE_TEST_WORKING_SESSIONS", ""},
                          {"ASAN_OPTIONS", "detect_leaks=0"},
                          {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS}}),
        dir / "app.log");
    // FAIL() and a failed ASSERT return from the test at once; the destructor stops the program on
    // those paths too.
    struct Stop {
        AppRun const& run;
        ~Stop() { stop_app(run); }
    } stop{app};

    auto const view = site.wait_for([](auto const& r) { return is_report(r, "view"); }, wait_limit);
    if (!view) {
        std::string seen;
        for (auto const& r : site.requests()) seen += r.method + " " + r.path + " " + r.body + "\n";
        FAIL() << "no report from the view; the site saw:\n" << seen << read_text(dir / "app.log");
    }
    // The view's script ran in the frame, of the page scheme's origin, without the bridge.
    EXPECT_NE(view->body.find(R"(\"webkit\":\"undefined\")"), std::string::npos) << view->body;
    // The backslashes are part of the expected text, because the findings were encoded twice on
    // their way here.
    EXPECT_NE(view->body.find(R"(\"reached\":\"nothing\")"), std::string::npos) << view->body;
    EXPECT_NE(view->body.find(R"(\"origin\":\"corvane-page://localhost\")"), std::string::npos) << view->body;
    EXPECT_TRUE(site.wait_for([](auto const& r) { return is_report(r, "loaded"); }, wait_limit));
    // Read after both reports, when the frame's address has already been dealt with.
    EXPECT_EQ(read_text(browser_log), "");

    // Stopped before the folder goes, so that the program is not still writing into it. After a
    // failure the folder stays, with app.log in it.
    stop_app(app);
    if (!::testing::Test::HasFailure()) remove_folder(dir);
}

}  // namespace
}  // namespace corvane::testing
