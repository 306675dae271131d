// One agent message streamed as 10,000 chunks of 100 bytes, each applied with
// `apply_session_update` and drained at once (the drained events are walked, as a publisher
// would), in a working session as a turn runs. Prints
//   chunk_first_1000_median_us: A     processor time per chunk over the first 1,000 chunks
//   chunk_last_1000_median_us: B      the same over the last 1,000
//   chunk_cost_growth: X              B / A (the median over the runs); 1 means a chunk costs the
//                                     same however long the message already is
// CORVANE_BENCH_SMALL=1: 1,000 chunks, windows of 100.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

using bench::median;
using bench::small;

struct Figures {
    double first_us = 0;
    double last_us = 0;
    double growth = 0;
};

// The processor time of each chunk of one message, in seconds.
std::vector<double> stream_one_message(std::size_t chunks) {
    ManualClock clock;
    LiveSession live;
    live.clock = &clock;
    live.session.id = "s-1";
    live.session.state = SessionState::Working;
    live.turns_in_flight = 1;
    live.read_names = true;

    std::string const piece = [] {
        std::string text = "the agent reads src/main.cpp and writes a line of text that goes on and on";
        text.resize(99, '.');
        return text + "\n";
    }();
    nlohmann::json update = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", piece}}}};
    std::vector<double> times;
    times.reserve(chunks);
    std::size_t sink = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
        times.push_back(bench::cpu_seconds([&] {
            apply_session_update(live, update, false);
            for (auto const& event : drain_session_changes(live))
                if (auto const* entry = std::get_if<SessionEvent::Entry>(&event); entry && entry->appended)
                    sink += entry->appended->text.size();
        }));
    }
    benchmark::DoNotOptimize(sink);
    return times;
}

Figures measure() {
    std::size_t const chunks = small() ? 1000 : 10000;
    std::size_t const window = small() ? 100 : 1000;
    std::vector<double> firsts, lasts, growths;
    for (int run = 0; run < bench::figure_runs(); ++run) {
        auto const times = stream_one_message(chunks);
        double const first = median({times.begin(), times.begin() + static_cast<std::ptrdiff_t>(window)});
        double const last = median({times.end() - static_cast<std::ptrdiff_t>(window), times.end()});
        firsts.push_back(first);
        lasts.push_back(last);
        growths.push_back(first > 0 ? last / first : 0);
    }
    return Figures{median(firsts) * 1e6, median(lasts) * 1e6, median(growths)};
}

void BM_StreamOneMessage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(stream_one_message(small() ? 200 : 2000).size());
}
BENCHMARK(BM_StreamOneMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto const figures = corvane::measure();
    std::printf("chunk_first_1000_median_us: %.3f\n", figures.first_us);
    std::printf("chunk_last_1000_median_us: %.3f\n", figures.last_us);
    std::printf("chunk_cost_growth: %.2f\n", figures.growth);
    return 0;
}
