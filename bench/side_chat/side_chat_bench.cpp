// A side chat turn whose agent (the scripted fake agent as Claude Code) streams 20,000
// `session/update` chunks of about 200 bytes into a side chat whose transcript already holds 2,000
// entries, through the whole road: the agent's pipe, the side chat's thread, the registry lock and
// the page's events for every chunk. Prints
//   side_chat_turn_ms: T                          median time from the first chunk on the page to
//                                                 the turn's recorded end
//   side_chat_side_json_bytes_per_turn: B         median bytes written to <id>.side.json in a turn
//   side_chat_side_json_writes_per_turn: W        median writes of that file in a turn
//   side_chat_turn_baseline_chunks_per_s: X0      the same chunks applied to a bare conversation
//                                                 state on one thread (no process, lock or page)
//   side_chat_turn_chunks_per_s: X                the chunks of a turn over its median time
// CORVANE_BENCH_SMALL=1: 1,000 chunks and 200 entries.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "side_chat/side_chat_registry.hpp"
#include "side_chat/side_chat_run.hpp"
#include "store/store_files.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/changes.hpp"
#include "transcript/live_session.hpp"
#include "transcript/rebuild.hpp"
#include "transcript/updates.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::median;
using bench::small;

// The flood in the agent's script, the baseline loop and both per-second figures take their count
// from here, so the two rates stay comparable.
std::size_t chunks() { return small() ? 1000 : 20000; }
std::size_t entries() { return small() ? 200 : 2000; }

// Notes when the round's first agent entry reached the page and when its turn was saved as ended.
class TimingHost final : public bench::QuietHost {
public:
    // Runs as a small state machine under the mutex: the first Claude message sets the start, a
    // side event with `working` set arms the end, and the next one without it closes the round. A
    // not-working event before either of those is ignored, so the idle state between rounds can't
    // be taken for an end.
    void publish_session_event(SessionEvent event) override {
        std::lock_guard lock(m_mutex);
        if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) {
            if (auto const* message = std::get_if<entry::Message>(&entry->entry);
                message && message->role == Role::Claude && !m_first)
                m_first = Steady::now();
        } else if (auto const* side = std::get_if<SessionEvent::Side>(&event)) {
            if (side->side.working) m_working = true;
            else if (m_working && m_first && !m_end) {
                // Set once a round: further idle events leave the time alone until begin_round
                // clears it.
                m_end = Steady::now();
                m_ended.notify_all();
            }
        }
    }

    // Must come before the question is asked, or an event of the new round could be wiped or
    // measured against the last round's times.
    void begin_round() {
        std::lock_guard lock(m_mutex);
        m_first.reset();
        m_end.reset();
        m_working = false;
    }
    // The round's milliseconds; none when it did not end in time.
    std::optional<double> wait_round(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a turn that ended before the wait began, when the notification
        // has already gone by.
        if (!m_ended.wait_for(lock, limit, [&] { return m_end.has_value(); })) return std::nullopt;
        // Both values are present here, since m_end is only ever set while m_first is.
        return std::chrono::duration<double, std::milli>(*m_end - *m_first).count();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::optional<Steady::time_point> m_first;
    std::optional<Steady::time_point> m_end;
    bool m_working = false;
};

// The real file system, counting what is renamed onto the side transcript.
class CountingFiles final : public StoreFiles {
public:
    std::expected<std::string, std::error_code> read(fs::path const& path) override {
        return posix_store_files()->read(path);
    }
    std::expected<void, std::error_code> write_synced(fs::path const& path, std::string_view bytes) override {
        return posix_store_files()->write_synced(path, bytes);
    }
    std::expected<void, std::error_code> rename(fs::path const& from, fs::path const& to) override {
        // The name follows from the session id `s-1` used in the benchmark below; with another id
        // there the counters would stay at zero.
        if (to.filename() == "s-1.side.json") {
            std::error_code ignored;
            // The size is taken before the rename, because afterwards nothing is left at `from`.
            bytes += fs::file_size(from, ignored);
            ++writes;
        }
        return posix_store_files()->rename(from, to);
    }
    std::expected<void, std::error_code> remove(fs::path const& path) override {
        return posix_store_files()->remove(path);
    }
    // Running totals, never reset: a round's share is the difference between two readings. Atomic,
    // so that the benchmark's thread can read them while another thread writes files.
    std::atomic<std::uint64_t> bytes = 0;
    std::atomic<std::size_t> writes = 0;
};

// The temporary stream closes at the end of its statement, so the script is complete on disk
// before it is made executable.
void write_executable(fs::path const& path, std::string const& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Even numbers are the person's and odd ones Claude's, so old-0 is a question and old-1 its
// answer. The number keeps the ids distinct.
TranscriptEntry old_entry(std::size_t i) {
    entry::Message message;
    message.id = "old-" + std::to_string(i);
    message.role = i % 2 ? Role::Claude : Role::Person;
    message.at = "2026-12-17T09:32:44.123Z";
    message.text = std::string(180, 'x');
    return message;
}

std::string const chunk_text(150, 'w');

// The sequence number stands between spaces, which lets the benchmark find it in the dumped text.
// Chunk 19999 carries 150 + 1 + 5 + 1 = 157 bytes of text.
nlohmann::json chunk_update(std::size_t seq) {
    return {{"sessionUpdate", "agent_message_chunk"},
            {"content", {{"type", "text"}, {"text", chunk_text + " " + std::to_string(seq) + " "}}}};
}

// Filled at the end of the benchmark and printed by main; the values stay zero if a filter leaves
// the benchmark out.
struct Figures {
    double turn_ms = 0;
    double bytes = 0;
    double writes = 0;
    double baseline_per_s = 0;
    double per_s = 0;
} figures;

// Sets up one session with one scripted agent, then times all rounds within a single benchmark
// iteration. The round count also sizes the agent's script and the baseline, so all three have to
// use the same `rounds`.
void BM_SideChatTurn(benchmark::State& state) {
    int const rounds = bench::figure_runs();
    bench::TempFolder const temp("corvane-side-chat-bench");
    fs::path const& folder = temp.path();
    fs::path const bin = folder / "bin";
    fs::path const work = folder / "work";
    fs::create_directories(bin);
    fs::create_directories(work);
    fs::create_directories(folder / "home");

    // The agent: one fork, then a flood of chunks and an answer for every round's prompt.
    nlohmann::json const line = {{"jsonrpc", "2.0"},
                                 {"method", "session/update"},
                                 {"params", {{"sessionId", "a-1"}, {"update", chunk_update(0)}}}};
    std::string flood = line.dump();
    // The compact dump has no spaces outside the text, and the filler has none, so " 0 " matches
    // only the sequence number of chunk 0.
    flood.replace(flood.find(" 0 "), 3, " {seq} ");
    std::string script = R"({"on": "initialize", "result": {"protocolVersion": 1}})" "\n"
                         R"({"on": "session/load", "result": {}})" "\n";
    // Three script lines a round: wait for the prompt, send the flood, end the turn. Three rounds
    // make nine lines after the two handshake lines.
    for (int round = 0; round < rounds; ++round)
        script += std::string(R"({"expect": "session/prompt"})") + "\n" + R"({"flood": {"count": )" +
                  std::to_string(chunks()) + R"(, "message": )" + flood + "}}\n" +
                  R"({"reply": {"result": {"stopReason": "end_turn"}}})" + "\n";
    std::ofstream(folder / "agent.jsonl") << script;
    write_executable(bin / "claude", "echo '2.1.400 (Claude Code)'\n");
    // `exec` replaces the shell, so the agent itself holds the pipes and no shell stands between.
    // The quotes keep paths with spaces whole.
    write_executable(bin / "claude-agent-acp", "exec '" + std::string(FAKE_AGENT_PATH) + "' '" +
                                                   (folder / "agent.jsonl").string() + "'\n");

    TimingHost host;
    // Held here as well as by the store, so the rounds can read its counters.
    auto files = std::make_shared<CountingFiles>();
    auto store = SessionStore::open(folder / "store", files);
    std::vector<TranscriptEntry> old;
    // Written before the first round takes its readings, so this seeding is in no round's figures.
    for (std::size_t i = 0; i < entries(); ++i) old.push_back(old_entry(i));
    (void)store.write_side_transcript("s-1", old);
    // Nothing here reads `writes_end`, but naming it keeps the receiving end alive until the
    // function returns.
    auto [writes, writes_end] = channel<StoreWrite>();
    SupervisorOptions options{.host = host, .store = store, .store_writes = std::move(writes), .site = "",
                              .client_version = "0.0.0", .remote_control_prefix = "https://remote.test/",
                              .data_folder = folder};
    options.environment = Environment{{"PATH", bin.string()}, {"HOME", (folder / "home").string()}};
    options.path_source = [] { return std::optional<std::string>(); };
    options.program_dir = bin;
    auto supervisor = Supervisor::create(std::move(options));
    auto chats = SideChats::create(*supervisor);
    supervisor->install_side_chats(chats);
    {
        Session session;
        session.id = "s-1";
        session.project_id = "p";
        session.title = "Bench";
        session.started_at = "2026-12-17T09:32:44.123Z";
        // Hides the benchmark's own `state` within this block. The block also ends the lock before
        // the first question is asked.
        auto state = supervisor->lock();
        // The main conversation is rebuilt from no entries; the long transcript belongs to the
        // side chat alone.
        auto& slot = supervisor->insert_session(*state, session.id,
                                                supervisor->new_slot(rebuild_from_transcript(session, {}, {}), work, work));
        // The same id as in the `sessionId` of the flooded updates.
        slot.acp_id = "a-1";
        slot.cwd = work;
    }

    std::vector<double> times;
    std::vector<double> bytes;
    std::vector<double> side_writes;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            host.begin_round();
            // Read before asking, since the turn may start writing before side_ask returns.
            auto const bytes_before = files->bytes.load();
            auto const writes_before = files->writes.load();
            auto const asked = side_ask(*chats, "s-1", "stream it", {});
            if (!asked) {
                state.SkipWithError(asked.error().message.c_str());
                break;
            }
            auto const took = host.wait_round(std::chrono::seconds(600));
            if (!took) {
                state.SkipWithError("the turn did not end");
                break;
            }
            times.push_back(*took);
            bytes.push_back(static_cast<double>(files->bytes.load() - bytes_before));
            side_writes.push_back(static_cast<double>(files->writes.load() - writes_before));
        }
    }
    supervisor.reset();

    // The baseline: the same chunks on a bare conversation state.
    std::vector<double> baseline;
    for (int round = 0; round < rounds; ++round) {
        Session session;
        session.id = "b";
        // Rebuilt from the same old entries every round, so no round starts with the chunks of the
        // one before.
        LiveSession live = rebuild_from_transcript(session, old, {});
        std::vector<nlohmann::json> updates;
        updates.reserve(chunks());
        // All updates are built ahead, which keeps the making of JSON out of the timed part.
        for (std::size_t seq = 0; seq < chunks(); ++seq) updates.push_back(chunk_update(seq));
        baseline.push_back(bench::seconds([&] {
            for (auto const& update : updates) {
                apply_session_update(live, update, false);
                // Drained after each chunk, so changes don't pile up over the run; DoNotOptimize
                // keeps the unused result from being optimized away.
                benchmark::DoNotOptimize(drain_session_changes(live));
            }
        }));
    }

    figures.turn_ms = median(times);
    figures.bytes = median(bytes);
    figures.writes = median(side_writes);
    figures.baseline_per_s = static_cast<double>(chunks()) / median(baseline);
    // The turn is in milliseconds, the baseline in seconds: 20,000 chunks in 500 ms give 40,000 a
    // second. A turn time of zero yields 0 instead of a division by zero.
    figures.per_s = figures.turn_ms > 0 ? static_cast<double>(chunks()) / (figures.turn_ms / 1000.0) : 0;
}
// Exactly one iteration, because the script answers only `rounds` prompts and a second pass would
// ask for more.
BENCHMARK(BM_SideChatTurn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("side_chat_turn_ms: %.1f\n", corvane::figures.turn_ms);
    std::printf("side_chat_side_json_bytes_per_turn: %.0f\n", corvane::figures.bytes);
    std::printf("side_chat_side_json_writes_per_turn: %.0f\n", corvane::figures.writes);
    std::printf("side_chat_turn_baseline_chunks_per_s: %.0f\n", corvane::figures.baseline_per_s);
    std::printf("side_chat_turn_chunks_per_s: %.0f\n", corvane::figures.per_s);
    return 0;
}
