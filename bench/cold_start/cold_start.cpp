// Cold start of the real application: from starting the program to the moment its local page
// asks the site's /health (the page has loaded and run its script), and on to the window's
// target. Each run starts with an empty data folder.
//
// Prints, on lines of their own:
//   cold_start_to_local_page_ms: <median>
//   cold_start_to_target_ms: <median>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
        auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-cold-start-" + std::to_string(::getpid()) + "-" + std::to_string(run_index++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "home");
        corvane::testing::RuntimeFolder const runtime;
        auto env = corvane::testing::environment_with({{"CORVANE_URL", site.origin()},
                                                       {"XDG_RUNTIME_DIR", runtime.text()},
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
        std::filesystem::remove_all(dir);
        if (!health || !target) {
            state.SkipWithError("the application did not reach its local page and target");
            return;
        }
        double const to_page = std::chrono::duration<double>(at_local_page - start).count();
        g_to_local_page.push_back(to_page * 1000);
        g_to_target.push_back(std::chrono::duration<double>(at_target - start).count() * 1000);
        state.SetIterationTime(to_page);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Without a display, run again under a virtual one.
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DISPLAY")[0] == '\0') {
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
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
    return g_to_local_page.empty() ? 1 : 0;
}
