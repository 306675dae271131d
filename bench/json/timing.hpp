#pragma once

// What the JSON benchmarks share beside the common helpers: the nlohmann::json::parse baseline.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "../bench_support.hpp"

namespace corvane::bench {

// The baseline: nlohmann::json::parse of the document into a tree.
inline void parse_with_nlohmann(benchmark::State& state, std::string const& doc) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace corvane::bench
