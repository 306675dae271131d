// The test build under Xvfb holds against the pages it shows: a frame of another origin cannot
// launch the system's browser, links the person clicks open outside without a request from the
// window, a load that fails before any response leaves the page in place, downloads ask where to
// save, and a killed web process brings the window back to the local page and on to the site.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app_process.hpp"
#include "fake_site.hpp"

// Last: Xlib defines macros (Bool, None, Status) that would rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);

bool is_report(HttpRequest const& r, std::string const& kind) {
    return r.method == "POST" && r.path == "/report" && r.body.find("\"kind\":\"" + kind + "\"") != std::string::npos;
}

std::size_t count_of(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// An address on loopback where nothing listens: a port the system handed out, closed again.
std::string unreachable_origin() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// The shown top-level window of the process (0 when none is shown).
::Window shown_window(Display* display, pid_t pid) {
    auto const windows = shown_windows(display, pid);
    return windows.empty() ? 0 : windows.front();
}

// A click of the first button at (x, y) of the process's window, through the X server's test
// input (the engine sees the person's pointer). False when the window is not shown.
bool click(pid_t pid, int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    ::Window const window = shown_window(display, pid);
    if (window != 0) {
        int screen_x = 0, screen_y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &screen_x, &screen_y, &child);
        XTestFakeMotionEvent(display, -1, screen_x, screen_y, CurrentTime);
        XSync(display, False);
        XTestFakeButtonEvent(display, Button1, True, CurrentTime);
        XTestFakeButtonEvent(display, Button1, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

// The process's web processes (children named WebKitWebProcess).
std::vector<pid_t> web_processes(pid_t parent) {
    parent = program_pid(parent);
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        pid_t const pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string const stat = read_text(fs::path("/proc") / entry->d_name / "stat");
        auto const open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        std::string const name = stat.substr(open + 1, close - open - 1);
        char const state = stat[close + 2];
        pid_t const ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent && state != 'Z' && name.starts_with("WebKitWebProces")) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Every file under `root` named `name`.
std::vector<fs::path> files_named(fs::path const& root, std::string const& name) {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error))
        if (!error && it->path().filename() == name) found.push_back(it->path());
    return found;
}

// The project page: two links the test clicks (one to the second origin, one to an address where
// nothing answers), a frame of the second origin that tries to move the window, a load by script
// to the unreachable address, and two downloads once the page is ready.
std::string project_page(std::string const& other, std::string const& unreachable) {
    return R"(<!doctype html><html><head><title>Project proj1</title><style>
body { margin: 0 } a.big { position: fixed; left: 0; width: 600px; height: 180px; display: block; background: #ddd }
iframe { position: fixed; left: 700px; top: 0; width: 300px; height: 200px }
</style></head><body><div id="root">
<a class="big" id="out" style="top: 0" href=")" + other + R"(/clicked">outside</a>
<a class="big" id="gone" style="top: 300px" href=")" + unreachable + R"(/clicked">unreachable</a></div>
<script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
report('page', location.pathname);
for (const a of document.querySelectorAll('a.big')) a.addEventListener('click', () => report('clicked', a.id));
const download = (name, text) => {
  const a = document.createElement('a');
  a.download = name;
  a.href = URL.createObjectURL(new Blob([text], { type: 'application/octet-stream' }));
  document.body.appendChild(a);
  a.click();
};
window.addEventListener('message', (e) => {
  if (e.data !== 'frame-done' || window.__done) return;
  window.__done = true;
  // A load by script that fails before any response: the page stays and carries on.
  location.href = ")" + unreachable + R"(/scripted";
  setTimeout(() => {
    report('ready', document.getElementById('out').textContent);
    download('first.txt', 'first download');
    setTimeout(() => download('second.txt', 'second download'), 1000);
  }, 1000);
});
const frame = document.createElement('iframe');
frame.src = ")" + other + R"(/frame";
document.body.appendChild(frame);
</script></body></html>)";
}

// The frame of the second origin moves the window's top frame three times by script, then says so.
constexpr char const* frame_page = R"(<!doctype html><p>frame</p><script>
let n = 0;
const step = () => {
  if (n === 3) { parent.postMessage('frame-done', '*'); return; }
  top.location = '/top?' + n++;
  setTimeout(step, 300);
};
step();
</script>)";

TEST(Navigation, TheWindowHoldsAgainstThePagesItShows) {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path const dir = fs::temp_directory_path() / (std::string("corvane-nav-e2e-") + info->name() + "-" +
                                                       std::to_string(::getpid()));
    remove_folder(dir);
    write_file(dir / "data" / "app.corvane.desktop" / "last-project.txt", "/r/proj1\n");
    fs::create_directories(dir / "home" / "Downloads");
    fs::path const chosen = dir / "chosen" / "saved.txt";
    fs::create_directories(chosen.parent_path());

    // The system's browser: a program that writes down every address it is given.
    fs::path const browser_log = dir / "browser.log";
    write_file(dir / "bin" / "browser", "#!/bin/sh\necho \"$1\" >> '" + browser_log.string() + "'\n");
    fs::permissions(dir / "bin" / "browser", fs::perms::owner_all);
    write_file(dir / "data" / "applications" / "corvane-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (dir / "bin" / "browser").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=corvane-test-browser.desktop\n"
               "x-scheme-handler/https=corvane-test-browser.desktop\n");

    std::string const unreachable = unreachable_origin();
    // Made before the first site, whose thread reads it: that thread's start orders the two.
    auto const other = std::make_unique<FakeSite>([](HttpRequest const& r) {
        HttpResponse response;
        response.body = r.path == "/frame" ? frame_page : "<p>the second origin</p>";
        return response;
    });
    FakeSite site([&](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            response.body = project_page(other->origin(), unreachable);
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
        } else {
            response.status = 404;
        }
        return response;
    });

    RuntimeFolder runtime;
    auto const app = start_app(
        {CORVANE_TEST_BUILD_PATH},
        environment_with({{"CORVANE_URL", site.origin()},
                          {"HOME", (dir / "home").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_CACHE_HOME", (dir / "cache").string()},
                          {"XDG_RUNTIME_DIR", runtime.text()},
                          {"XDG_DOWNLOAD_DIR", ""},
                          {"CORVANE_TEST_WORKING_SESSIONS", ""},
                          {"CORVANE_TEST_DIALOG_ANSWERS", "-," + chosen.string()},
                          {"ASAN_OPTIONS", "detect_leaks=0"},
                          {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS}}),
        dir / "app.log");
    struct Stop {
        AppRun const& run;
        ~Stop() { stop_app(run); }
    } stop{app};
    auto const requests_of = [](FakeSite const& s, std::string const& path) {
        auto all = s.requests();
        return std::count_if(all.begin(), all.end(), [&](auto const& r) { return r.path.starts_with(path); });
    };

    // The frame moved the window's top frame by script three times, and a script sent it to an
    // address where nothing answers: the page is still there, nothing opened outside.
    auto const ready = site.wait_for([](auto const& r) { return is_report(r, "ready"); }, wait_limit);
    ASSERT_TRUE(ready) << read_text(dir / "app.log");
    EXPECT_EQ(ready->body, R"({"kind":"ready","value":"outside"})");
    EXPECT_EQ(read_text(browser_log), "");

    // The person clicks a link to the second origin: the browser opens once, and the window sent
    // no request there.
    ASSERT_TRUE(click(app.pid, 100, 120)) << "the window is not shown";
    EXPECT_TRUE(site.wait_for([](auto const& r) { return is_report(r, "clicked") && r.body.find("out") != std::string::npos; },
                              wait_limit));
    auto const clicked = other->origin() + "/clicked\n";
    EXPECT_TRUE(wait_until([&] { return read_text(browser_log).find(clicked) != std::string::npos; }, wait_limit))
        << read_text(browser_log);

    // A link to an address where nothing answers: it opens outside, and the page stays in place and
    // still handles the person's clicks.
    ASSERT_TRUE(click(app.pid, 100, 420));
    EXPECT_TRUE(site.wait_for([](auto const& r) { return is_report(r, "clicked") && r.body.find("gone") != std::string::npos; },
                              wait_limit));
    EXPECT_TRUE(wait_until([&] { return read_text(browser_log).find(unreachable + "/clicked\n") != std::string::npos; },
                           wait_limit));

    // Downloads: the first is dismissed and writes nothing; the second goes where it was told.
    EXPECT_TRUE(wait_until([&] { return read_text(chosen) == "second download"; }, wait_limit))
        << read_text(dir / "app.log");
    auto const output = read_text(dir / "app.log");
    EXPECT_NE(output.find("[dialog] save: first.txt in " + (dir / "home" / "Downloads").string() + "\n"),
              std::string::npos) << output;
    EXPECT_NE(output.find("[dialog] save: second.txt in "), std::string::npos) << output;
    EXPECT_TRUE(files_named(dir, "first.txt").empty());
    EXPECT_TRUE(files_named(dir, "second.txt").empty());
    EXPECT_TRUE(fs::is_empty(dir / "home" / "Downloads"));

    // Only the person's two links opened outside, and the second origin never saw the clicked one.
    EXPECT_EQ(read_text(browser_log), clicked + unreachable + "/clicked\n");
    EXPECT_EQ(requests_of(*other, "/clicked"), 0);
    EXPECT_EQ(requests_of(site, "/r/proj1"), 1);

    // The web process is killed: the window shows the local page again and moves on to the site.
    auto const killed = web_processes(app.pid);
    ASSERT_FALSE(killed.empty()) << "no web process of the program";
    for (pid_t pid : killed) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return requests_of(site, "/r/proj1") == 2; }, wait_limit)) << read_text(dir / "app.log");
    EXPECT_EQ(requests_of(site, "/health"), 2);
    auto const after = read_text(dir / "app.log");
    EXPECT_EQ(count_of(after, "[window] main: the web process "), 1u) << after;
    EXPECT_EQ(count_of(after, "; loading the first page again\n"), 1u) << after;

    // The program keeps writing its data folder until it has ended.
    stop_app(app);
    if (!::testing::Test::HasFailure()) remove_folder(dir);
}

}  // namespace
}  // namespace corvane::testing
