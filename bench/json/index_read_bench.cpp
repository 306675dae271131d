// Reading the session index (`index.json`) of 2,000 sessions into records with the table-driven
// readers, versus nlohmann::json::parse of the same text into a tree alone (which does less work
// than reading records, so the ratio is a floor). Prints
//   index_document_bytes: N
//   index_read_speedup_vs_nlohmann: X    (nlohmann's median time over ours)
// CORVANE_BENCH_SMALL=1 uses 50 sessions.

#include "index_read_bench.hpp"
#include "timing.hpp"

#include "model/store_records.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::bench {
namespace {

// The entries of the test fixture (a full session and a bare one), copied with fresh ids.
std::string make_index(std::size_t sessions) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/model/index.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto models = read_index(text.str());
    if (!models || models->empty())
        throw std::runtime_error("index fixture does not read");
    std::vector<IndexedSession> entries;
    entries.reserve(sessions);
    for (std::size_t i = 0; i < sessions; ++i) {
        IndexedSession entry = (*models)[i % models->size()];
        entry.session.id = std::to_string(1000000000000000ull + i);
        entry.session.first_prompt += " #" + std::to_string(i);
        entries.push_back(std::move(entry));
    }
    return write_index(entries).value();
}

std::string const& index_document() {
    static std::string const doc = make_index(small() ? 50 : 2000);
    return doc;
}

void BM_IndexReadRecords(benchmark::State& state) {
    auto const& doc = index_document();
    for (auto _ : state) {
        auto r = read_index(doc);
        if (!r)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_IndexReadRecords)->Unit(benchmark::kMillisecond);

void BM_IndexReadNlohmann(benchmark::State& state) { parse_with_nlohmann(state, index_document()); }
BENCHMARK(BM_IndexReadNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

void print_index_read_figures() {
    auto const& doc = index_document();
    auto const times = alternate(
        figure_runs(),
        [&] {
            auto r = read_index(doc);
            benchmark::DoNotOptimize(r);
        },
        [&] {
            auto v = nlohmann::json::parse(doc);
            benchmark::DoNotOptimize(v);
        },
        [&] {
            auto v = nlohmann::json::parse(doc);
            auto r = json::from_value<std::vector<IndexedSession>>(v);
            benchmark::DoNotOptimize(r);
        });
    double const ours = median(times[0]);
    std::printf("index_document_bytes: %zu\n", doc.size());
    std::printf("index_read_speedup_vs_nlohmann: %.2f\n", median(times[1]) / ours);
    std::printf("index_read_speedup_vs_nlohmann_records: %.2f\n", median(times[2]) / ours);
}

}  // namespace corvane::bench
