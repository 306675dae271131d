// A session whose transcript grows to about 20 MB by 10,000 appended entries, each change sent to
// the store writer as the supervisor sends it (a copy of the whole transcript, and the index), at
// the pace of a streaming agent (one entry every 2 ms). Prints
//   store_write_amplification: X     bytes written to disk / final transcript size
//   store_transcript_writes: N       transcript files written (the rest were coalesced away)
//   store_write_median_ms: T         per transcript write: temporary file, fsync and rename
//   store_serialize_median_ms: S     per transcript write: turning the entries into JSON text
// CORVANE_BENCH_SMALL=1: 200 entries at 0.1 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "supervisor/store_writer.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool small() {
    char const* v = std::getenv("CORVANE_BENCH_SMALL");
    return v && *v && std::string_view(v) != "0";
}

// The real file system, counting bytes and timing each transcript file's write.
class CountingFiles final : public StoreFiles {
public:
    std::expected<std::string, std::error_code> read(fs::path const& path) override {
        return posix_store_files()->read(path);
    }
    std::expected<void, std::error_code> write_synced(fs::path const& path, std::string_view bytes) override {
        m_started = Clock::now();
        m_bytes += bytes.size();
        m_last_size = bytes.size();
        return posix_store_files()->write_synced(path, bytes);
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        auto renamed = posix_store_files()->rename(from, to);
        if (to.filename() == "s-1.json") {
            m_write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m_started).count());
            m_transcript_sizes.push_back(m_last_size);
        }
        return renamed;
    }
    std::expected<void, std::error_code> remove(fs::path const& path) override {
        return posix_store_files()->remove(path);
    }

    // Read after the writer has stopped.
    std::uint64_t m_bytes = 0;
    std::vector<double> m_write_ms;
    std::vector<std::size_t> m_transcript_sizes;

private:
    Clock::time_point m_started;
    std::size_t m_last_size = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TranscriptEntry entry(std::size_t i, std::size_t text_bytes) {
    TranscriptEntry::Message message;
    message.id = "m-" + std::to_string(i);
    message.role = i % 2 ? Role::Claude : Role::Person;
    message.at = "2026-12-17T09:32:44.123Z";
    std::string& text = message.text;
    text.reserve(text_bytes + 16);
    static constexpr std::string_view words[] = {"the ", "agent ", "reads ", "src/main.cpp ", "and ", "writes ",
                                                 "tests ", "café ", "\"quoted\" ", "line\n"};
    for (std::size_t w = i; text.size() < text_bytes; ++w) text += words[w % std::size(words)];
    return TranscriptEntry{std::move(message)};
}

struct Figures {
    double amplification = 0;
    std::size_t writes = 0;
    double write_ms = 0;
    double serialize_ms = 0;
};
Figures figures;

void BM_StreamingTranscript(benchmark::State& state) {
    std::size_t const entries = small() ? 200 : 10'000;
    auto const interval = std::chrono::microseconds(small() ? 100 : 2000);
    constexpr std::size_t text_bytes = 1900;  // about 2 KB per entry once written
    for (auto _ : state) {
        char folder_pattern[] = "/tmp/corvane-store-bench-XXXXXX";
        fs::path const folder = ::mkdtemp(folder_pattern);
        auto files = std::make_shared<CountingFiles>();
        auto store = SessionStore::open(folder, files);
        std::vector<TranscriptEntry> live;
        IndexedSession indexed;
        indexed.session.id = "s-1";
        {
            StoreWriter writer(store);
            auto next = Clock::now();
            for (std::size_t i = 0; i < entries; ++i) {
                live.push_back(entry(i, text_bytes));
                // What the supervisor sends under its lock after each change.
                writer.sender().send(StoreWrite::Index{{indexed}});
                writer.sender().send(StoreWrite::Transcript{"s-1", live, {}});
                next += interval;
                std::this_thread::sleep_until(next);
            }
            (void)writer.flush(std::chrono::minutes(10));
        }
        auto const final_size = fs::file_size(folder / "sessions" / "transcripts" / "s-1.json");
        figures.amplification = static_cast<double>(files->m_bytes) / static_cast<double>(final_size);
        figures.writes = files->m_write_ms.size();
        figures.write_ms = median(files->m_write_ms);

        // Serialising the transcript at sizes spread over the run (the writer's own share).
        std::vector<double> serialize_ms;
        for (std::size_t k = 1; k <= 15; ++k) {
            std::vector<TranscriptEntry> const part(live.begin(), live.begin() + live.size() * k / 15);
            auto const start = Clock::now();
            auto text = json::to_text(part);
            benchmark::DoNotOptimize(text);
            serialize_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        figures.serialize_ms = median(serialize_ms);
        state.counters["final_mb"] = static_cast<double>(final_size) / 1e6;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}
BENCHMARK(BM_StreamingTranscript)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("store_write_amplification: %.2f\n", corvane::figures.amplification);
    std::printf("store_transcript_writes: %zu\n", corvane::figures.writes);
    std::printf("store_write_median_ms: %.3f\n", corvane::figures.write_ms);
    std::printf("store_serialize_median_ms: %.3f\n", corvane::figures.serialize_ms);
    return 0;
}
