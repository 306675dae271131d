// The page's session reads, called through the headless bridge and the dispatcher as a window
// calls them, over a supervisor that holds the sessions in memory.
//
// Prints, each the median over the rounds of bench_support:
//   sessions_transcript_20mb_ms: one main transcript of 20 MB (2 MB with CORVANE_BENCH_SMALL=1),
//     copied under the lock and written as the answer;
//   sessions_list_2000x200_ms and, last, sessions_find_2000x200_ms: one call over 2,000 sessions of
//     the project with 200 entries each, beside 2,000 sessions of other projects (50 and 50 with
//     20 entries each when small).
//   sessions_list_ms_8000_first, sessions_list_ms_8000 and sessions_find_ms_8000x200: the same calls
//     over 8,000 sessions of the project with 200 entries of about 150 bytes of text each, beside
//     8,000 sessions of other projects, kept as a start-up restores them (at rest); the first list
//     writes every record's text, the later ones (the median) reuse it (50 sessions of 20 entries
//     when small).
// Then runs the Google Benchmark cases.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "json/json.hpp"
#include "platform/headless/headless.hpp"
#include "shell/commands/conversation_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/live_session.hpp"
#include "transcript/rebuild.hpp"
#include "util/runtime.hpp"

namespace {

using namespace corvane;
using corvane::bench::small;

constexpr char const* site = "https://site.test";

std::filesystem::path bench_folder() {
    auto path = std::filesystem::temp_directory_path() / ("corvane-commands-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
}

TranscriptEntry message_entry(std::size_t n, std::string text) {
    entry::Message m;
    m.id = "m-" + std::to_string(n);
    m.role = n % 2 == 0 ? Role::Person : Role::Claude;
    m.text = std::move(text);
    m.at = "2026-01-01T00:00:00.000Z";
    return m;
}

class Setup {
public:
    Setup()
        : folder(bench_folder()),
          writes(channel<StoreWrite>()),
          supervisor(Supervisor::create(SupervisorOptions{
              .host = host,
              .store = SessionStore::open(folder),
              .store_writes = writes.first,
              .site = "https://corvane.test",
              .client_version = "1.0.0",
              .remote_control_prefix = "https://remote.test/",
              .data_folder = folder,
              .environment = Environment{},
          })),
          framework(folder) {
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main"}, site}}));
        bridge.set_handler(&dispatcher);
        shell::register_conversation_commands(dispatcher, supervisor);
        platform::WindowOptions options;
        options.label = "main";
        window = *framework.create_window(std::move(options));
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    enum class Kept { Live, AtRest };
    void add(std::string const& id, std::string const& project, std::string const& started_at,
             std::vector<TranscriptEntry> entries, Kept kept = Kept::Live) {
        Session session;
        session.id = id;
        session.project_id = project;
        session.started_at = started_at;
        session.state = SessionState::Finished;
        session.state_since = started_at;
        auto live = rebuild_from_transcript(std::move(session), std::move(entries), {});
        // At rest as a restore keeps a session: its transcript as the text of its file.
        std::shared_ptr<KeptTranscript const> text;
        if (kept == Kept::AtRest)
            text = std::make_shared<KeptTranscript const>(json::sequence_to_text(live.entries).value(), live.entries.size());
        auto slot = supervisor->new_slot(std::move(live), folder, folder / "images");
        if (kept == Kept::AtRest) Supervisor::put_transcript_at_rest(slot, std::move(text));
        auto state = supervisor->lock();
        (void)supervisor->insert_session(*state, id, std::move(slot));
    }

    // One call as a window makes it; the answer's length (the call fails the run when rejected).
    std::size_t call(std::string const& name, std::string const& args) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::size_t>>>();
        auto answer = promise->get_future();
        platform::Reply reply(name, [promise](platform::Reply::Outcome outcome, std::string text) {
            promise->set_value({outcome == platform::Reply::Outcome::Resolved, text.size()});
        });
        bridge.handle(*window, platform::CallFrame::Top, site, name, args, std::move(reply));
        auto const [resolved, size] = answer.get();
        if (!resolved) throw std::runtime_error(name + " was rejected");
        return size;
    }

    std::filesystem::path folder;
    bench::QuietHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> writes;
    std::shared_ptr<Supervisor> supervisor;
    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
    Runtime runtime{2};
    shell::Dispatcher dispatcher{runtime};
    platform::Window* window = nullptr;
};

// A transcript of about `bytes` bytes of message text.
std::vector<TranscriptEntry> big_transcript(std::size_t bytes) {
    std::string const text(1000, 'x');
    std::vector<TranscriptEntry> entries;
    for (std::size_t n = 0; n * text.size() < bytes; ++n) entries.push_back(message_entry(n, text));
    return entries;
}

void fill_project(Setup& setup, std::size_t sessions, std::size_t entries) {
    for (std::size_t s = 0; s < sessions; ++s) {
        std::vector<TranscriptEntry> transcript;
        for (std::size_t n = 0; n < entries; ++n)
            transcript.push_back(message_entry(n, "Entry " + std::to_string(n) + " of session " + std::to_string(s) +
                                                      (n == entries / 2 ? ": the needle is here" : ": nothing")));
        // Every other session starts at the same time, so the sort keeps the table's order for them.
        setup.add("s-" + std::to_string(s), "p1", "2026-01-01T00:00:" + std::to_string(10 + s % 2) + ".000Z",
                  std::move(transcript));
        setup.add("o-" + std::to_string(s), "p-other-" + std::to_string(s % 7), "2026-01-01T00:00:00.000Z",
                  {message_entry(0, "elsewhere")});
    }
}

// Sessions as a long history keeps them: `entries` entries of about 150 bytes of text, the query's
// word in one message in the middle of each.
void fill_kept_project(Setup& setup, std::size_t sessions, std::size_t entries) {
    for (std::size_t s = 0; s < sessions; ++s) {
        std::vector<TranscriptEntry> transcript;
        transcript.reserve(entries);
        for (std::size_t n = 0; n < entries; ++n)
            transcript.push_back(message_entry(
                n, "Entry " + std::to_string(n) + " of session " + std::to_string(s) +
                       ": the change touches the parser and its tests, so both are read again before the next step" +
                       (n == entries / 2 ? ", and the needle is here." : ", and the build runs once more.")));
        setup.add("s-" + std::to_string(s), "p1", "2026-01-01T00:00:" + std::to_string(10 + s % 50) + ".000Z",
                  std::move(transcript), Setup::Kept::AtRest);
        setup.add("o-" + std::to_string(s), "p-other-" + std::to_string(s % 7), "2026-01-01T00:00:00.000Z",
                  {message_entry(0, "elsewhere")}, Setup::Kept::AtRest);
    }
}

template <class F>
double median_ms(F&& f) {
    std::vector<double> times;
    for (int round = 0; round < corvane::bench::figure_runs(); ++round)
        times.push_back(corvane::bench::seconds(f) * 1000.0);
    return corvane::bench::median(times);
}

void BM_TranscriptCall(benchmark::State& state) {
    Setup setup;
    setup.add("big", "p1", "2026-01-01T00:00:00.000Z", big_transcript(small() ? 200'000 : 2'000'000));
    for (auto _ : state) benchmark::DoNotOptimize(setup.call("sessions_transcript", R"({"sessionId":"big"})"));
}
BENCHMARK(BM_TranscriptCall)->Unit(benchmark::kMillisecond);

void print_figures() {
    {
        Setup setup;
        setup.add("big", "p1", "2026-01-01T00:00:00.000Z", big_transcript(small() ? 2'000'000 : 20'000'000));
        std::printf("sessions_transcript_20mb_ms: %.2f\n",
                    median_ms([&] { (void)setup.call("sessions_transcript", R"({"sessionId":"big"})"); }));
    }
    Setup setup;
    std::size_t const sessions = small() ? 50 : 2'000;
    fill_project(setup, sessions, small() ? 20 : 200);
    std::printf("sessions_list_2000x200_ms: %.2f\n",
                median_ms([&] { (void)setup.call("sessions_list", R"({"projectId":"p1"})"); }));
    std::printf("sessions_find_2000x200_ms: %.2f\n",
                median_ms([&] { (void)setup.call("sessions_find", R"({"projectId":"p1","query":"Needle"})"); }));
    std::fflush(stdout);
    {
        Setup kept;
        fill_kept_project(kept, small() ? 50 : 8'000, small() ? 20 : 200);
        double const first =
            corvane::bench::seconds([&] { (void)kept.call("sessions_list", R"({"projectId":"p1"})"); }) * 1000.0;
        std::printf("sessions_list_ms_8000_first: %.2f\n", first);
        std::printf("sessions_list_ms_8000: %.2f\n",
                    median_ms([&] { (void)kept.call("sessions_list", R"({"projectId":"p1"})"); }));
        std::printf("sessions_find_ms_8000x200: %.2f\n",
                    median_ms([&] { (void)kept.call("sessions_find", R"({"projectId":"p1","query":"Needle"})"); }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    print_figures();
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
