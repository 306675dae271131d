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
#include <vector>

#include "../bench_support.hpp"
#include "app_process.hpp"
#include "fake_site.hpp"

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
        auto app = corvane::testing::start_app({CORVANE_APP_PATH}, env, dir / "app.log");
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
    return g_to_local_page.empty() ? 1 : 0;
}
