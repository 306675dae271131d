// Cold start of the real application: from starting the program to the moment its local page
// asks the site's /health (the page has loaded and run its script), and on to the window's
// target. Each run starts with an empty data folder. Each round also starts a bare WebKitGTK 4.1
// window (bare_webkit_window) on the same page with the same target, the two in turn.
//
// Prints, on lines of their own:
//   cold_start_to_local_page_ms: <median>
//   cold_start_to_target_ms: <median>
//   bare_webkitgtk_to_local_page_ms: <median>
//   cold_start_ratio_vs_bare_webkitgtk: <median over the rounds of ours over the bare window's>
// Then, with a data folder of 8,000 finished sessions of 200 entries each (50 with
// CORVANE_BENCH_SMALL=1) and with an empty one, in turn in each round, to the page's /health:
//   startup_empty_ms, startup_8000_sessions_ms: <medians>
//   startup_ms_ratio_8000_sessions_vs_empty: <median over the rounds of the full start's over the empty one's>
//   transcripts_disk_mb: <the transcripts' bytes on disk>
//   rss_mb_empty, rss_mb_8000_sessions: <the program's resident memory a second after /health and
//     the restore's write of the session index, medians>
//   rss_mb_per_disk_mb_8000_sessions: <median over the rounds of (full - empty) over transcripts_disk_mb>
// and, in the same starts, to the first `sessions_list` the window's page (the site's /console)
// asks at once and has answered (the page then tells the site):
//   first_list_ms_empty, first_list_ms_8000_sessions: <medians>
//   first_list_ms_ratio_8000_sessions_vs_empty: <median over the rounds of the full start's over the empty one's>
//   first_list_ms_8000_sessions_max, first_list_ms_ratio_8000_sessions_vs_empty_max: <the worst round>
// (CORVANE_BENCH_APP, when set, is the program every start runs instead of this build's.)

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "../bench_support.hpp"
#include "app_process.hpp"
#include "fake_site.hpp"
#include "../stored_sessions.hpp"

namespace {

using corvane::testing::FakeSite;
using corvane::testing::HttpRequest;
using corvane::testing::HttpResponse;

std::vector<double> g_to_local_page;
std::vector<double> g_to_target;
std::vector<double> g_bare_to_local_page;
std::vector<double> g_ratios;

// A fresh home, data and runtime folder for one start.
struct StartFolders {
    explicit StartFolders(std::string const& name)
        : dir(std::filesystem::temp_directory_path() / ("corvane-cold-start-" + std::to_string(::getpid()) + "-" + name)) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "home");
    }
    ~StartFolders() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    corvane::testing::RuntimeFolder const runtime;
};

// What a start that failed wrote, on standard error, before its folder goes.
void print_log(char const* what, std::filesystem::path const& log) {
    std::ifstream in(log, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s did not reach its page; its output:\n%s\n", what, text.c_str());
}

// The bare window's seconds from its start to the page's /health, or none.
std::optional<double> bare_window_start(std::string const& name) {
    FakeSite site([](HttpRequest const&) {
        HttpResponse response;
        response.headers = {{"Access-Control-Allow-Origin", "*"}};
        response.body = "<!doctype html><title>site</title><div id=root>site</div>";
        return response;
    });
    StartFolders const folders("bare-" + name);
    auto env = corvane::testing::environment_with({{"XDG_RUNTIME_DIR", folders.runtime.text()},
                                                   {"HOME", (folders.dir / "home").string()},
                                                   {"XDG_DATA_HOME", (folders.dir / "data").string()},
                                                   {"XDG_CACHE_HOME", (folders.dir / "cache").string()}});
    auto const start = std::chrono::steady_clock::now();
    auto bare = corvane::testing::start_app({BARE_WEBKIT_WINDOW_PATH, CORVANE_SOURCE_DIR "/offline/offline.html",
                                             site.origin() + "/console"},
                                            env, folders.dir / "bare.log");
    auto health = site.wait_for([](auto const& r) { return r.path == "/health"; }, std::chrono::seconds(60));
    auto const at_local_page = std::chrono::steady_clock::now();
    corvane::testing::stop_app(bare);
    if (!health) {
        print_log("the bare window", folders.dir / "bare.log");
        return std::nullopt;
    }
    return std::chrono::duration<double>(at_local_page - start).count();
}

using corvane::bench::median;

// CORVANE_BENCH_APP names another build of the program to start (an earlier one, to compare).
std::string program_to_start() {
    char const* const other = std::getenv("CORVANE_BENCH_APP");
    return other != nullptr && *other != '\0' ? other : CORVANE_APP_PATH;
}

void BM_ColdStartToLocalPage(benchmark::State& state) {
    int run_index = 0;
    for (auto _ : state) {
        FakeSite site([](HttpRequest const& r) {
            HttpResponse response;
            if (r.path == "/health")
                response.headers = {{"Access-Control-Allow-Origin", "corvane-app://localhost"}};
            response.body = "<!doctype html><title>site</title><div id=root>site</div>";
            return response;
        });
        StartFolders const folders(std::to_string(run_index++));
        auto const& dir = folders.dir;
        auto env = corvane::testing::environment_with({{"CORVANE_URL", site.origin()},
                                                       {"XDG_RUNTIME_DIR", folders.runtime.text()},
                                                       {"HOME", (dir / "home").string()},
                                                       {"XDG_DATA_HOME", (dir / "data").string()},
                                                       {"XDG_CACHE_HOME", (dir / "cache").string()},
                                                       {"ASAN_OPTIONS", "detect_leaks=0"},
                                                       {"UBSAN_OPTIONS", "suppressions=" CORVANE_SOURCE_DIR "/tests/app/ubsan.supp"}});
        auto const start = std::chrono::steady_clock::now();
        auto app = corvane::testing::start_app({program_to_start()}, env, dir / "app.log");
        auto health = site.wait_for([](auto const& r) { return r.path == "/health"; }, std::chrono::seconds(60));
        auto const at_local_page = std::chrono::steady_clock::now();
        auto target = site.wait_for([](auto const& r) { return r.path == "/console"; }, std::chrono::seconds(60));
        auto const at_target = std::chrono::steady_clock::now();
        corvane::testing::stop_app(app);
        if (!health || !target) {
            print_log("the application", dir / "app.log");
            state.SkipWithError("the application did not reach its local page and target");
            return;
        }
        double const to_page = std::chrono::duration<double>(at_local_page - start).count();
        g_to_local_page.push_back(to_page * 1000);
        g_to_target.push_back(std::chrono::duration<double>(at_target - start).count() * 1000);
        state.SetIterationTime(to_page);
        // The bare window in the same round, right after ours.
        auto const bare = bare_window_start(std::to_string(run_index));
        if (!bare) {
            state.SkipWithError("the bare WebKitGTK window did not reach its page's /health");
            return;
        }
        g_bare_to_local_page.push_back(*bare * 1000);
        g_ratios.push_back(to_page / *bare);
    }
}

// --- Start-up with a data folder full of sessions ---------------------------------------------

// The application's data folder under XDG_DATA_HOME, for the release and the development build.
constexpr char const* release_data_name = "app.corvane.desktop";
constexpr char const* development_data_name = "app.corvane.desktop.dev";

// Writes `sessions` finished sessions of `entries` entries into a data folder; the transcripts'
// bytes on disk.
std::uintmax_t fill_data_folder(std::filesystem::path const& xdg_data, std::size_t sessions, std::size_t entries) {
    std::uintmax_t const bytes =
        corvane::bench::fill_data_folder(xdg_data / release_data_name, sessions, entries, xdg_data / "work");
    std::error_code ignored;
    std::filesystem::create_symlink(release_data_name, xdg_data / development_data_name, ignored);
    return bytes;
}

// The resident memory of a process, in MB (0 when it cannot be read).
double resident_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

// Waits (up to two minutes) until the program has written the session index of the data folder
// `xdg_data` after `since`: the restore is over then.
bool index_written_since(std::filesystem::path const& xdg_data, std::filesystem::file_time_type since) {
    auto const index = xdg_data / release_data_name / "sessions" / "index.json";
    auto const until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code error;
        auto const written = std::filesystem::last_write_time(index, error);
        if (!error && written > since) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct StartFigures {
    double to_page_ms = 0;
    double first_list_ms = 0;
    double rss_mb = 0;
};

// The window's target: a project's page that asks for its sessions as soon as it runs, and tells
// the site when the answer came ("/listed", its body the number of sessions or the refusal).
constexpr char const* listing_page = R"(<!doctype html><title>site</title><div id=root>site</div><script>
const report = (body) => fetch('/listed', { method: 'POST', body });
window.__CORVANE__.invoke('sessions_list', { projectId: 'p-0' })
  .then((list) => report(String(list.length)), (e) => report('refused ' + JSON.stringify(e)));
</script>)";

// One start of the program on the data folder `xdg_data` (its files are left as they are: the
// program is killed, so its exit writes nothing).
std::optional<StartFigures> start_on(std::filesystem::path const& xdg_data, std::string const& name) {
    FakeSite site([](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") response.headers = {{"Access-Control-Allow-Origin", "corvane-app://localhost"}};
        if (r.path == "/console") response.body = listing_page;
        else if (r.path == "/listed") response.content_type = "text/plain";
        else response.body = "<!doctype html><title>site</title><div id=root>site</div>";
        return response;
    });
    StartFolders const folders(name);
    auto env = corvane::testing::environment_with({{"CORVANE_URL", site.origin()},
                                                   {"XDG_RUNTIME_DIR", folders.runtime.text()},
                                                   {"HOME", (folders.dir / "home").string()},
                                                   {"XDG_DATA_HOME", xdg_data.string()},
                                                   {"XDG_CACHE_HOME", (folders.dir / "cache").string()},
                                                   {"ASAN_OPTIONS", "detect_leaks=0"}});
    auto const start_time = std::filesystem::file_time_type::clock::now();
    auto const start = std::chrono::steady_clock::now();
    auto app = corvane::testing::start_app({program_to_start()}, env, folders.dir / "app.log");
    auto health = site.wait_for([](auto const& r) { return r.path == "/health"; }, std::chrono::seconds(120));
    auto const at_page = std::chrono::steady_clock::now();
    auto listed = health ? site.wait_for([](auto const& r) { return r.path == "/listed"; }, std::chrono::seconds(120))
                         : std::nullopt;
    auto const at_list = std::chrono::steady_clock::now();
    if (listed && listed->body.starts_with("refused")) {
        std::fprintf(stderr, "the page's sessions_list was %s\n", listed->body.c_str());
        listed.reset();
    }
    std::optional<StartFigures> figures;
    if (health && listed) {
        pid_t const program = corvane::testing::program_pid(app.pid);
        // The memory counts once the sessions are restored (their index is written right after),
        // whether the restore ended before the page or goes on beside it.
        bool const restored = index_written_since(xdg_data, start_time);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // what the first second after adds counts too
        if (!restored) std::fprintf(stderr, "the program did not write its session index\n");
        figures = StartFigures{std::chrono::duration<double>(at_page - start).count() * 1000,
                               std::chrono::duration<double>(at_list - start).count() * 1000, resident_mb(program)};
        if (program != app.pid) ::kill(program, SIGKILL);
    } else {
        print_log("the application", folders.dir / "app.log");
    }
    corvane::testing::stop_app(app);
    return figures;
}

int data_folder_figures() {
    bool const small = corvane::bench::small();
    corvane::bench::TempFolder const empty("corvane-start-empty");
    corvane::bench::TempFolder const full("corvane-start-full");
    std::filesystem::create_directories(empty.path() / release_data_name);
    double const disk_mb =
        static_cast<double>(fill_data_folder(full.path(), small ? 50 : 8000, 200)) / (1024.0 * 1024.0);
    std::vector<double> empty_ms, full_ms, ratios, empty_rss, full_rss, per_disk;
    std::vector<double> empty_list_ms, full_list_ms, list_ratios;
    int const rounds = small ? 1 : 7;
    for (int round = 0; round < rounds; ++round) {
        auto const a = start_on(empty.path(), "empty-" + std::to_string(round));
        auto const b = start_on(full.path(), "full-" + std::to_string(round));
        if (!a || !b) return 1;
        empty_ms.push_back(a->to_page_ms);
        full_ms.push_back(b->to_page_ms);
        ratios.push_back(b->to_page_ms / a->to_page_ms);
        empty_rss.push_back(a->rss_mb);
        full_rss.push_back(b->rss_mb);
        per_disk.push_back((b->rss_mb - a->rss_mb) / disk_mb);
        empty_list_ms.push_back(a->first_list_ms);
        full_list_ms.push_back(b->first_list_ms);
        list_ratios.push_back(b->first_list_ms / a->first_list_ms);
    }
    std::printf("startup_empty_ms: %.0f\n", median(empty_ms));
    std::printf("startup_8000_sessions_ms: %.0f\n", median(full_ms));
    std::printf("startup_ms_ratio_8000_sessions_vs_empty: %.2f\n", median(ratios));
    std::printf("transcripts_disk_mb: %.1f\n", disk_mb);
    std::printf("rss_mb_empty: %.1f\n", median(empty_rss));
    std::printf("rss_mb_8000_sessions: %.1f\n", median(full_rss));
    std::printf("rss_mb_per_disk_mb_8000_sessions: %.2f\n", median(per_disk));
    std::printf("first_list_ms_empty: %.0f\n", median(empty_list_ms));
    std::printf("first_list_ms_8000_sessions: %.0f\n", median(full_list_ms));
    std::printf("first_list_ms_ratio_8000_sessions_vs_empty: %.2f\n", median(list_ratios));
    // The worst wait of the rounds, which the medians hide.
    std::printf("first_list_ms_8000_sessions_max: %.0f\n", std::ranges::max(full_list_ms));
    std::printf("first_list_ms_ratio_8000_sessions_vs_empty_max: %.2f\n", std::ranges::max(list_ratios));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Without a display, run again under a virtual one.
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DISPLAY")[0] == '\0') {
        // -noreset: the rounds start and end programs one after another on the one server, and a
        // server that resets when its last client leaves now and then refuses the next one.
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24 -noreset")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    bool const small = corvane::bench::small();
    benchmark::RegisterBenchmark("cold_start_to_local_page", BM_ColdStartToLocalPage)
        ->UseManualTime()
        ->Iterations(small ? 1 : 10)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("cold_start_to_local_page_ms: %.0f\n", median(g_to_local_page));
    std::printf("cold_start_to_target_ms: %.0f\n", median(g_to_target));
    std::printf("bare_webkitgtk_to_local_page_ms: %.0f\n", median(g_bare_to_local_page));
    std::printf("cold_start_ratio_vs_bare_webkitgtk: %.2f\n", median(g_ratios));
    std::fflush(stdout);
    if (g_to_local_page.empty()) return 1;
    return data_folder_figures();
}
