// The cost of a streaming session through the supervisor: 10,000 entries of about 2 KB (a
// transcript of about 20 MB), one every 2 ms, each one `upsert_entry` and `session_changed` under
// the lock, with a host that drops events and the real store writer over the real file system,
// on the real clock with a transcript write interval of 2 s. Prints
//   live_transcript_run_s: S                 how long the stream took
//   live_transcript_write_amplification: X   bytes of the transcript file written / its final size
//   live_transcript_writes: N                transcript files written
//   live_transcript_copies: C                whole-transcript copies sent to the writer
//   live_chunk_lock_us_first: A              median lock time of one entry, first tenth of the run
//   live_chunk_lock_us_last: B               the same, last tenth
//   live_message_chunk_lock_us: M            the same while one message grows to 1 MB in 100-byte chunks
//   lock_hold_max_ms_{1k,10k,50k}: L        the longest the lock is held (from taking it to letting
//                                            it go) by one streamed chunk (an agent_message_chunk
//                                            update applied as the dispatch applies it) or one
//                                            transcript write of a session with that many entries,
//                                            once its first write is made
//   lock_hold_first_write_ms_50k: F          that first write (whole, once per session and run)
//   delivery_p99_ms_50_sessions: D           p99 time from a chunk being ready to it being applied,
//                                            50 sessions streaming at once, one of them at 50k
//                                            entries, with the store writes every 2 s, each
//                                            session applying what waits as its inbox thread does
// The lock at scale (every hold from taking the lock to letting it go, after the sessions' first
// writes, as after a restore):
//   index_write_lock_hold_max_ms_2000_sessions   one session changed and the index written, among
//                                                2,000 sessions
//   delivery_p99_ms_50_of_2000_sessions          as delivery_p99_ms_50_sessions, 50 sessions at 50
//                                                chunks a second among 2,000, each with a usage
//                                                update every second (the index is written too)
//   lock_hold_max_ms_50_of_2000_sessions         the longest hold of those streams' chunks
//   lock_hold_max_ms_after_move_50k              an entry of a 50k-entry transcript moved to its end,
//                                                and the write after it
//   lock_hold_max_ms_after_drop_50k              an entry removed from its middle, and the write
//   lock_hold_max_ms_after_move_200k             as after_move_50k, in a transcript of 200k entries
//                                                of 400 bytes of text
//   lock_hold_max_ms_subagent_50k                chunks streamed into a subagent's transcript of 50k
//                                                entries, with a write every 50 chunks
//   lock_hold_max_ms_32mb_message                one message grown to 32 MB in 4 KB chunks, on the
//                                                real 2 s write interval (the writes happen inside
//                                                the chunks' holds)
//   find_lock_hold_max_ms_2000x200               the longest a competing call waits for the lock
//                                                while finds over 2,000 sessions of 200 entries
//                                                (100 bytes a message) run back to back
//   transcript_lock_hold_max_ms_20mb             the same while a 20 MB transcript is fetched back
//                                                to back (sessions_transcript)
// Compare the amplification with store_bench's store_write_amplification, the same stream sent per
// change. The benchmark runs on the default heap, as the program does.
// CORVANE_BENCH_SMALL=1: 200 entries at 0.1 ms, a message of 20 KB; the lock figures with
// 100/200/500 entries and 5 sessions; the lock at scale with 100 sessions, 500 entries (2,000 for
// the 200k move), a 1 MB
// message, 100 x 20 entries and a 1 MB transcript (the names keep their full-size suffixes).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/entries.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::median;
using bench::small;

// The real file system, counting the bytes and files of one session's transcript.
class CountingFiles final : public StoreFiles {
public:
    std::expected<std::string, std::error_code> read(fs::path const& path) override {
        return posix_store_files()->read(path);
    }
    std::expected<void, std::error_code> write_synced(fs::path const& path, std::string_view bytes) override {
        if (path.filename().string().starts_with("s-1.tmp-")) {
            transcript_bytes += bytes.size();
            ++transcript_writes;
        }
        return posix_store_files()->write_synced(path, bytes);
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        return posix_store_files()->rename(from, to);
    }
    std::expected<void, std::error_code> remove(fs::path const& path) override {
        return posix_store_files()->remove(path);
    }

    std::atomic<std::uint64_t> transcript_bytes = 0;
    std::atomic<std::size_t> transcript_writes = 0;
};

TranscriptEntry entry(std::size_t i, std::size_t text_bytes) {
    entry::Message message;
    message.id = "m-" + std::to_string(i);
    message.role = i % 2 ? Role::Claude : Role::Person;
    message.at = "2026-12-17T09:32:44.123Z";
    static constexpr std::string_view words[] = {"the ", "agent ", "reads ", "src/main.cpp ", "and ", "writes ",
                                                 "tests ", "café ", "\"quoted\" ", "line\n"};
    for (std::size_t w = i; message.text.size() < text_bytes; ++w) message.text += words[w % std::size(words)];
    return message;
}

struct Figures {
    double run_s = 0;
    double amplification = 0;
    std::size_t writes = 0;
    std::size_t copies = 0;
    double first_us = 0;
    double last_us = 0;
    double message_us = 0;
    double lock_max_ms[3] = {0, 0, 0};
    double first_write_ms = 0;
    double delivery_p99_ms = 0;
    double index_write_max_ms = 0;
    double delivery_among_p99_ms = 0;
    double delivery_among_hold_max_ms = 0;
    double after_move_max_ms = 0;
    double after_drop_max_ms = 0;
    double after_move_200k_max_ms = 0;
    double subagent_max_ms = 0;
    double big_message_max_ms = 0;
    double find_max_ms = 0;
    double transcript_max_ms = 0;
};
Figures figures;

// A supervisor whose store writes pass through a counter on their way to the real writer.
struct Rig {
    bench::QuietHost host;
    fs::path folder;
    std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
    std::optional<StoreWriter> writer;
    std::atomic<std::size_t> copies = 0;
    std::jthread relay;
    std::shared_ptr<Supervisor> supervisor;

    explicit Rig(std::size_t sessions = 1) {
        folder = bench::make_temp_folder("corvane-live-bench");
        auto store = SessionStore::open(folder, files);
        writer.emplace(store);
        auto [sender, receiver] = channel<StoreWrite>();
        relay = std::jthread([this, receiver = std::move(receiver)]() mutable {
            while (auto write = receiver.recv()) {
                if (std::holds_alternative<StoreWrite::Transcript>(*write)) ++copies;
                writer->sender().send(std::move(*write));
            }
        });
        supervisor = Supervisor::create(SupervisorOptions{
            .host = host, .store = store, .store_writes = std::move(sender), .site = "", .client_version = "0.0.0",
            .remote_control_prefix = "https://remote.test/", .data_folder = folder});
        auto state = supervisor->lock();
        for (std::size_t n = 1; n <= sessions; ++n) {
            Session session;
            session.id = "s-" + std::to_string(n);
            session.project_id = "p";
            session.started_at = "2026-12-17T09:32:44.123Z";
            supervisor->insert_session(*state, session.id,
                                       supervisor->new_slot(rebuild_from_transcript(session, {}, {}), folder, folder));
        }
    }
    // Entries put in place without publication (a restored transcript).
    void fill(std::string const& id, std::size_t entries, std::size_t text_bytes = 1900) {
        auto state = supervisor->lock();
        auto& slot = state->sessions.at(id);
        for (std::size_t i = 0; i < entries; ++i) slot.live.entries.push_back(entry(i, text_bytes));
        reindex_main_entries(slot.live);
    }
    // A subagent's transcript put in place the same way.
    void fill_keyed(std::string const& id, std::string const& key, std::size_t entries) {
        auto state = supervisor->lock();
        auto& live = state->sessions.at(id).live;
        auto& list = live.keyed_transcripts[key];
        for (std::size_t i = 0; i < entries; ++i) list.push_back(entry(i, 1900));
        Subagent subagent;
        subagent.id = key;
        subagent.state = SubagentState::Running;
        live.session.subagents.push_back(subagent);
    }
    // Runs `change` under the lock with the session; the hold in milliseconds.
    template <class F>
    double held(std::string const& id, F const& change) {
        auto state = supervisor->lock();
        auto const start = Steady::now();
        change(*state, state->sessions.at(id));
        return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
    // One transcript write of the session, as the flush timer or a turn's end makes it; the hold.
    double write(std::string const& id) {
        auto state = supervisor->lock();
        auto const start = Steady::now();  // the hold, not the wait for the lock
        supervisor->publish_sessions(*state, id);
        return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
    // `count` chunks of the session's growing message, applied under one lock as the dispatch
    // applies the agent's updates an inbox thread took at once, with their publication; the hold,
    // in milliseconds.
    double chunk(std::string const& id, std::size_t count = 1) {
        static nlohmann::json const update = {
            {"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", "a chunk of text that the agent streams, "}}}};
        auto state = supervisor->lock();
        auto const start = Steady::now();
        auto& slot = state->sessions.at(id);
        for (std::size_t i = 0; i < count; ++i) apply_session_update(slot.live, update, false);
        supervisor->session_changed(*state, slot);
        return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    }
    // One change as transcript building makes it, with its publication; the lock's hold time.
    double change(TranscriptEntry e) {
        auto const start = Steady::now();
        auto state = supervisor->lock();
        auto& slot = state->sessions.at("s-1");
        upsert_entry(slot.live, std::nullopt, std::move(e));
        supervisor->session_changed(*state, slot);
        return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
    }
    // The supervisor goes first (its pending flush is queued), then the relay, then the writer.
    void finish() {
        supervisor.reset();
        relay.join();
        writer.reset();
    }
    ~Rig() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

void BM_LiveTranscript(benchmark::State& state) {
    std::size_t const entries = small() ? 200 : 10'000;
    auto const interval = std::chrono::microseconds(small() ? 100 : 2000);
    for (auto _ : state) {
        Rig rig;
        std::vector<double> lock_us;
        auto const started = Steady::now();
        auto next = started;
        for (std::size_t i = 0; i < entries; ++i) {
            lock_us.push_back(rig.change(entry(i, 1900)));
            next += interval;
            std::this_thread::sleep_until(next);
        }
        figures.run_s = std::chrono::duration<double>(Steady::now() - started).count();
        rig.finish();
        auto const final_size = fs::file_size(rig.folder / "sessions" / "transcripts" / "s-1.json");
        figures.amplification = static_cast<double>(rig.files->transcript_bytes) / static_cast<double>(final_size);
        figures.writes = rig.files->transcript_writes;
        figures.copies = rig.copies;
        std::size_t const tenth = std::max<std::size_t>(1, entries / 10);
        figures.first_us = median({lock_us.begin(), lock_us.begin() + static_cast<std::ptrdiff_t>(tenth)});
        figures.last_us = median({lock_us.end() - static_cast<std::ptrdiff_t>(tenth), lock_us.end()});
    }
}
BENCHMARK(BM_LiveTranscript)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrowingMessage(benchmark::State& state) {
    std::size_t const message_bytes = small() ? 20'000 : 1'000'000;
    for (auto _ : state) {
        Rig rig;
        std::vector<double> lock_us;
        entry::Message message;
        message.id = "m-long";
        message.role = Role::Claude;
        message.at = "2026-12-17T09:32:44.123Z";
        std::string const chunk(100, 'x');
        while (message.text.size() < message_bytes) {
            message.text += chunk;
            lock_us.push_back(rig.change(message));
        }
        rig.finish();
        figures.message_us = median(lock_us);
    }
}
BENCHMARK(BM_GrowingMessage)->Iterations(1)->Unit(benchmark::kMillisecond);

// A session of n entries streams a message: every chunk's hold and a write every 50 chunks (the
// interval's writes, made at once here), after the session's first write.
void BM_LockHold(benchmark::State& state) {
    std::size_t const sizes[3] = {1'000, 10'000, 50'000};
    std::size_t const small_sizes[3] = {100, 200, 500};
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            std::size_t const n = small() ? small_sizes[k] : sizes[k];
            Rig rig;
            rig.fill("s-1", n);
            double const first = rig.write("s-1");
            if (k == 2) figures.first_write_ms = first;
            double longest = 0;
            for (int i = 0; i < (small() ? 100 : 1000); ++i) {
                longest = std::max(longest, rig.chunk("s-1"));
                if (i % 50 == 49) longest = std::max(longest, rig.write("s-1"));
            }
            figures.lock_max_ms[k] = longest;
            rig.finish();
        }
    }
}
BENCHMARK(BM_LockHold)->Iterations(1)->Unit(benchmark::kMillisecond);

// One session's stream, paced as its inbox thread takes it: a chunk is due every `every` from
// `due`; when the thread wakes it hands every chunk due by then (up to the inbox's batch limit) to
// `apply` at once, and records each chunk's delay from when it was due to when `apply` returned.
template <class Apply>
void paced_stream(Steady::time_point started, Steady::time_point due, Steady::duration every,
                  Steady::duration run_for, std::vector<double>& delays, Apply apply) {
    std::vector<Steady::time_point> waiting;
    while (Steady::now() - started < run_for) {
        due += every;
        std::this_thread::sleep_until(due);
        waiting.assign(1, due);
        for (auto const now = Steady::now(); due + every <= now && waiting.size() < inbox_batch_limit;) {
            due += every;
            waiting.push_back(due);
        }
        apply(waiting.size());
        auto const applied = Steady::now();
        for (auto const when : waiting) delays.push_back(std::chrono::duration<double, std::milli>(applied - when).count());
    }
}

// 50 sessions stream at once, each from a thread of its own, one chunk every 2 ms, with the real
// 2 s write interval; one session holds 50k entries. A chunk's delivery is the time from when it
// was due to when it was applied and the lock let go. Each thread works as a session's inbox
// thread does: when it wakes it applies every chunk due by then (up to the inbox's batch limit)
// under one lock, so a late thread catches up instead of taking the lock once per chunk.
void BM_Delivery(benchmark::State& state) {
    std::size_t const sessions = small() ? 5 : 50;
    std::size_t const big = small() ? 500 : 50'000;
    auto const run_for = small() ? std::chrono::milliseconds(500) : std::chrono::milliseconds(6000);
    for (auto _ : state) {
        Rig rig(sessions);
        rig.fill("s-1", big);
        (void)rig.write("s-1");  // its first, whole write is made before the run, as after a restore
        std::vector<std::vector<double>> delays(sessions);
        std::vector<std::jthread> streams;
        auto const started = Steady::now();
        for (std::size_t n = 0; n < sessions; ++n) {
            streams.emplace_back([&, n] {
                std::string const id = "s-" + std::to_string(n + 1);
                paced_stream(started, started, std::chrono::milliseconds(2), run_for, delays[n],
                             [&](std::size_t count) { (void)rig.chunk(id, count); });
            });
        }
        streams.clear();
        std::vector<double> all;
        for (auto const& d : delays) all.insert(all.end(), d.begin(), d.end());
        figures.delivery_p99_ms = bench::quantile(all, 0.99);
        rig.finish();
    }
}
BENCHMARK(BM_Delivery)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- The lock at scale ----------------------------------------------------------------------

std::size_t many_sessions() { return small() ? 100 : 2000; }

// Every session's record as a page shows it (a title, a last message), its transcripts shared and
// the first index written, as after a restore.
void settle(Rig& rig, std::size_t sessions) {
    auto state = rig.supervisor->lock();
    for (std::size_t n = 1; n <= sessions; ++n) {
        auto& session = state->sessions.at("s-" + std::to_string(n)).live.session;
        session.title = "Session " + std::to_string(n) + " refactors the modules";
        session.last_message = std::string(400, 'x');
        session.started_at = fmt::format("2026-12-17T09:{:02}:{:02}.{:03}Z", n / 3600 % 60, n / 60 % 60, n % 1000);
    }
    // The transcripts shared as a restore shares them, and one index written.
    for (auto& [id, slot] : state->sessions) Supervisor::sync_transcripts(slot);
    rig.supervisor->publish_sessions(*state);
}

void BM_IndexWrite(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig(many_sessions());
        settle(rig, many_sessions());
        double longest = 0;
        for (int i = 0; i < 200; ++i) {
            std::string const id = "s-" + std::to_string(i % many_sessions() + 1);
            longest = std::max(longest, rig.held(id, [&](SupervisorState& locked, SessionSlot& slot) {
                slot.live.session.context = ContextUse{static_cast<std::uint64_t>(i + 1), 200000};
                slot.live.dirty = true;
                rig.supervisor->session_changed(locked, slot);
                rig.supervisor->publish_sessions(locked);
            }));
        }
        figures.index_write_max_ms = longest;
        rig.finish();
    }
}
BENCHMARK(BM_IndexWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

// 50 of 2,000 sessions stream, each from a thread of its own at 50 chunks a second, each with a
// usage update every second; delivery as in BM_Delivery.
void BM_DeliveryAmongMany(benchmark::State& state) {
    std::size_t const streaming = small() ? 5 : 50;
    auto const run_for = small() ? std::chrono::milliseconds(500) : std::chrono::milliseconds(6000);
    static nlohmann::json const chunk = {
        {"sessionUpdate", "agent_message_chunk"},
        {"content", {{"type", "text"}, {"text", "a chunk of text that the agent streams, "}}}};
    for (auto _ : state) {
        Rig rig(many_sessions());
        settle(rig, many_sessions());
        {
            auto locked = rig.supervisor->lock();
            for (std::size_t n = 1; n <= streaming; ++n) {
                auto& live = locked->sessions.at("s-" + std::to_string(n)).live;
                live.session.state = SessionState::Working;
                live.turns_in_flight = 1;
            }
        }
        std::vector<std::vector<double>> delays(streaming);
        std::vector<double> holds(streaming, 0.0);
        std::vector<std::jthread> streams;
        auto const started = Steady::now();
        for (std::size_t n = 0; n < streaming; ++n) {
            streams.emplace_back([&, n] {
                std::string const id = "s-" + std::to_string(n + 1);
                std::uint64_t used = 1000;
                std::size_t sent = 0;
                auto const first = started + std::chrono::microseconds(400 * n);  // the streams do not start at once
                paced_stream(started, first, std::chrono::milliseconds(20), run_for, delays[n], [&](std::size_t count) {
                    holds[n] = std::max(holds[n], rig.held(id, [&](SupervisorState& locked, SessionSlot& slot) {
                        for (std::size_t k = 0; k < count; ++k) {
                            apply_session_update(slot.live, chunk, false);
                            if (++sent % 50 == 0)
                                apply_session_update(slot.live,
                                                     {{"sessionUpdate", "usage_update"}, {"used", used += 100}, {"size", 200000}},
                                                     false);
                        }
                        rig.supervisor->session_changed(locked, slot);
                    }));
                });
            });
        }
        streams.clear();
        std::vector<double> all;
        for (auto const& d : delays) all.insert(all.end(), d.begin(), d.end());
        figures.delivery_among_p99_ms = bench::quantile(all, 0.99);
        figures.delivery_among_hold_max_ms = *std::ranges::max_element(holds);
        rig.finish();
    }
}
BENCHMARK(BM_DeliveryAmongMany)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 50k-entry transcript: entries from its middle moved to its end (a late steer), or removed
// (dropped waiting messages), each followed by its write; and a 200k-entry one (of shorter
// entries, 400 bytes of text each) whose middle entries are moved.
void BM_MoveAndDrop(benchmark::State& state) {
    struct Run {
        std::size_t entries;
        std::size_t text_bytes;
        bool drop;
        double* figure;
    };
    Run const runs[] = {{small() ? 500u : 50'000u, 1900, false, &figures.after_move_max_ms},
                        {small() ? 500u : 50'000u, 1900, true, &figures.after_drop_max_ms},
                        {small() ? 2000u : 200'000u, 400, false, &figures.after_move_200k_max_ms}};
    for (auto _ : state) {
        for (auto const& [n, text_bytes, drop, figure] : runs) {
            Rig rig;
            rig.fill("s-1", n, text_bytes);
            (void)rig.write("s-1");
            double longest = 0;
            for (int i = 0; i < 50; ++i) {
                longest = std::max(longest, rig.held("s-1", [&](SupervisorState& locked, SessionSlot& slot) {
                    auto& live = slot.live;
                    std::size_t const middle = live.entries.size() / 2;
                    if (drop) {
                        std::string const id = live.entries[middle].id();
                        (void)remove_main_entry(live, middle);
                        live.events.emplace_back(SessionEvent::EntryRemoved{live.session.id, id, std::nullopt});
                    } else {
                        std::string const last = live.entries.back().id();
                        move_entry_after(live, live.entries[middle], last);
                    }
                    rig.supervisor->session_changed(locked, slot);
                    rig.supervisor->publish_sessions(locked, std::string("s-1"));
                }));
            }
            *figure = longest;
            rig.finish();
        }
    }
}
BENCHMARK(BM_MoveAndDrop)->Iterations(1)->Unit(benchmark::kMillisecond);

// A subagent whose transcript holds 50k entries streams a message; a write every 50 chunks.
void BM_SubagentStream(benchmark::State& state) {
    std::size_t const n = small() ? 500 : 50'000;
    static nlohmann::json const update = {
        {"sessionUpdate", "agent_message_chunk"},
        {"content", {{"type", "text"}, {"text", "the subagent reports on what it found, "}}},
        {"_meta", {{"claudeCode", {{"parentToolUseId", "toolu_agent_1"}}}}}};
    for (auto _ : state) {
        Rig rig;
        rig.fill_keyed("s-1", "toolu_agent_1", n);
        (void)rig.write("s-1");
        double longest = 0;
        for (int i = 0; i < (small() ? 100 : 1000); ++i) {
            longest = std::max(longest, rig.held("s-1", [&](SupervisorState& locked, SessionSlot& slot) {
                apply_session_update(slot.live, update, false);
                rig.supervisor->session_changed(locked, slot);
            }));
            if (i % 50 == 49) longest = std::max(longest, rig.write("s-1"));
        }
        figures.subagent_max_ms = longest;
        rig.finish();
    }
}
BENCHMARK(BM_SubagentStream)->Iterations(1)->Unit(benchmark::kMillisecond);

// One message grows to 32 MB in 4 KB chunks, a chunk every 0.5 ms, in a working session: its
// writes come every 2 s inside the chunks' holds.
void BM_BigMessage(benchmark::State& state) {
    std::size_t const bytes = small() ? (1u << 20) : (32u << 20);
    std::string const piece(4096, 'y');
    nlohmann::json const update = {{"sessionUpdate", "agent_message_chunk"},
                                   {"content", {{"type", "text"}, {"text", piece}}}};
    for (auto _ : state) {
        Rig rig;
        (void)rig.held("s-1", [](SupervisorState&, SessionSlot& slot) {
            slot.live.session.state = SessionState::Working;
            slot.live.turns_in_flight = 1;
        });
        (void)rig.write("s-1");
        double longest = 0;
        auto next = Steady::now();
        for (std::size_t grown = 0; grown < bytes; grown += piece.size()) {
            longest = std::max(longest, rig.held("s-1", [&](SupervisorState& locked, SessionSlot& slot) {
                apply_session_update(slot.live, update, false);
                rig.supervisor->session_changed(locked, slot);
            }));
            next += std::chrono::microseconds(500);
            std::this_thread::sleep_until(next);
        }
        figures.big_message_max_ms = longest;
        rig.finish();
    }
}
BENCHMARK(BM_BigMessage)->Iterations(1)->Unit(benchmark::kMillisecond);

// The longest wait of a call that takes the lock every 0.2 ms while `reads` run back to back.
template <class Reads>
double competing_wait_max_ms(Rig& rig, Reads const& reads) {
    std::atomic<bool> done = false;
    double longest = 0;
    std::jthread competitor([&] {
        while (!done) {
            auto const asked = Steady::now();
            { auto locked = rig.supervisor->lock(); }
            longest = std::max(longest, std::chrono::duration<double, std::milli>(Steady::now() - asked).count());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    reads();
    done = true;
    competitor.join();
    return longest;
}

void BM_PageReads(benchmark::State& state) {
    for (auto _ : state) {
        {
            std::size_t const sessions = small() ? 100 : 2000;
            Rig rig(sessions);
            for (std::size_t n = 1; n <= sessions; ++n) rig.fill("s-" + std::to_string(n), small() ? 20 : 200, 100);
            settle(rig, sessions);
            figures.find_max_ms = competing_wait_max_ms(rig, [&] {
                for (int i = 0; i < (small() ? 3 : 20); ++i)
                    benchmark::DoNotOptimize(rig.supervisor->find_in_sessions("p", "reads src").size());
            });
            rig.finish();
        }
        {
            Rig rig;
            rig.fill("s-1", small() ? 500 : 10'000);  // about 2 KB an entry
            (void)rig.write("s-1");
            figures.transcript_max_ms = competing_wait_max_ms(rig, [&] {
                for (int i = 0; i < (small() ? 3 : 20); ++i) {
                    (void)rig.held("s-1", [&](SupervisorState& locked, SessionSlot& slot) {
                        upsert_entry(slot.live, std::nullopt, entry(1'000'000 + static_cast<std::size_t>(i), 1900));
                        rig.supervisor->session_changed(locked, slot);
                    });
                    benchmark::DoNotOptimize(rig.supervisor->session_transcript("s-1")->size());
                }
            });
            rig.finish();
        }
    }
}
BENCHMARK(BM_PageReads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("live_transcript_run_s: %.2f\n", corvane::figures.run_s);
    std::printf("live_transcript_write_amplification: %.2f\n", corvane::figures.amplification);
    std::printf("live_transcript_writes: %zu\n", corvane::figures.writes);
    std::printf("live_transcript_copies: %zu\n", corvane::figures.copies);
    std::printf("live_chunk_lock_us_first: %.2f\n", corvane::figures.first_us);
    std::printf("live_chunk_lock_us_last: %.2f\n", corvane::figures.last_us);
    std::printf("live_message_chunk_lock_us: %.2f\n", corvane::figures.message_us);
    std::printf("lock_hold_max_ms_1k: %.3f\n", corvane::figures.lock_max_ms[0]);
    std::printf("lock_hold_max_ms_10k: %.3f\n", corvane::figures.lock_max_ms[1]);
    std::printf("lock_hold_max_ms_50k: %.3f\n", corvane::figures.lock_max_ms[2]);
    std::printf("lock_hold_first_write_ms_50k: %.3f\n", corvane::figures.first_write_ms);
    std::printf("delivery_p99_ms_50_sessions: %.3f\n", corvane::figures.delivery_p99_ms);
    std::printf("index_write_lock_hold_max_ms_2000_sessions: %.3f\n", corvane::figures.index_write_max_ms);
    std::printf("delivery_p99_ms_50_of_2000_sessions: %.3f\n", corvane::figures.delivery_among_p99_ms);
    std::printf("lock_hold_max_ms_50_of_2000_sessions: %.3f\n", corvane::figures.delivery_among_hold_max_ms);
    std::printf("lock_hold_max_ms_after_move_50k: %.3f\n", corvane::figures.after_move_max_ms);
    std::printf("lock_hold_max_ms_after_drop_50k: %.3f\n", corvane::figures.after_drop_max_ms);
    std::printf("lock_hold_max_ms_after_move_200k: %.3f\n", corvane::figures.after_move_200k_max_ms);
    std::printf("lock_hold_max_ms_subagent_50k: %.3f\n", corvane::figures.subagent_max_ms);
    std::printf("lock_hold_max_ms_32mb_message: %.3f\n", corvane::figures.big_message_max_ms);
    std::printf("find_lock_hold_max_ms_2000x200: %.3f\n", corvane::figures.find_max_ms);
    std::printf("transcript_lock_hold_max_ms_20mb: %.3f\n", corvane::figures.transcript_max_ms);
    return 0;
}
