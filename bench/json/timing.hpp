#pragma once

// What the JSON benchmarks share: the small-run switch, the nlohmann::json::parse baseline and
// the medians of alternating timed runs that the printed figures come from.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::bench {

// CORVANE_BENCH_SMALL=1 (as CTest runs the benchmarks) asks for small documents and few runs.
inline bool small() {
    char const* v = std::getenv("CORVANE_BENCH_SMALL");
    return v && *v && std::string_view(v) != "0";
}

// How many timed runs a printed figure is the median of.
inline int figure_runs() { return small() ? 3 : 11; }

// The baseline: nlohmann::json::parse of the document into a tree.
inline void parse_with_nlohmann(benchmark::State& state, std::string const& doc) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

template <class F>
double seconds(F&& f) {
    auto const start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median seconds of `ours` and of `theirs`, run in turn so that a busy machine slows both
// alike.
template <class A, class B>
std::pair<double, double> medians(A&& ours, B&& theirs) {
    int const runs = figure_runs();
    std::vector<double> ta, tb;
    for (int i = 0; i < runs; ++i) {
        ta.push_back(seconds(ours));
        tb.push_back(seconds(theirs));
    }
    return {median(ta), median(tb)};
}

}  // namespace corvane::bench
