// What running a program through `run_captured` costs beyond the program itself: a child that
// sleeps 3 ms, run through our runner and run directly (posix_spawn, both pipes read to their
// end, waitpid), one run of each in turn; and a child that ends in 1 ms, whose answer must come
// as soon as it ends. The work is a child's wait, so the figures are wall times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "../direct_run.hpp"
#include "platform/process/guardian.hpp"
#include "util/run_captured.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::string sleep_program() {
    for (char const* path : {"/bin/sleep", "/usr/bin/sleep"})
        if (std::filesystem::exists(path)) return path;
    throw std::runtime_error("no sleep program");
}

struct Figures {
    double ours_ms = 0, direct_ms = 0, ratio = 0, short_child_ms = 0;
};

Figures measure() {
    int const runs = bench::small() ? 20 : 200;
    std::string const program = sleep_program();
    Environment const environment = platform::current_environment();
    Command const three_ms{.program = program, .args = {"0.003"}, .environment = environment};
    Command const one_ms{.program = program, .args = {"0.001"}, .environment = environment};

    std::vector<double> ours, direct, short_child;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(bench::seconds([&] {
            auto const ran = run_captured(three_ms, 60s);
            if (!ran || ran->exit_code != 0) throw std::runtime_error("run_captured");
        }));
        direct.push_back(bench::seconds([&] {
            if (bench::run_direct(program, three_ms.args, environment).exit_code != 0)
                throw std::runtime_error("direct run");
        }));
        short_child.push_back(bench::seconds([&] {
            if (!run_captured(one_ms, 60s)) throw std::runtime_error("run_captured");
        }));
    }
    double total_ours = 0, total_direct = 0;
    for (double t : ours) total_ours += t;
    for (double t : direct) total_direct += t;
    return {bench::median(ours) * 1e3, bench::median(direct) * 1e3, total_ours / total_direct,
            bench::median(short_child) * 1e3};
}

void BM_RunCaptured(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_RunCaptured)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // As the application runs its children: below a guardian, whose jobs are what a run closes.
    if (auto started = corvane::platform::start_guardian(); !started)
        std::fprintf(stderr, "run_captured_bench: no guardian: %s\n", started.error().message().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    try {
        auto const f = corvane::measure();
        std::printf("run_captured_3ms_child_ms: %.2f\n", f.ours_ms);
        std::printf("direct_3ms_child_ms: %.2f\n", f.direct_ms);
        std::printf("run_captured_1ms_child_ms: %.2f\n", f.short_child_ms);
        std::printf("run_captured_overhead_ratio_vs_direct: %.3f\n", f.ratio);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "run_captured_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
