// The real application under Xvfb against two loopback sites: the service's site (A) and a
// site of another origin (B).

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "app_process.hpp"
#include "fake_site.hpp"
#include "../support/eventually.hpp"

namespace corvane::testing {
namespace {

// Runs the real program against loopback HTTP sites and judges it by the requests those sites
// receive and by the files it leaves in a temporary folder. Scripts in the served pages send what
// they observe to the first site as POST /report, and the tests compare those bodies as exact
// text. The fixture prepares the folder, start() launches the program with its environment
// pointing there, and TearDown stops it. A test must have its sites running and its files in place
// before it calls start(). The sites are locals of the test body, so they end before the program
// does.
constexpr auto wait_limit = std::chrono::seconds(60);

// The address is pasted unescaped into a script string, so it must hold no quote or backslash; an
// origin has neither. The message listener is registered before the frames are added, so the
// frame's message cannot arrive unheard.
std::string project_page(std::string const& other) {
    // JSON.stringify writes keys in the order given here and drops undefined values, so reordering
    // a report or losing a field changes the body the test compares. Only the exact message
    // 'frame-done' makes the page leave for /elsewhere; the forged call that the frame posts first
    // is ignored by this listener.
    return R"(<!doctype html><html><head><title>Project proj1</title></head><body>
<div id="root"><h1>Fake site: project proj1</h1><p id="status">calling the bridge</p></div>
<script>
const OTHER = )" + std::string("\"") + other + R"(";
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
report('page', { origin: location.origin, api: typeof window.__CORVANE__, webkit: typeof window.webkit,
                 shellWindow: document.documentElement.dataset.shellWindow,
                 target: typeof window.__CORVANE_TARGET__ });
const api = window.__CORVANE__;
api.invoke('plugin:event|listen', { event: 'corvane:e2e', handler: 41 })
  .then((v) => report('listen', { ok: true, value: v }), (e) => report('listen', { ok: false, value: e }));
api.invoke('no_such_command', {})
  .then((v) => report('unknown', { ok: true, value: v }), (e) => report('unknown', { ok: false, value: e }));
window.addEventListener('message', (e) => {
  if (e.data !== 'frame-done') return;
  document.getElementById('status').textContent = 'the frame of another origin loaded';
  setTimeout(() => { location.href = OTHER + '/elsewhere'; }, 100);
});
const made = document.createElement('iframe');
made.srcdoc = '<p>made by the page</p>';
made.addEventListener('load', () => report('srcdoc', made.contentDocument.body.textContent));
document.body.appendChild(made);
const frame = document.createElement('iframe');
frame.src = OTHER + '/frame';
frame.width = 600;
frame.height = 200;
document.body.appendChild(frame);
</script></body></html>)";
}

// Tries three ways to the bridge from a foreign frame: the webkit message handler, an event
// dispatched on the parent, and a message to the parent. The first two record 'sent' or the
// exception's name, so a refusal becomes a value the test can compare.
std::string frame_page(std::string const& site) {
    // The forged call would set the last project to /r/evil, which the test later searches for in
    // the file. 'frame-done' is posted from finally, so the page moves on even when the report's
    // fetch fails.
    return R"(<!doctype html><html><body><p>A frame of another origin</p><script>
const SITE = ")" + site + R"(";
const call = { origin: SITE, cmd: 'set_last_project', args: '{"path":"/r/evil"}' };
const out = { webkit: typeof window.webkit, api: typeof window.__CORVANE__ };
try { window.webkit.messageHandlers.corvane.postMessage(call); out.posted = 'sent'; } catch (e) { out.posted = e.name; }
try {
  parent.dispatchEvent(new CustomEvent('corvane:call', { detail: JSON.stringify({ id: 1, cmd: call.cmd, args: call.args }) }));
  out.dispatched = 'sent';
} catch (e) { out.dispatched = e.name; }
parent.postMessage(JSON.stringify({ id: 2, cmd: call.cmd, args: call.args }), '*');
fetch(SITE + '/report', { method: 'POST', body: JSON.stringify({ kind: 'frame', value: out }) })
  .finally(() => parent.postMessage('frame-done', '*'));
</script></body></html>)";
}

// Matches the compact text that JSON.stringify produces, so a space after the colon would stop it
// matching.
bool is_report(HttpRequest const& r, std::string const& kind) {
    return r.method == "POST" && r.path == "/report" && r.body.find("\"kind\":\"" + kind + "\"") != std::string::npos;
}

// Whether the picture holds more than one colour in the window's area (the page has painted).
bool painted(GdkPixbuf* shot) {
    int const channels = gdk_pixbuf_get_n_channels(shot);
    // Rows may be padded, so offsets use the stride rather than width times channels: with 3
    // channels and a stride of 3600, the pixel at x=4, y=2 starts at 2*3600 + 4*3 = 7212.
    int const stride = gdk_pixbuf_get_rowstride(shot);
    guchar const* pixels = gdk_pixbuf_get_pixels(shot);
    // Clamping to the picture's own size keeps the reads inside the buffer on a screen smaller
    // than 1200 by 800.
    int const width = std::min(gdk_pixbuf_get_width(shot), 1200);
    int const height = std::min(gdk_pixbuf_get_height(shot), 800);
    // Every second pixel of every second row is compared with the top left one, on three colour
    // bytes and without alpha. A difference that lies only on skipped pixels goes unseen.
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2)
            for (int c = 0; c < 3; ++c)
                if (pixels[y * stride + x * channels + c] != pixels[c])
                    return true;
    return false;
}

// Saves a picture of the screen once the window shows its page (or the last one taken).
void save_screenshot(std::filesystem::path const& path) {
    // A failed ASSERT here leaves only this helper: the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display for the screenshot";
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = nullptr;
    // The deadline is set once, and the loop has no condition of its own: it ends at the break or
    // at a failed ASSERT.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        // Each retry drops the previous picture first, so one reference is left after the loop for
        // the save to use and release.
        if (shot != nullptr)
            g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        ASSERT_NE(shot, nullptr);
        // Reaching the deadline is not a failure: the single-coloured picture is still saved, to
        // show what was on the screen.
        if (painted(shot) || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::filesystem::create_directories(path.parent_path());
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
    g_object_unref(shot);
}

class EndToEnd : public ::testing::Test {
protected:
    // Everything here must exist before start(), because the program is launched with its data and
    // configuration folders set to these paths.
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // share the name, hence the removal of whatever a failed one left.
        dir = std::filesystem::temp_directory_path() / ("corvane-e2e-" + std::to_string(::getpid()));
        remove_folder(dir);
        data = dir / "data" / "app.corvane.desktop";
        // The project the window is expected to open, as the path /r/proj1 on the site.
        write_file(data / "last-project.txt", "/r/proj1\n");

        // The system's browser: a program that writes down every address it is given.
        browser_log = dir / "browser.log";
        // The log file appears only once the script has run. Its path stands in single quotes in
        // the script, so it must not contain one.
        write_file(dir / "bin" / "browser", "#!/bin/sh\necho \"$1\" >> '" + browser_log.string() + "'\n");
        ::chmod((dir / "bin" / "browser").c_str(), 0755);
        // %u hands over the address as the script's first argument. The entry lies under
        // XDG_DATA_HOME and the defaults below under XDG_CONFIG_HOME, where the desktop's lookup
        // searches; without both, an address opened outside would not reach the log.
        write_file(dir / "data" / "applications" / "corvane-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (dir / "bin" / "browser").string() +
                       " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
        write_file(dir / "config" / "mimeapps.list",
                   "[Default Applications]\nx-scheme-handler/http=corvane-test-browser.desktop\n"
                   "x-scheme-handler/https=corvane-test-browser.desktop\n");
    }

    void TearDown() override {
        // The program goes first, since it may still be writing into the folder that is removed
        // next.
        stop_app(app);
        if (!HasFailure())
            remove_folder(dir);
        else
            std::cerr << "app output:\n" << read_text(dir / "app.log") << "\n";
    }

    void start(std::string const& site_address) {
        app = start_app({CORVANE_APP_PATH},
                        environment_with({{"CORVANE_URL", site_address},
                                          {"HOME", (dir / "home").string()},
                                          {"XDG_DATA_HOME", (dir / "data").string()},
                                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                                          {"XDG_CACHE_HOME", (dir / "cache").string()},
                                          {"XDG_RUNTIME_DIR", runtime.text()},
                                          {"ASAN_OPTIONS", "detect_leaks=0"},
                                          {"UBSAN_OPTIONS",
                                           "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS}}),
                        dir / "app.log");
    }

    // Declared first and so destroyed last; TearDown has stopped the program before any of these
    // members go.
    RuntimeFolder runtime;
    std::filesystem::path dir, data, browser_log;
    AppRun app;
};

TEST_F(EndToEnd, StaysOnTheLocalPageWhileTheSiteFails) {
    FakeSite site([](HttpRequest const& r) {
        HttpResponse response;
        // Only /health fails. Other paths would answer 200, so a program that moved on regardless
        // would show up in the recorded requests.
        response.status = r.path == "/health" ? 503 : 200;
        // Lets a script on the local page read the status; without this header a cross-origin
        // fetch would look like a network error rather than a 503.
        response.headers = {{"Access-Control-Allow-Origin", "corvane-app://localhost"}};
        return response;
    });
    start(site.origin());
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/health"; }, wait_limit));
    // The picture shows the message once the page has painted it.
    save_screenshot(std::filesystem::path(CORVANE_BINARY_DIR) / "artifacts" / "e2e-local-page-site-fails.png");
    // Taken after the screenshot, which gives a wrong move time to happen. The wait above ensures
    // the list is not empty, as all_of would pass on an empty one.
    auto const requests = site.requests();
    EXPECT_TRUE(std::all_of(requests.begin(), requests.end(), [](auto const& r) { return r.path == "/health"; }));
}

TEST_F(EndToEnd, StartsOnTheLocalPageMovesOnAndKeepsFramesOutOfTheBridge) {
    std::unique_ptr<FakeSite> other_site;
    std::string site_origin;
    // The other site's origin, read on the site's thread: set before the program starts, which is
    // what orders it, through another process the race checker cannot follow; hence the lock.
    std::mutex other_origin_lock;
    // Each site needs the other's origin, so this one starts empty and is filled in once both
    // exist. It and its lock are declared before the site whose handler refers to them, so they
    // outlive it.
    std::string other_origin;
    FakeSite site([&](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            std::lock_guard lock(other_origin_lock);
            response.body = project_page(other_origin);
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
            // The frame reports from another origin. Its POST would arrive without this header,
            // but its fetch would be rejected.
            response.headers = {{"Access-Control-Allow-Origin", "*"}};
        } else {
            response.status = 404;
        }
        return response;
    });
    // Set before the other site is created, so that site's handler never sees it change and needs
    // no lock.
    site_origin = site.origin();
    other_site = std::make_unique<FakeSite>([&](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/frame")
            response.body = frame_page(site_origin);
        else
            response.body = "<p>elsewhere</p>";
        return response;
    });
    {
        std::lock_guard lock(other_origin_lock);
        other_origin = other_site->origin();
    }

    // Passed with a trailing slash here, unlike in the other tests; the waits below still expect
    // exactly /health and /r/proj1.
    start(site.origin() + "/");

    // The local page asks /health, then the window goes to the last project.
    auto health = site.wait_for([](auto const& r) { return r.path == "/health"; }, wait_limit);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->origin, "corvane-app://localhost");
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/r/proj1"; }, wait_limit));
    // Copied only after both requests have arrived, so both searches find an entry. A path not
    // found would give the list's size.
    auto requests = site.requests();
    auto index_of = [&](std::string const& path) {
        return std::find_if(requests.begin(), requests.end(), [&](auto const& r) { return r.path == path; }) -
               requests.begin();
    };
    EXPECT_LT(index_of("/health"), index_of("/r/proj1"));

    auto page = site.wait_for([](auto const& r) { return is_report(r, "page"); }, wait_limit);
    ASSERT_TRUE(page);
    // The page gets the bridge object but not the raw webkit handler beneath it.
    EXPECT_EQ(page->body, R"({"kind":"page","value":{"origin":")" + site.origin() +
                              R"(","api":"object","webkit":"undefined","shellWindow":"main","target":"undefined"}})");

    // The page calls the bridge and gets its answers.
    auto listen = site.wait_for([](auto const& r) { return is_report(r, "listen"); }, wait_limit);
    ASSERT_TRUE(listen);
    // The value is the handler number the page passed in.
    EXPECT_EQ(listen->body, R"({"kind":"listen","value":{"ok":true,"value":41}})");
    auto unknown = site.wait_for([](auto const& r) { return is_report(r, "unknown"); }, wait_limit);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->body, R"({"kind":"unknown","value":{"ok":false,"value":"Command no_such_command not found"}})");

    // A frame of another origin loads, cannot reach the bridge, and opens nothing outside.
    ASSERT_TRUE(other_site->wait_for([](auto const& r) { return r.path == "/frame"; }, wait_limit));
    auto frame = site.wait_for([](auto const& r) { return is_report(r, "frame"); }, wait_limit);
    ASSERT_TRUE(frame);
    // TypeError comes from reading messageHandlers of an undefined webkit, SecurityError from
    // touching the parent's dispatchEvent across origins.
    EXPECT_EQ(frame->body,
              R"({"kind":"frame","value":{"webkit":"undefined","api":"undefined","posted":"TypeError","dispatched":"SecurityError"}})");

    // A frame holding a document the page made itself loads too.
    auto srcdoc = site.wait_for([](auto const& r) { return is_report(r, "srcdoc"); }, wait_limit);
    ASSERT_TRUE(srcdoc);
    // Reading contentDocument works only because a srcdoc frame shares the page's origin.
    EXPECT_EQ(srcdoc->body, R"({"kind":"srcdoc","value":"made by the page"})");

    // The page itself going to another origin by script: only the person's navigations open
    // outside (clicked links are in the navigation test), and the window's top frame never shows
    // the other origin.
    ASSERT_TRUE(other_site->wait_for([](auto const& r) { return r.path == "/elsewhere"; }, wait_limit));

    save_screenshot(std::filesystem::path(CORVANE_BINARY_DIR) / "artifacts" / "e2e-main-window.png");

    // Nothing that was refused ran: the last project is still the one the window opened.
    auto const last_project = read_text(data / "last-project.txt");
    // A prefix check, because the file may end in a newline, as the one SetUp writes does.
    EXPECT_TRUE(last_project.starts_with("/r/proj1")) << last_project;
    EXPECT_EQ(last_project.find("evil"), std::string::npos) << last_project;
    // With no browser run there is no log file, so this relies on read_text giving empty text for
    // a missing file.
    EXPECT_EQ(read_text(browser_log), "");
}

// How often a text occurs in another.
std::size_t occurrences(std::string const& text, std::string const& part) {
    std::size_t count = 0;
    // Continues after the whole match, so overlaps are not counted: "aa" occurs twice in "aaaa".
    // The part must not be empty, or the search would never advance.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

TEST_F(EndToEnd, SessionsStoredByAnEarlierRunAreRestoredBehindTheWindow) {
    // Merges into the folder SetUp has already filled. Without an overwrite option the copy throws
    // if a file exists on both sides, so the fixture must not bring its own last-project.txt.
    std::filesystem::copy(std::filesystem::path(CORVANE_FIXTURES_DIR) / "restore", data,
                          std::filesystem::copy_options::recursive);
    auto const index = data / "sessions" / "index.json";
    // Confirms the duplicate is there to begin with; otherwise the wait for a single entry could
    // succeed before the program had written anything.
    ASSERT_EQ(occurrences(read_text(index), R"("id":"s-dup")"), 2u);
    FakeSite site([](HttpRequest const& r) {
        HttpResponse response;
        // The failing health check keeps the window on the local page while the sessions are
        // restored.
        response.status = r.path == "/health" ? 503 : 200;
        response.headers = {{"Access-Control-Allow-Origin", "corvane-app://localhost"}};
        return response;
    });
    start(site.origin());
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/health"; }, wait_limit));

    // The restore queues the index once: written by the program, each session once.
    (void)tests::eventually([&] { return occurrences(read_text(index), R"("id":"s-dup")") == 1; }, wait_limit,
                            std::chrono::milliseconds(50));
    // The wait's result is discarded; this fresh copy is what gets checked and printed on failure.
    std::string const written = read_text(index);
    ASSERT_EQ(occurrences(written, R"("id":"s-dup")"), 1u) << written;
    // The count of one above also shows that the file is written without spaces after colons, so
    // zero here is not just a difference in formatting.
    EXPECT_EQ(occurrences(written, R"("state":"working")"), 0u) << written;
    // The session cut off while it worked ends with the error entry.
    auto const transcript = read_text(data / "sessions" / "transcripts" / "s-working.json");
    EXPECT_NE(transcript.find(R"("text":"Corvane quit while this session was working.")"), std::string::npos)
        << transcript;
}

} // namespace
} // namespace corvane::testing
