// A session whose transcript grows to about 20 MB by 10,000 appended entries, each change sent to
// the store writer as the supervisor sends it (a copy of the whole transcript, and the index), at
// the pace of a streaming agent (one entry every 2 ms). Prints
//   store_write_amplification: X     bytes written to disk / final transcript size
//   store_transcript_writes: N       transcript files written (the rest were coalesced away)
//   store_write_median_ms: T         per transcript write: the file written (a fresh one, or the
//                                    replaced file kept from the write before), fsync and rename
//   store_serialize_median_ms: S     per transcript write: turning the entries into JSON text
//   store_staleness_{median,p99}_ms  from an entry's change to the first file on disk holding it
//   store_writer_file_busy_ms_per_s  the writer's file writes (fsync and rename included) per
//                                    second of streaming
// (amplification is information only: a faster writer rewrites the latest file more often). Then,
// one transcript of 1, 5 and 21 MB written whole after one appended entry, fsync included, by
// today's writer (entries put together as text again from the text cache, and written over the
// file the write before replaced) and by the whole serialise into a fresh string and a fresh
// temporary file it replaced, in turn each round:
//   store_write_ms_{1,5,21}mb, store_whole_serialise_write_ms_{1,5,21}mb
//   store_transcript_copy_ms_21mb    the supervisor's copy of the whole transcript, timed apart
//   store_write_file_synced_ms_21mb, store_write_link_aside_ms_21mb, store_write_rename_ms_21mb
//   (and the same but the link for the whole serialise): each write's file written and flushed
//   (ours: the kept file of the write before written over; the whole serialise: a fresh temporary
//   file), the replaced file linked aside to be kept, and the rename over the old file
//   store_write_speedup_vs_whole_serialise: X   (at 21 MB; the whole serialise's median over ours)
// CORVANE_BENCH_SMALL=1: 200 entries at 0.1 ms.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "json/json.hpp"
#include "supervisor/store_writer.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::small;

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
    std::expected<void, std::error_code> overwrite_synced(fs::path const& path, std::string_view bytes) override {
        m_started = Clock::now();
        m_bytes += bytes.size();
        m_last_size = bytes.size();
        return posix_store_files()->overwrite_synced(path, bytes);
    }
    std::expected<void, std::error_code> link(fs::path const& from, fs::path const& to) override {
        return posix_store_files()->link(from, to);
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        auto renamed = posix_store_files()->rename(from, to);
        if (to.filename() == "s-1.json") {
            auto const now = Clock::now();
            m_write_ms.push_back(std::chrono::duration<double, std::milli>(now - m_started).count());
            m_transcript_sizes.push_back(m_last_size);
            m_renamed_at.push_back(now);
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
    std::vector<Clock::time_point> m_renamed_at;

private:
    Clock::time_point m_started;
    std::size_t m_last_size = 0;
};

using bench::median;

// The real file system, timing the last file write (fsync included) and rename of each file name.
class TimingFiles final : public StoreFiles {
public:
    std::expected<std::string, std::error_code> read(fs::path const& path) override {
        return posix_store_files()->read(path);
    }
    std::expected<void, std::error_code> write_synced(fs::path const& path, std::string_view bytes) override {
        auto const start = Clock::now();
        auto written = posix_store_files()->write_synced(path, bytes);
        m_written_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return written;
    }
    std::expected<void, std::error_code> overwrite_synced(fs::path const& path, std::string_view bytes) override {
        auto const start = Clock::now();
        auto written = posix_store_files()->overwrite_synced(path, bytes);
        m_written_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return written;
    }
    std::expected<void, std::error_code> link(fs::path const& from, fs::path const& to) override {
        auto const start = Clock::now();
        auto linked = posix_store_files()->link(from, to);
        m_linked_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return linked;
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        auto const start = Clock::now();
        auto renamed = posix_store_files()->rename(from, to);
        m_renamed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return renamed;
    }
    std::expected<void, std::error_code> remove(fs::path const& path) override {
        return posix_store_files()->remove(path);
    }

    // The last write_synced or overwrite_synced: the new or kept file written and flushed.
    double m_written_ms = 0;
    double m_linked_ms = 0;   // the last link of the replaced file aside
    double m_renamed_ms = 0;  // the last rename over the target
};

TranscriptEntry entry(std::size_t i, std::size_t text_bytes) {
    TranscriptEntry::Message message;
    message.id = "m-" + std::to_string(i);
    message.role = i % 2 ? Role::Claude : Role::Person;
    message.at = "2026-12-17T09:32:44.123Z";
    std::string text;
    text.reserve(text_bytes + 16);
    static constexpr std::string_view words[] = {"the ", "agent ", "reads ", "src/main.cpp ", "and ", "writes ",
                                                 "tests ", "café ", "\"quoted\" ", "line\n"};
    for (std::size_t w = i; text.size() < text_bytes; ++w) text += words[w % std::size(words)];
    message.text = std::move(text);
    return TranscriptEntry{std::move(message)};
}

struct Figures {
    double amplification = 0;
    std::size_t writes = 0;
    double write_ms = 0;
    double serialize_ms = 0;
    double stale_median_ms = 0;
    double stale_p99_ms = 0;
    double busy_ms_per_s = 0;
};
Figures figures;

void BM_StreamingTranscript(benchmark::State& state) {
    std::size_t const entries = small() ? 200 : 10'000;
    auto const interval = std::chrono::microseconds(small() ? 100 : 2000);
    constexpr std::size_t text_bytes = 1900;  // about 2 KB per entry once written
    for (auto _ : state) {
        bench::TempFolder const temp("corvane-store-bench");
        fs::path const& folder = temp.path();
        auto files = std::make_shared<CountingFiles>();
        auto store = SessionStore::open(folder, files);
        std::vector<TranscriptEntry> live;
        std::vector<Clock::time_point> sent_at;  // when entry i was sent
        IndexedSession indexed;
        indexed.session.id = "s-1";
        {
            StoreWriter writer(store);
            auto next = Clock::now();
            for (std::size_t i = 0; i < entries; ++i) {
                live.push_back(entry(i, text_bytes));
                sent_at.push_back(Clock::now());
                // What the supervisor sends under its lock after each change.
                writer.sender().send(StoreWrite::Index::of({indexed}));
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

        // Staleness: from an entry's change to the first file on disk that holds it. A file of k
        // entries is known by its size (each entry's text has a known length).
        std::vector<std::size_t> file_size_with;  // text size of the first k + 1 entries
        std::size_t running = 1;
        for (auto const& e : live) {
            running += json::to_text(e)->size() + 1;
            file_size_with.push_back(running);
        }
        std::vector<double> stale_ms;
        std::size_t covered = 0;  // entries already on disk
        for (std::size_t w = 0; w < files->m_transcript_sizes.size(); ++w) {
            auto const holds = static_cast<std::size_t>(
                std::upper_bound(file_size_with.begin(), file_size_with.end(), files->m_transcript_sizes[w]) -
                file_size_with.begin());
            for (; covered < holds && covered < sent_at.size(); ++covered)
                stale_ms.push_back(
                    std::chrono::duration<double, std::milli>(files->m_renamed_at[w] - sent_at[covered]).count());
        }
        figures.stale_median_ms = median(stale_ms);
        figures.stale_p99_ms = bench::quantile(stale_ms, 0.99);
        double write_ms_total = 0;
        for (double ms : files->m_write_ms) write_ms_total += ms;
        double const streamed_s = std::chrono::duration<double>(sent_at.back() - sent_at.front()).count();
        figures.busy_ms_per_s = streamed_s > 0 ? write_ms_total / streamed_s : 0;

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
    }
}
BENCHMARK(BM_StreamingTranscript)->Iterations(1)->Unit(benchmark::kMillisecond);

// One transcript written whole after each appended entry, the two ways, in turn.
void print_whole_write_figures() {
    constexpr std::size_t text_bytes = 1900;
    std::vector<std::size_t> const sizes_mb = small() ? std::vector<std::size_t>{1} : std::vector<std::size_t>{1, 5, 21};
    int const rounds = small() ? 3 : 9;
    for (std::size_t const mb : sizes_mb) {
        bench::TempFolder const temp("corvane-store-bench");
        fs::path const& folder = temp.path();
        auto files = std::make_shared<TimingFiles>();
        auto store = SessionStore::open(folder, files);
        std::vector<TranscriptEntry> live;
        std::size_t const count = mb * 1'000'000 / 2050;
        for (std::size_t i = 0; i < count; ++i) live.push_back(entry(i, text_bytes));
        TranscriptTexts texts;
        (void)texts.text("s-1", std::vector<TranscriptEntry>(live));  // the write before
        // The path the writer had before: the whole transcript serialised into a fresh string, a
        // fresh temporary file written and flushed, renamed over the target.
        auto const whole_target = store.transcripts_folder() / "s-2.json";
        auto const whole_write = [&] {
            if (auto text = json::to_text(live)) (void)write_file_atomically(*files, whole_target, *text);
        };
        whole_write();  // the file the whole write replaces
        // Ours keeps the replaced file from its second write on: the steady state is measured.
        if (auto text = texts.text("s-1", std::vector<TranscriptEntry>(live))) {
            (void)store.write_transcript_text("s-1", *text);
            (void)store.write_transcript_text("s-1", *text);
        }
        std::vector<double> ours, whole, copies;
        // Each side's split: the file written and flushed, the link aside (ours) and the rename
        // (the rest is the text).
        std::vector<double> ours_file, ours_link, ours_rename, whole_file, whole_rename;
        for (int round = 0; round < rounds; ++round) {
            live.push_back(entry(live.size(), text_bytes));
            std::vector<TranscriptEntry> sent;
            copies.push_back(bench::seconds([&] { sent = live; }));
            files->m_linked_ms = 0;  // files under the size that pays for a kept file link nothing
            ours.push_back(bench::seconds([&] {
                if (auto text = texts.text("s-1", std::move(sent))) store.write_transcript_text("s-1", *text);
            }));
            ours_file.push_back(files->m_written_ms);
            ours_link.push_back(files->m_linked_ms);
            ours_rename.push_back(files->m_renamed_ms);
            whole.push_back(bench::seconds(whole_write));
            whole_file.push_back(files->m_written_ms);
            whole_rename.push_back(files->m_renamed_ms);
        }
        std::printf("store_write_ms_%zumb: %.2f\n", mb, median(ours) * 1e3);
        std::printf("store_whole_serialise_write_ms_%zumb: %.2f\n", mb, median(whole) * 1e3);
        if (mb == sizes_mb.back()) {
            std::printf("store_transcript_copy_ms_%zumb: %.2f\n", mb, median(copies) * 1e3);
            // Where the time goes (medians of each part; they need not add up to the whole's median).
            std::printf("store_write_file_synced_ms_%zumb: %.2f\n", mb, median(ours_file));
            std::printf("store_write_link_aside_ms_%zumb: %.2f\n", mb, median(ours_link));
            std::printf("store_write_rename_ms_%zumb: %.2f\n", mb, median(ours_rename));
            std::printf("store_whole_serialise_file_synced_ms_%zumb: %.2f\n", mb, median(whole_file));
            std::printf("store_whole_serialise_rename_ms_%zumb: %.2f\n", mb, median(whole_rename));
            std::printf("store_write_speedup_vs_whole_serialise: %.2f\n", median(whole) / median(ours));
        }
    }
}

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
    std::printf("store_staleness_median_ms: %.1f\n", corvane::figures.stale_median_ms);
    std::printf("store_staleness_p99_ms: %.1f\n", corvane::figures.stale_p99_ms);
    std::printf("store_writer_file_busy_ms_per_s: %.1f\n", corvane::figures.busy_ms_per_s);
    corvane::print_whole_write_figures();
    return 0;
}
