// The test build under Xvfb: a second launch hands over a sign-in link (also past a silent peer
// on the instance socket), closing with working sessions asks first, and self-update against a
// loopback endpoint whose port the test gives the test build (checks, refusals, the install at
// exit, the restart through the page's command).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "app_process.hpp"
#include "fake_site.hpp"
#include "store/kept_images.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);

std::string fixture(std::string const& name) { return read_text(fs::path(CORVANE_FIXTURES_DIR) / "update" / name); }

bool is_report(HttpRequest const& r, std::string const& kind) {
    return r.method == "POST" && r.path == "/report" && r.body.find("\"kind\":\"" + kind + "\"") != std::string::npos;
}

// The exit code, or -1 when the run did not end in time (or ended by a signal).
int exit_code(AppRun const& run, std::chrono::milliseconds limit) {
    auto status = wait_app(run, limit);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
}

bool wait_for_text(fs::path const& log, std::string const& text, std::chrono::milliseconds limit) {
    return wait_until([&] { return read_text(log).find(text) != std::string::npos; }, limit);
}

std::size_t count_of(std::string const& text, std::string const& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class TestBuild : public ::testing::Test {
protected:
    void SetUp() override {
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::ranges::replace(name, '/', '-');
        // Under the build folder, so the program can be hard-linked into an installation.
        dir = fs::path(CORVANE_BINARY_DIR) / "e2e" / (name + "-" + std::to_string(::getpid()));
        remove_folder(dir);
        write_file(dir / "data" / "app.corvane.desktop" / "last-project.txt", "/r/proj1\n");
        log = dir / "app.log";
    }

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure())
            remove_folder(dir);
        else
            std::cerr << "app output:\n" << read_text(log) << "\n";
    }

    std::vector<std::string> environment(std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> env{
            {"CORVANE_URL", site_origin},
            {"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_RUNTIME_DIR", runtime.text()},
            {"CORVANE_TEST_WORKING_SESSIONS", ""},
            {"CORVANE_TEST_DIALOG_ANSWERS", ""},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS},
        };
        for (auto& [key, value] : extra_environment) env[key] = value;
        for (auto& [key, value] : extra) env[key] = value;
        return environment_with(env);
    }

    AppRun start(std::vector<std::string> args, std::map<std::string, std::string> extra = {},
                 std::string const& output = "app.log") {
        if (args.empty()) args.push_back(CORVANE_TEST_BUILD_PATH);
        runs.push_back(start_app(args, environment(std::move(extra)), dir / output));
        return runs.back();
    }

    // An installation of the test build: "{root}/versions/{version}/corvane" and "current"
    // linking to it. Gives the path to start it by.
    fs::path install(std::string const& version) {
        fs::path const root = dir / "install";
        fs::create_directories(root / "versions" / version);
        std::error_code error;
        fs::create_hard_link(CORVANE_TEST_BUILD_PATH, root / "versions" / version / "corvane", error);
        if (error) fs::copy_file(CORVANE_TEST_BUILD_PATH, root / "versions" / version / "corvane");
        fs::create_directory_symlink(fs::path("versions") / version, root / "current");
        return root / "current" / "corvane";
    }

    RuntimeFolder runtime;
    fs::path dir, log;
    std::string site_origin;
    std::map<std::string, std::string> extra_environment;  // for every run
    std::vector<AppRun> runs;
};

// A site whose project page and sign-in return page are plain pages.
HttpResponse plain_site(HttpRequest const& r) {
    HttpResponse response;
    if (r.path == "/health") {
        response = health_response();
    } else if (r.path == "/r/proj1" || r.path.starts_with("/console")) {
        response.body = "<!doctype html><title>site</title><div id=\"root\">" + r.path + "</div>";
    } else {
        response.status = 404;
    }
    return response;
}

TEST_F(TestBuild, ASecondLaunchHandsOverItsSignInLink) {
    FakeSite site(plain_site);
    site_origin = site.origin();
    auto const first = start({});
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/r/proj1"; }, wait_limit));

    auto const second = start({CORVANE_TEST_BUILD_PATH, "corvane://auth?ticket=a&state=main.x"}, {}, "second.log");
    EXPECT_EQ(exit_code(second, wait_limit), 0) << read_text(dir / "second.log");

    // The first window goes to the sign-in return and comes forward.
    EXPECT_TRUE(site.wait_for(
        [](auto const& r) { return r.path == "/console/desktop-sign-in/return?ticket=a&state=main.x"; }, wait_limit));
    EXPECT_TRUE(wait_for_text(log, "[single-instance] a second launch handed over a sign-in link\n", wait_limit));
    auto const output = read_text(log);
    auto const unminimize = output.find("[window] main: unminimize\n");
    auto const focus = output.find("[window] main: focus\n");
    EXPECT_NE(unminimize, std::string::npos);
    EXPECT_NE(focus, std::string::npos);
    EXPECT_LT(unminimize, focus);
    // The ticket is never written down.
    EXPECT_EQ(output.find("ticket=a"), std::string::npos);
    EXPECT_EQ(read_text(dir / "second.log").find("ticket=a"), std::string::npos);
    EXPECT_EQ(exit_code(first, 10ms), -1) << "the first instance goes on";
}

// A peer of the same user that connects to the instance socket and says nothing.
class SilentPeer {
public:
    explicit SilentPeer(fs::path const& runtime_folder) {
        fs::path socket;
        for (auto const& entry : fs::recursive_directory_iterator(runtime_folder))
            if (entry.path().filename() == "instance.sock") socket = entry.path();
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string const path = socket.string();
        if (socket.empty() || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    }
    ~SilentPeer() { ::close(m_fd); }
    SilentPeer(SilentPeer const&) = delete;
    SilentPeer& operator=(SilentPeer const&) = delete;
    [[nodiscard]] bool connected() const { return m_connected; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

TEST_F(TestBuild, ASilentPeerOnTheInstanceSocketDoesNotHoldUpASecondLaunch) {
    FakeSite site(plain_site);
    site_origin = site.origin();
    auto const first = start({});
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/r/proj1"; }, wait_limit));
    SilentPeer const peer(runtime.text());
    ASSERT_TRUE(peer.connected()) << "no instance socket under " << runtime.text();

    // Handed over while the peer still holds its connection, well within the hand-over's limit.
    auto const second = start({CORVANE_TEST_BUILD_PATH, "corvane://auth?ticket=b&state=main.y"}, {}, "second.log");
    EXPECT_EQ(exit_code(second, wait_limit), 0) << read_text(dir / "second.log");
    EXPECT_TRUE(site.wait_for(
        [](auto const& r) { return r.path == "/console/desktop-sign-in/return?ticket=b&state=main.y"; }, wait_limit));
    // The peer itself is dropped at its deadline.
    EXPECT_TRUE(wait_for_text(log, "[single-instance] dropped a connection that sent no launch in time\n", wait_limit));
    EXPECT_EQ(exit_code(first, 10ms), -1) << "the first instance goes on";
}

TEST_F(TestBuild, ASecondLaunchThatGetsNoAnswerSaysSoAndFails) {
    FakeSite site(plain_site);
    site_origin = site.origin();
    auto const first = start({});
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/r/proj1"; }, wait_limit));
    ASSERT_EQ(::kill(program_pid(first.pid), SIGSTOP), 0);
    auto const second = start({CORVANE_TEST_BUILD_PATH, "corvane://auth?ticket=c&state=main.z"}, {}, "second.log");
    int const code = exit_code(second, wait_limit);
    ::kill(program_pid(first.pid), SIGCONT);
    EXPECT_EQ(code, 1);
    EXPECT_NE(read_text(dir / "second.log").find("[single-instance] the running instance did not answer\n"),
              std::string::npos)
        << read_text(dir / "second.log");
    // The launch that gave up is not acted on later.
    EXPECT_FALSE(site.wait_for([](auto const& r) { return r.path.starts_with("/console/desktop-sign-in/return"); },
                               500ms));
}

TEST_F(TestBuild, ClosingWithWorkingSessionsAsksFirst) {
    FakeSite site(plain_site);
    site_origin = site.origin();
    auto const app = start({}, {{"CORVANE_TEST_WORKING_SESSIONS", "3"}, {"CORVANE_TEST_DIALOG_ANSWERS", "Cancel,Quit"}});
    ASSERT_TRUE(site.wait_for([](auto const& r) { return r.path == "/r/proj1"; }, wait_limit));
    std::string const asked =
        "[dialog] 3 sessions are still running: Quitting stops them. They pick up again when you send the next "
        "message. [Cancel / Quit]\n";

    // "Cancel" keeps the program running.
    ASSERT_EQ(request_close(app.pid), 1);
    ASSERT_TRUE(wait_for_text(log, asked, wait_limit));
    EXPECT_EQ(exit_code(app, 1s), -1);

    // "Quit" ends it with code 0.
    ASSERT_EQ(request_close(app.pid), 1);
    EXPECT_EQ(exit_code(app, wait_limit), 0);
    EXPECT_EQ(count_of(read_text(log), asked), 2u);
}

// Self-update: the loopback endpoint of the test build's context serves the manifest and the
// package; the site's page reports every "updates:state" event and what `updates_state`
// answers, and may restart into the update.
struct UpdateCase {
    std::string name;
    int manifest_status = 200;
    std::string version = "0.2.0";
    std::string signature = "app-0.2.0.tar.gz.minisig";
    bool downloads = true;   // the check gets as far as the package
    bool installs = false;
};
void PrintTo(UpdateCase const& c, std::ostream* out) { *out << c.name; }

std::string update_page(bool restart) {
    return R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
// One report at a time, so they reach the site in the order they were made.
let reports = Promise.resolve();
const report = (kind, value) => {
  reports = reports.then(() => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) }))
                   .catch(() => {});
  return reports;
};
const api = window.__CORVANE__;
const RESTART = )" + std::string(restart ? "true" : "false") + R"(;
let restarting = false;
let states = 0;
api.listen('updates:state', (e) => {
  report('state', e.payload);
  report('states', ++states);
  if (RESTART && e.payload && !e.payload.downloading && !restarting) {
    restarting = true;
    api.invoke('updates_restart', {}).then((v) => report('restart', v));
  }
}).then(() => report('listening', true));
setInterval(() => api.invoke('updates_state', {}).then((v) => report('poll', v)), 250);
</script>)";
}

class Update : public TestBuild {
protected:
    void TearDown() override {
        if (HasFailure())
            for (auto const* s : {site.get(), endpoint.get()})
                if (s != nullptr)
                    for (auto const& r : s->requests()) std::cerr << r.method << " " << r.path << " " << r.body << "\n";
        TestBuild::TearDown();
    }

    // Serves the site (with the update page) and the endpoint; the manifest is held back until
    // the page listens, so no event is missed.
    void serve(UpdateCase const& c, bool restart) {
        site = std::make_unique<FakeSite>([this, restart](HttpRequest const& r) {
            if (is_report(r, "listening")) {
                std::lock_guard lock(mutex);
                listening = true;
                changed.notify_all();
            }
            if (r.path != "/r/proj1") return plain_site(r);
            HttpResponse page;
            page.body = update_page(restart);
            return page;
        });
        site_origin = site->origin();
        endpoint = std::make_unique<FakeSite>([this, c](HttpRequest const& r) {
                HttpResponse response;
                response.content_type = "application/json";
                if (r.path == "/desktop/latest.json") {
                    std::unique_lock lock(mutex);
                    changed.wait_for(lock, wait_limit, [this] { return listening; });
                    response.status = c.manifest_status;
                    response.body = R"({"version":")" + c.version + R"(","url":")" + package_url +
                                    R"(","signature":")" + base64_encode(fixture(c.signature)) + R"("})";
                } else if (r.path == "/desktop/corvane-0.2.0.tar.gz") {
                    response.content_type = "application/octet-stream";
                    response.body = fixture("app-0.2.0.tar.gz");
                } else {
                    response.status = 404;
                }
                return response;
            });
        // The test build takes the endpoint's port from its environment.
        std::lock_guard lock(mutex);
        package_url = endpoint->origin() + "/desktop/corvane-0.2.0.tar.gz";
        extra_environment["CORVANE_TEST_UPDATE_PORT"] = std::to_string(endpoint->port());
    }

    std::vector<std::string> values_of(std::string const& kind) const {
        std::vector<std::string> out;
        std::string const prefix = R"({"kind":")" + kind + R"(","value":)";
        for (auto const& r : site->requests())
            if (is_report(r, kind)) out.push_back(r.body.substr(prefix.size(), r.body.size() - prefix.size() - 1));
        return out;
    }

    // Before the sites: their handlers wait on these until the sites are gone.
    std::mutex mutex;
    std::condition_variable changed;
    bool listening = false;
    std::string package_url;
    std::unique_ptr<FakeSite> site, endpoint;
};

class UpdateChecks : public Update, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateChecks, PublishesTheStatesAndInstallsOnlyAGoodNewerPackageAtExit) {
    auto const& c = GetParam();
    serve(c, false);
    fs::path const program = install("0.1.64");
    auto const app = start({program.string()});
    ASSERT_TRUE(endpoint->wait_for([](auto const& r) { return r.path == "/desktop/latest.json"; }, wait_limit));
    std::string const ready = R"({"version":"0.2.0","downloading":false})";

    if (c.downloads) {
        ASSERT_TRUE(endpoint->wait_for([](auto const& r) { return r.path.ends_with(".tar.gz"); }, wait_limit));
    }
    if (c.installs) {
        // A quiet check: null while downloading, then the ready update.
        ASSERT_TRUE(site->wait_for([&](auto const& r) { return is_report(r, "state") && r.body.find(ready) != std::string::npos; },
                                   wait_limit));
        // A window's focus may start a second check beside the first one while the manifest is
        // held; it finds the download under way and tells the same state again.
        auto states = values_of("state");
        states.erase(std::unique(states.begin(), states.end()), states.end());
        EXPECT_EQ(states, (std::vector<std::string>{"null", ready}));
        ASSERT_TRUE(site->wait_for([&](auto const& r) { return is_report(r, "poll") && r.body.find(ready) != std::string::npos; },
                                   wait_limit));
    } else {
        // A refused download ends its check with a second state (null while downloading, null
        // after); a check with nothing to download ends with the manifest's answer, and the
        // program's exit below waits for it. Then the page still hears of nothing.
        if (c.downloads) {
            ASSERT_TRUE(site->wait_for([](auto const& r) { return is_report(r, "states") && r.body.ends_with(":2}"); },
                                       wait_limit))
                << "the check did not end";
        }
        auto const polls_before = values_of("poll").size();
        ASSERT_TRUE(wait_until([&] { return values_of("poll").size() >= polls_before + 2; }, wait_limit))
            << "the page stopped asking";
    }

    ASSERT_EQ(request_close(app.pid), 1);
    ASSERT_EQ(exit_code(app, wait_limit), 0);
    if (!c.installs) {
        for (auto const& value : values_of("poll")) EXPECT_EQ(value, "null");
        for (auto const& value : values_of("state")) EXPECT_EQ(value, "null");
        if (!c.downloads) {
            for (auto const& r : endpoint->requests()) EXPECT_FALSE(r.path.ends_with(".tar.gz")) << r.path;
        }
    }
    fs::path const root = dir / "install";
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / (c.installs ? "0.2.0" : "0.1.64"));
    EXPECT_EQ(fs::exists(root / "versions" / "0.2.0"), c.installs);
    if (!c.installs) {
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "versions"), fs::directory_iterator()), 1)
            << "nothing but the running version";
    }
    if (c.installs) {
        // The next start runs the new version.
        auto const next = start({program.string(), "--next"}, {}, "next.log");
        EXPECT_EQ(exit_code(next, wait_limit), 0);
        EXPECT_EQ(read_text(dir / "next.log"), "corvane 0.2.0 --next\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoint, UpdateChecks,
    ::testing::Values(UpdateCase{.name = "good", .installs = true},
                      UpdateCase{.name = "bad_signature", .signature = "package.bin.minisig"},
                      UpdateCase{.name = "wrong_key_id", .signature = "app-0.2.0.tar.gz.other-key.minisig"},
                      UpdateCase{.name = "signed_for_another_version", .version = "7.0.0"},
                      UpdateCase{.name = "older_version", .version = "0.1.0", .downloads = false},
                      UpdateCase{.name = "same_version", .version = "0.1.64", .downloads = false},
                      UpdateCase{.name = "manifest_not_found", .manifest_status = 404, .downloads = false},
                      UpdateCase{.name = "manifest_server_error", .manifest_status = 503, .downloads = false}),
    [](auto const& info) { return info.param.name; });

TEST_F(Update, RestartsIntoTheUpdateFromThePage) {
    serve(UpdateCase{.name = "restart", .installs = true}, true);
    fs::path const program = install("0.1.64");
    auto const app = start({program.string(), "--e2e"});
    // `updates_restart`: no session works, so no question; the update is installed and the
    // program restarts into it with its arguments (the stand-in prints them and ends).
    ASSERT_TRUE(wait_for_text(log, "corvane 0.2.0 --e2e\n", wait_limit));
    EXPECT_EQ(exit_code(app, wait_limit), 0);
    EXPECT_EQ(fs::read_symlink(dir / "install" / "current"), fs::path("versions") / "0.2.0");
    EXPECT_EQ(values_of("state").front(), "null");
    EXPECT_EQ(read_text(log).find("[dialog]"), std::string::npos);
}

} // namespace
} // namespace corvane::testing
