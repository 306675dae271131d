// Reading a transcript file of mixed entry kinds (about 20 MB) straight into `TranscriptEntry`
// records, versus nlohmann::json::parse of the same text into a tree alone (the floor) and
// versus that parse plus reading the same records from the tree. Prints
//   transcript_document_bytes: N
//   transcript_read_mb_per_s: M
//   transcript_read_speedup_vs_nlohmann: X           (nlohmann's median time over ours)
//   transcript_read_speedup_vs_nlohmann_records: R   (parse and records over ours)
//   transcript_read_cold_ms: the median of our read, each in a fresh process
//   transcript_read_speedup_vs_nlohmann_cold: the median over 15 fresh-process pairs (ours, then
//     nlohmann's parse) of nlohmann's time over ours, both with the default heap
//   transcript_read_speedup_vs_nlohmann_cold_min: the least of those pairs
// CORVANE_BENCH_SMALL=1 uses about 200 kB.

#include "transcript_read_bench.hpp"
#include "timing.hpp"

#include "model/transcript_entry.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::bench {
namespace {

// A JSON array of entries of every common kind, as a session's transcript file holds them:
// long agent messages with escapes and non-ASCII text, tool calls with their changes, answers
// with free JSON inputs, messages between peers, commands, workflows and notices.
std::string make_transcript(std::size_t target) {
    std::string long_text;
    for (int i = 0; i < 24; ++i)
        long_text += "Line with \\\"quotes\\\", a tab\\t, caf\u00e9 \u2713 and a path C:\\\\work\\\\x.txt\\n";
    std::string out = "[";
    std::size_t n = 0;
    auto add = [&](std::string const& entry) {
        if (n++ != 0)
            out += ',';
        out += entry;
    };
    while (out.size() < target) {
        auto const id = std::to_string(n);
        add(R"({"kind":"message","id":"m-)" + id + R"(","role":"claude","text":")" + long_text +
            R"(","at":"2026-01-02T03:04:05.678Z","queued":false,"via":null,"pictures":[{"id":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","mimeType":"image/png"}],"ending":{"at":3,"line":"Result: done"},"agentId":"agent-7"})");
        add(R"({"kind":"tool","id":"t-)" + id +
            R"(","title":"Edit src/main.cpp","toolKind":"edit","toolName":"Edit","status":"completed","locations":["/work/project/src/main.cpp","/work/project/src/util.hpp"],"at":"2026-01-02T03:04:05.678Z","purpose":"Fix the build","changes":[{"path":"src/main.cpp","added":12,"removed":3},{"path":"src/old.cpp","added":null,"removed":null,"deleted":true}],"checkin":{"delaySeconds":60,"due":"2026-01-02T03:05:05.678Z"}})");
        add(R"({"kind":"message","id":"p-)" + id +
            R"(","role":"person","text":"Please fix the build and run the tests again \u2713","at":"2026-01-02T03:04:05.678Z","queued":false,"via":null})");
        add(R"({"kind":"answer","id":"a-)" + id +
            R"(","request":{"kind":"permission","requestId":"r-0123456789abcdef","at":"2026-01-02T03:04:05.678Z","toolCall":{"toolCallId":"toolu_01","title":"Run tests","toolKind":"execute","toolName":"Bash","rawInput":{"command":"npm test -- --runInBand","description":"Run the tests","timeout":120000}},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"always","name":"Always allow","kind":"allow_always"},{"optionId":"reject","name":"Reject","kind":"reject_once"}],"subagentId":null},"response":{"outcome":"selected","optionId":"allow"},"at":"2026-01-02T03:04:05.678Z"})");
        add(R"({"kind":"sent","id":"s-)" + id +
            R"(","to":{"kind":"subagent","subagentId":"sa-1"},"text":"Look at the failing test first","at":"2026-01-02T03:04:05.678Z"})");
        add(R"({"kind":"command","id":"command-)" + id +
            R"(","command":"npm run watch","purpose":"Rebuild on change","end":"stopped","byPerson":true,"at":"2026-01-02T03:04:05.678Z","monitor":{"purpose":"watch","startedAt":"2026-01-02T03:00:00.000Z","socket":true}})");
        add(R"({"kind":"workflow","id":"workflow-)" + id +
            R"(","name":"review","description":"Review the change","end":"finished","agents":3,"ranMs":15000,"tokens":12345,"phases":[{"title":"Read","done":3},{"title":"Write","detail":"files","done":1,"failed":2}],"at":"2026-01-02T03:04:05.678Z"})");
        add(R"({"kind":"unprompted","id":"u-)" + id +
            R"(","at":"2026-01-02T03:04:05.678Z","monitors":[{"id":"m-1","command":"npm run watch","purpose":"watch"}],"beside":true,"task":{"kind":"schedule","name":"nightly"}})");
        add(R"({"kind":"notice","id":"n-)" + id +
            R"(","title":"Rate limited","description":"Try again in a minute","at":"2026-01-02T03:04:05.678Z"})");
    }
    out += ']';
    return out;
}

std::string const& transcript_document() {
    static std::string const doc = [] {
        auto doc = make_transcript(small() ? 200'000 : 20'000'000);
        if (!read_transcript(doc))
            throw std::runtime_error("the generated transcript does not read");
        return doc;
    }();
    return doc;
}

void BM_TranscriptReadRecords(benchmark::State& state) {
    auto const& doc = transcript_document();
    for (auto _ : state) {
        auto r = read_transcript(doc);
        if (!r)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TranscriptReadRecords)->Unit(benchmark::kMillisecond);

void BM_TranscriptReadNlohmann(benchmark::State& state) { parse_with_nlohmann(state, transcript_document()); }
BENCHMARK(BM_TranscriptReadNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

void print_transcript_read_figures() {
    auto const& doc = transcript_document();
    auto const times = alternate(
        figure_runs(),
        [&] {
            auto r = read_transcript(doc);
            benchmark::DoNotOptimize(r);
        },
        [&] {
            auto v = nlohmann::json::parse(doc);
            benchmark::DoNotOptimize(v);
        },
        [&] {
            auto v = nlohmann::json::parse(doc);
            auto r = json::from_value<std::vector<TranscriptEntry>>(v);
            benchmark::DoNotOptimize(r);
        });
    double const ours = median(times[0]);
    std::printf("transcript_document_bytes: %zu\n", doc.size());
    std::printf("transcript_read_mb_per_s: %.0f\n", static_cast<double>(doc.size()) / ours / 1e6);
    std::printf("transcript_read_speedup_vs_nlohmann: %.2f\n", median(times[1]) / ours);
    std::printf("transcript_read_speedup_vs_nlohmann_records: %.2f\n", median(times[2]) / ours);

    // Cold: each read in a process of its own, its heap fresh, as the program reads at start-up;
    // the two sides in turn, pair by pair, so a busy stretch of the machine slows both alike.
    auto const path = std::filesystem::temp_directory_path() / ("corvane-transcript-bench-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << doc;
    std::vector<double> ours_ms, ratios;
    int const pairs = small() ? 1 : 15;
    for (int i = 0; i < pairs; ++i) {
        auto const ours = run_fresh("transcript_ours", path.string());
        auto const theirs = run_fresh("transcript_nlohmann", path.string());
        if (!ours || !theirs || *ours <= 0) continue;
        ours_ms.push_back(*ours * 1e3);
        ratios.push_back(*theirs / *ours);
    }
    std::filesystem::remove(path);
    std::printf("transcript_read_cold_ms: %.1f\n", median(ours_ms));
    std::printf("transcript_read_speedup_vs_nlohmann_cold: %.2f\n", median(ratios));
    std::printf("transcript_read_speedup_vs_nlohmann_cold_min: %.2f\n",
                ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end()));
}

std::optional<double> transcript_cold_read(std::string const& name, std::string const& path) {
    if (name != "transcript_ours" && name != "transcript_nlohmann") return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string const doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (name == "transcript_ours") {
        return cpu_seconds([&] {
            auto r = read_transcript(doc);
            if (!r) std::abort();
            benchmark::DoNotOptimize(r);
        });
    }
    return cpu_seconds([&] {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    });
}

}  // namespace corvane::bench
