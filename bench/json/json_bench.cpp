// Reading a transcript-like document into buffered values with our pull
// reader versus nlohmann::json::parse, and writing it back with our writer
// versus nlohmann's dump(). Prints
//   json_tape_read_mb_per_s: T                (parse_buffered, our tape)
//   json_tree_read_speedup_vs_nlohmann: X     (our parse_value against nlohmann's parse: the same tree)
//   json_write_speedup_vs_nlohmann: Y         (our dump into a reserved string against nlohmann's dump)
//   json_write_speedup_vs_nlohmann_cold: Z    (the same, each in a fresh process)
//   json_tree_read_speedup_vs_nlohmann_cold   (the tree read, each in a fresh process)
//   simdjson_dom_read_mb_per_s                (simdjson's DOM on the same text: a tape's limit)
// CORVANE_BENCH_SMALL=1 uses a small document.

#include "index_read_bench.hpp"
#include "timing.hpp"
#include "transcript_read_bench.hpp"
#include "json/json.hpp"

#include <benchmark/benchmark.h>
#if CORVANE_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

namespace json = corvane::json;
using corvane::bench::small;

namespace {

// A xorshift generator with a fixed seed, so each run builds the same document and figures from
// different runs compare. The state must never be zero, as zero would only yield zeros; the three
// steps can't turn a nonzero state into zero.
struct Random {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // n must be above zero, since it is the divisor. The result lies in 0 to n - 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Prose with escapes (quotes, backslashes, new lines, tabs) and non-ASCII text.
std::string prose(Random& rng, std::size_t words) {
    static constexpr std::string_view vocabulary[] = {
        "the",  "session", "agent", "reads",   "file",  "src/main.cpp", "and", "writes", "tests",
        "café", "naïve",   "résumé", "日本語", "😀",    "\"quoted\"",    "C:\\path\\to", "line\nbreak",
        "tab\there", "{braces}", "[brackets]", "über", "Ελληνικά", "emoji🚀", "x/y", "ok"};
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        if (i)
            out += ' ';
        out += vocabulary[rng.below(std::size(vocabulary))];
    }
    return out;
}

// Sixteen hex digits, padded with zeros, and the terminator fill the 17 bytes exactly, so every id
// has the same length.
std::string hex_id(Random& rng) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng.next()));
    return buf;
}

// A transcript-like array of entries, about 1 KB each.
std::string make_document(std::size_t entries) {
    Random rng;
    nlohmann::json doc = nlohmann::json::array();
    for (std::size_t i = 0; i < entries; ++i) {
        nlohmann::json e;
        // The three shapes take turns, so any document of three or more entries holds them all:
        // long text, nested objects with numbers and flags, and many small values.
        switch (i % 3) {
        case 0:
            e["kind"] = "message";
            e["id"] = "m-" + hex_id(rng);
            e["at"] = "2026-12-17T09:32:44.123Z";
            // Only multiples of 3 get here, and their parity alternates: entry 0 is "person",
            // entry 3 "claude", entry 6 "person".
            e["role"] = (i % 2) ? "claude" : "person";
            e["text"] = prose(rng, 120);
            // The array is asked for by name because nlohmann turns a braced list of string-led
            // pairs into an object by itself.
            e["pictures"] = nlohmann::json::array({{{"id", hex_id(rng)}, {"mimeType", "image/png"}}});
            break;
        case 1:
            e["kind"] = "tool";
            e["id"] = "t-" + hex_id(rng);
            e["at"] = "2026-12-17T09:32:45.000Z";
            e["title"] = prose(rng, 8);
            e["status"] = "completed";
            e["toolKind"] = "edit";
            e["rawInput"] = {{"file_path", "/home/user/project/src/file.cpp"},
                             {"old_string", prose(rng, 30)},
                             {"new_string", prose(rng, 30)},
                             {"options", {{"replace_all", false}, {"limit", 200}, {"offset", -3}}}};
            e["changes"] = nlohmann::json::array(
                {{{"path", "src/a.cpp"}, {"added", 12}, {"removed", 3}, {"deleted", false}},
                 {{"path", "src/b.cpp"}, {"added", 1}, {"removed", 0}, {"deleted", false}}});
            break;
        default:
            e["kind"] = "unprompted";
            e["id"] = "u-" + hex_id(rng);
            e["at"] = "2026-12-17T09:32:46.500Z";
            // Mixes integers with fractions of short and long decimal form, so number reading and
            // writing get real work: entry 2 has a cost of about 0.0246 and a ratio of 1/3.
            e["usage"] = {{"input", rng.below(100000)}, {"output", rng.below(10000)}, {"cost", 0.0123 * (i % 17)},
                          {"cacheRead", rng.below(5000)}, {"ratio", 1.0 / (1 + i % 7)}};
            e["monitors"] = nlohmann::json::array();
            for (int m = 0; m < 3; ++m)
                e["monitors"].push_back({{"id", hex_id(rng)}, {"command", prose(rng, 10)}, {"purpose", prose(rng, 12)}});
            e["nested"] = {{"a", {{"b", {{"c", {{"d", nlohmann::json::array({1, 2.5, "x", nullptr, true})}}}}}}}};
            break;
        }
        doc.push_back(std::move(e));
    }
    // The text comes from our own writer, and every reader measured in this program's document
    // figures gets these same bytes.
    return json::dump(doc);
}

// Made on first use and kept for the life of the process, so references to it stay valid and later
// calls cost next to nothing.
std::string const& document() {
    static std::string const doc = make_document(small() ? 300 : 20000);
    return doc;
}

// One tree serves both writers, so they differ only in how they write it. Callers fetch it before
// their timed loop, which keeps the parse out of the figures.
nlohmann::json const& parsed_document() {
    static nlohmann::json const v = nlohmann::json::parse(document());
    return v;
}

void BM_ReadBuffered(benchmark::State& state) {
    auto const& doc = document();
    for (auto _ : state) {
        auto r = json::parse_buffered(doc);
        if (!r)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadBuffered)->Unit(benchmark::kMillisecond);

void BM_ReadNlohmann(benchmark::State& state) { corvane::bench::parse_with_nlohmann(state, document()); }
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);

void BM_WriteOurs(benchmark::State& state) {
    auto const& v = parsed_document();
    for (auto _ : state) {
        std::string out = json::dump(v);
        benchmark::DoNotOptimize(out);
    }
    // The bytes counted are those of the source document, for our writer and nlohmann's alike, so
    // the two rates share one measure.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);

void BM_WriteNlohmann(benchmark::State& state) {
    auto const& v = parsed_document();
    for (auto _ : state) {
        std::string out = v.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);

// In a fresh process: the seconds of one cold write named `name` of the document in `path`.
std::optional<double> cold_write(std::string const& name, std::string const& path) {
    // An unknown name is turned down before the file is opened, which lets main offer it to the
    // transcript reader next.
    if (name != "write_ours" && name != "write_nlohmann" && name != "tree_ours" && name != "tree_nlohmann")
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string const doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both tree reads come before the parse further down, so no earlier parse has already grown
    // the heap they are timed on.
    if (name == "tree_ours") {
        return corvane::bench::cpu_seconds([&] {
            auto v = json::parse_value(doc);
            benchmark::DoNotOptimize(v);
        });
    }
    if (name == "tree_nlohmann") {
        return corvane::bench::cpu_seconds([&] {
            auto v = nlohmann::json::parse(doc);
            benchmark::DoNotOptimize(v);
        });
    }
    // Only the writes need this tree; it is built before the clock starts.
    auto const value = nlohmann::json::parse(doc);
    if (name == "write_ours") {
        // The caller knows about how long the text will be (a store file's last size).
        return corvane::bench::cpu_seconds([&] {
            std::string out;
            out.reserve(doc.size());
            json::dump(value, out);
            benchmark::DoNotOptimize(out);
        });
    }
    return corvane::bench::cpu_seconds([&] {
        auto out = value.dump();
        benchmark::DoNotOptimize(out);
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: a child process started for one cold timing must do that work alone,
    // without running the benchmarks or printing any other figure.
    if (auto cold = corvane::bench::cold_request(argc, argv)) {
        std::string const path = argc > 2 ? argv[2] : "";
        auto t = cold_write(*cold, path);
        if (!t) t = corvane::bench::transcript_cold_read(*cold, path);
        if (!t) return 1;
        // The only output of a cold run is its seconds, with nine decimals so that short times
        // keep their digits.
        std::printf("%.9f\n", *t);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The figures asked for, as medians over alternating runs in this process.
    auto const& doc = document();
    // If a filter left out the benchmarks that build these, they are built here, still outside the
    // timed lambdas.
    auto const& value = parsed_document();
    // The results keep the order of the lambdas: 0 is the tape, 1 our tree, 2 nlohmann's tree.
    auto const reads = corvane::bench::alternate(
        corvane::bench::figure_runs(),
        [&] {
            auto r = json::parse_buffered(doc);
            benchmark::DoNotOptimize(r);
        },
        [&] {
            auto v = json::parse_value(doc);
            benchmark::DoNotOptimize(v);
        },
        [&] {
            auto v = nlohmann::json::parse(doc);
            benchmark::DoNotOptimize(v);
        });
    auto const [ours_write, theirs_write] = corvane::bench::medians(
        [&] {
            std::string s;
            s.reserve(doc.size());
            json::dump(value, s);
            benchmark::DoNotOptimize(s);
        },
        [&] {
            auto s = value.dump();
            benchmark::DoNotOptimize(s);
        });
    using corvane::bench::median;
    std::printf("json_document_bytes: %zu\n", doc.size());
    // Megabytes are millions of bytes: 20,000,000 bytes in 0.02 s print as 1000.
    std::printf("json_tape_read_mb_per_s: %.0f\n", static_cast<double>(doc.size()) / median(reads[0]) / 1e6);
    // Their time over ours, so above 1 means ours is faster: 30 ms against 10 ms prints 3.00.
    std::printf("json_tree_read_speedup_vs_nlohmann: %.2f\n", median(reads[2]) / median(reads[1]));
#if CORVANE_BENCH_SIMDJSON
    {
        // The parser is kept across the runs so that it reuses its buffers, and the padded copy is
        // made once, outside the timing; simdjson needs spare bytes after the text because it
        // reads in blocks.
        simdjson::dom::parser parser;
        simdjson::padded_string const padded(doc);
        std::vector<double> times;
        for (int i = 0; i < corvane::bench::figure_runs(); ++i)
            times.push_back(corvane::bench::cpu_seconds([&] {
                auto element = parser.parse(padded);
                benchmark::DoNotOptimize(element);
            }));
        std::printf("simdjson_dom_read_mb_per_s: %.0f\n", static_cast<double>(doc.size()) / median(times) / 1e6);
    }
#else
    std::printf("simdjson_dom_read_mb_per_s: skipped (libsimdjson-dev is missing; run scripts/setup)\n");
#endif
    std::printf("json_write_speedup_vs_nlohmann: %.2f\n", theirs_write / ours_write);

    // The process id keeps benchmark runs going on at the same time from sharing a file.
    auto const path = std::filesystem::temp_directory_path() / ("corvane-json-bench-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement, so the whole document is written out
    // before a child process opens it.
    std::ofstream(path, std::ios::binary) << doc;
    auto const [cold_ours, cold_theirs] = corvane::bench::fresh_medians("write_ours", "write_nlohmann", path.string());
    auto const [tree_ours, tree_theirs] = corvane::bench::fresh_medians("tree_ours", "tree_nlohmann", path.string());
    // Only after both pairs of cold runs, since they all read this file.
    std::filesystem::remove(path);
    // With no usable time for our side the ratio prints as 0.00 instead of dividing by zero.
    std::printf("json_write_speedup_vs_nlohmann_cold: %.2f\n", cold_ours > 0 ? cold_theirs / cold_ours : 0.0);
    std::printf("json_tree_read_speedup_vs_nlohmann_cold: %.2f\n", tree_ours > 0 ? tree_theirs / tree_ours : 0.0);

    corvane::bench::print_index_read_figures();
    corvane::bench::print_transcript_read_figures();
    return 0;
}
