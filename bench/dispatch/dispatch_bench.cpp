// The page's quick commands through the bridge layer (headless): permission
// check, name matching, argument reading and the in-place answer.
//
// The last project is written to a real file, as the program writes it (the write happens off
// the answering thread). Prints the median time per call over 100,000 calls (1,000 with
// CORVANE_BENCH_SMALL=1) as "dispatch_quick_median_ns: <value>", each command's
// "dispatch_{name}_p50_ns" and "dispatch_{name}_p99_ns", then runs the Google Benchmark cases.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/headless/headless.hpp"
#include "shell/commands/dispatcher.hpp"
#include "../bench_support.hpp"
#include "shell/commands/quick_commands.hpp"
#include "shell/windows.hpp"
#include "util/runtime.hpp"

namespace {

using namespace corvane;

// Goes into the grant and into every call as the caller's address, so both sides of the permission
// check hold the same text.
constexpr char const* site = "https://site.test";

// `args` is the JSON text handed to the bridge unparsed, so reading it is part of the measured
// time. `name` also forms the names of the printed figures.
struct QuickCall {
    std::string name;
    std::string args;
};

// The seven quick commands with the arguments a page sends.
std::vector<QuickCall> const quick_calls{
    {"set_last_project", R"({"path":"/r/0123456789abcdef"})"},
    {"forget_last_project", "{}"},
    {"set_view_menu", R"({"sidebar":true,"details":false})"},
    {"sessions_unseen_asks", "{}"},
    {"sessions_open_notice", R"({"sessionId":"0123456789abcdef","side":false})"},
    {"sessions_notice_dismissed", R"({"sessionId":"0123456789abcdef","at":"2026-12-17T09:00:00.000Z"})"},
    {"sessions_notice_cleared", R"({"sessionId":"0123456789abcdef","at":"2026-12-17T09:00:00.000Z"})"},
};

// Wires bridge, dispatcher and one window together. The registered callback captures `this` and
// the bridge keeps the dispatcher's address, so an instance must stay where it was built.
class Setup {
public:
    Setup() : framework(folder()) {
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main", "window-*"}, site}}));
        bridge.set_handler(&dispatcher);
        shell::register_quick_commands(
            dispatcher, shell::QuickCommandState{
                            .update_window_records =
                                [this](std::string const& label, std::optional<std::string> path) {
                                    shell::update_window_records(framework, label, path);
                                },
                            .notices = nullptr,
                        });
        platform::WindowOptions options;
        // Must match a label in the grant above, here the literal "main".
        options.label = "main";
        window = *framework.create_window(std::move(options));
    }

    // One call as the bridge receives it; returns whether it resolved.
    bool call(QuickCall const& c) {
        // The callback writes to this local by reference, so the command has to answer before
        // `handle` returns. A call that has not answered by then counts as unresolved.
        bool ok = false;
        platform::Reply reply(c.name, [&ok](platform::Reply::Outcome outcome, std::string) {
            ok = outcome == platform::Reply::Outcome::Resolved;
        });
        bridge.handle(*window, platform::CallFrame::Top, site, c.name, c.args, std::move(reply));
        return ok;
    }

    // The path depends only on the process id, so the constructor and the later cleanup reach the
    // same folder without passing it around. Calling it again is harmless, since an existing
    // folder is accepted.
    static std::filesystem::path folder() {
        auto path = std::filesystem::temp_directory_path() / ("corvane-dispatch-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }

    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
    Runtime runtime{1};
    // Built from `runtime`, which must therefore be declared earlier; it is also destroyed before
    // it.
    shell::Dispatcher dispatcher{runtime};
    platform::Window* window = nullptr;
};

using corvane::bench::small;

// Setup is built outside the timed loop. Iterations rotate through the commands, so the reported
// time is an average over the mix.
void BM_QuickCommand(benchmark::State& state) {
    Setup setup;
    std::size_t i = 0;
    for (auto _ : state) {
        bool ok = setup.call(quick_calls[i++ % quick_calls.size()]);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_QuickCommand);

int median_per_call() {
    // Calls rotate over seven commands: 100,000 gives the first five 14,286 samples and the last
    // two 14,285. The small run leaves 142 or 143 each, so its p99 rests on the slowest one or
    // two.
    std::size_t const calls = small() ? 1'000 : 100'000;
    Setup setup;
    std::vector<double> nanos;
    std::vector<std::vector<double>> per_command(quick_calls.size());
    nanos.reserve(calls);
    std::size_t failed = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        auto const& c = quick_calls[i % quick_calls.size()];
        auto start = std::chrono::steady_clock::now();
        bool ok = setup.call(c);
        auto end = std::chrono::steady_clock::now();
        // An unresolved call still adds its time to the samples; the count turns into a failing
        // exit status after the figures are printed.
        if (!ok) ++failed;
        double const ns = std::chrono::duration<double, std::nano>(end - start).count();
        nanos.push_back(ns);
        per_command[i % quick_calls.size()].push_back(ns);
    }
    std::printf("dispatch_quick_calls: %zu\n", calls);
    std::printf("dispatch_quick_median_ns: %.0f\n", corvane::bench::median(nanos));
    for (std::size_t k = 0; k < quick_calls.size(); ++k) {
        std::printf("dispatch_%s_p50_ns: %.0f\n", quick_calls[k].name.c_str(), corvane::bench::quantile(per_command[k], 0.5));
        std::printf("dispatch_%s_p99_ns: %.0f\n", quick_calls[k].name.c_str(), corvane::bench::quantile(per_command[k], 0.99));
    }
    // The error code overload keeps a failed cleanup from throwing or changing the result.
    std::error_code ignored;
    std::filesystem::remove_all(Setup::folder(), ignored);
    if (failed != 0) {
        std::fprintf(stderr, "%zu quick commands did not resolve\n", failed);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before the flags are parsed, so benchmark filters do not affect these figures, and a
    // failure here skips the Google Benchmark cases.
    if (int failed = median_per_call(); failed != 0) return failed;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
