// A long transcript opened by a page, through the real program's layers: WebKitGTK windows on a
// display, the page API and the bridge's relay, the shell's command layer (dispatcher, runtime,
// host) and a supervisor holding one restored session of 200,000 entries (about 40 MB of JSON),
// kept as the restore keeps it: as the text of its file. A second session holds the same entries
// kept as shared entries (a restored transcript the restore changed and could not write).
//
// One window's page asks for the long transcript again and again; meanwhile the page of another
// window makes a call every 5 ms on a fixed schedule (open loop), in turn one that runs on the main
// thread (`sessions_take_appends`) and one that runs on the pool and takes the supervisor's lock
// (`sessions_get` of another session). Prints
//   sessions_transcript_ms_200k: M                 the median time from the page's call to its
//                                                  parsed answer (the page's own JSON.parse included)
//   sessions_transcript_ms_200k_from_entries: E     the same for the session kept as shared entries
//   page_call_max_wait_ms_during_200k_transcript: W  the worst wait of the other page's calls, from
//                                                  their planned time to their answer, while both
//                                                  sessions' transcripts were read
//   page_call_max_wait_ms_idle: I                   the same schedule with no transcript asked for
//   main_loop_max_late_ms_during_200k_transcript: L  how late the windows' main loop came, at worst,
//                                                  to a tick due every 5 ms while the transcript was read
// CORVANE_BENCH_SMALL=1: 2,000 entries, two rounds.

#include <benchmark/benchmark.h>

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../bench_support.hpp"
#include "platform/gtk/gtk_framework.hpp"
#include "shell/commands/conversation_commands.hpp"
#include "shell/host_services.hpp"
#include "json/json.hpp"
#include "store/kept_transcript.hpp"
#include "supervisor/start/life.hpp"
#include "supervisor/store_writer.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/rebuild.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using bench::small;

constexpr char const* origin = "corvane-app://localhost";

std::size_t entry_count() { return small() ? 2'000 : 200'000; }
int rounds() { return small() ? 2 : 5; }

// The page that opens the long transcript `n` times and reports each time it took.
constexpr char const* reader_page = R"(<!doctype html><title>reader</title><script>
const api = window.__CORVANE__;
window.__read = async (n, expected, sessions) => {
  const times = {};
  let ok = true;
  for (const sessionId of sessions) {
    times[sessionId] = [];
    for (let i = 0; i < n; i++) {
      const started = performance.now();
      let entries;
      try { entries = await api.invoke('sessions_transcript', { sessionId }); }
      catch (err) { await api.invoke('bench_report', { kind: 'read', times, ok: false, error: String(err) }); return; }
      times[sessionId].push(performance.now() - started);
      ok = ok && Array.isArray(entries) && entries.length === expected && entries[expected - 1].kind === 'message';
    }
  }
  await api.invoke('bench_report', { kind: 'read', times, ok });
};
api.invoke('bench_report', { kind: 'ready', page: 'reader' });
</script>)";

// The page that calls every 5 ms, answered or not, until told to stop; it reports the worst wait.
constexpr char const* caller_page = R"(<!doctype html><title>caller</title><script>
const api = window.__CORVANE__;
let running = null;
window.__start = () => {
  const state = { start: performance.now(), k: 0, pending: 0, worst: 0, worstInPlace: 0, calls: 0, stop: false, failed: 0 };
  running = state;
  const tick = () => {
    const now = performance.now();
    while (!state.stop && state.start + state.k * 5 <= now) {
      const planned = state.start + state.k * 5;
      const inPlace = state.k % 2 === 0;
      const call = inPlace ? api.invoke('sessions_take_appends', {}) : api.invoke('sessions_get', { sessionId: 's-2' });
      state.k++;
      state.pending++;
      call.catch(() => { state.failed++; }).then(() => {
        state.pending--;
        state.calls++;
        const waited = performance.now() - planned;
        state.worst = Math.max(state.worst, waited);
        if (inPlace) state.worstInPlace = Math.max(state.worstInPlace, waited);
        if (state.stop && state.pending === 0) report(state);
      });
    }
    if (!state.stop) setTimeout(tick, 1);
  };
  tick();
};
const report = (state) => api.invoke('bench_report', { kind: 'calls', worst: state.worst, worstInPlace: state.worstInPlace, calls: state.calls, failed: state.failed });
window.__stop = () => { running.stop = true; if (running.pending === 0) report(running); };
api.invoke('bench_report', { kind: 'ready', page: 'caller' });
</script>)";

std::vector<TranscriptEntry> long_transcript(std::size_t count) {
    std::vector<TranscriptEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        entry::Message message;
        message.id = fmt::format("m-{:08}", i);
        message.role = i % 2 == 0 ? Role::Person : Role::Claude;
        message.text = fmt::format("Entry {} of the long session: the agent read the file, ran the tests and "
                                   "wrote what it found, line by line.", i);
        message.at = "2026-12-17T09:32:44.123Z";
        entries.emplace_back(std::move(message));
    }
    return entries;
}

// The bench's own report command beside the shell's dispatcher.
class Reports final : public platform::CommandHandler {
public:
    Reports(platform::CommandHandler& commands, std::function<void(nlohmann::json const&)> on_report)
        : m_commands(commands), m_on_report(std::move(on_report)) {}
    bool invoke(platform::CommandCall& call) override {
        if (call.name != "bench_report") return m_commands.invoke(call);
        auto report = nlohmann::json::parse(call.args, nullptr, false);
        call.reply.resolve("null");
        m_on_report(report);
        return true;
    }

private:
    platform::CommandHandler& m_commands;
    std::function<void(nlohmann::json const&)> m_on_report;
};

struct Figures {
    double main_loop_max_late_ms = 0;
    double transcript_ms = 0;
    double from_entries_ms = 0;
    double max_wait_ms = 0;
    double in_place_max_wait_ms = 0;
    double idle_max_wait_ms = 0;
    bool ok = false;
};

std::optional<Figures> run() {
    bench::TempFolder const temp("corvane-page-transcript-bench");
    ::setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    auto created = platform::gtk::create_framework("corvane-page-transcript-bench");
    if (!created) {
        std::fprintf(stderr, "page_transcript_bench: %s\n", created.error().message.c_str());
        return std::nullopt;
    }
    auto& framework = **created;
    shell::CommandLayer layer(framework);
    auto store = SessionStore::open(temp.path());
    auto writer = std::make_unique<StoreWriter>(store);
    auto supervisor = Supervisor::create(SupervisorOptions{
        .host = layer.host(), .store = store, .store_writes = writer->sender(), .site = "",
        .client_version = "0.0.0", .remote_control_prefix = "https://remote.test/", .data_folder = temp.path()});
    shell::register_conversation_commands(layer.dispatcher(), supervisor);
    {
        auto state = supervisor->lock();
        for (std::string const id : {"s-long", "s-long-entries", "s-2"}) {
            Session session;
            session.id = id;
            session.project_id = "p";
            session.started_at = "2026-12-17T09:32:44.123Z";
            auto entries = id == "s-2" ? std::vector<TranscriptEntry>{} : long_transcript(entry_count());
            auto slot = supervisor->new_slot(rebuild_from_transcript(session, std::move(entries), {}), temp.path(),
                                             temp.path());
            // Kept as the restore keeps a finished session's transcript until something changes it:
            // the text of its file (which is the text its entries write), or its entries.
            if (id == "s-long") {
                auto text = json::sequence_to_text(slot.live.entries);
                if (!text) return std::nullopt;
                Supervisor::put_transcript_at_rest(
                    slot, std::make_shared<KeptTranscript const>(std::move(*text), slot.live.entries.size()));
            } else {
                Supervisor::put_transcript_at_rest(slot);
            }
            supervisor->insert_session(*state, id, std::move(slot));
        }
    }

    framework.register_uri_scheme("corvane-app", [](std::string const& address) {
        platform::SchemeResponse response;
        response.content_type = "text/html";
        if (address == "corvane-app://localhost/reader.html") response.body = reader_page;
        else if (address == "corvane-app://localhost/caller.html") response.body = caller_page;
        else response.status = 404;
        return response;
    });
    framework.set_command_acl(platform::CommandAcl({platform::Grant{"local", {"reader", "caller"}, origin}}));

    Figures figures;
    int ready = 0;
    enum class Phase { Loading, Idle, Reading, Done } phase = Phase::Loading;
    platform::Window* reader = nullptr;
    platform::Window* caller = nullptr;
    Reports reports(layer.dispatcher(), [&](nlohmann::json const& report) {
        std::string const kind = report.value("kind", "");
        if (kind == "ready" && ++ready == 2) {
            phase = Phase::Idle;
            caller->evaluate_script("window.__start()");
            // A quiet second first: the schedule's own worst wait, with nothing else asked for.
            g_timeout_add(1000, [](gpointer data) -> gboolean {
                static_cast<platform::Window*>(data)->evaluate_script("window.__stop()");
                return G_SOURCE_REMOVE;
            }, caller);
        } else if (kind == "calls" && phase == Phase::Idle) {
            figures.idle_max_wait_ms = report.value("worst", 0.0);
            phase = Phase::Reading;
            caller->evaluate_script("window.__start()");
            reader->evaluate_script(
                fmt::format("window.__read({}, {}, ['s-long', 's-long-entries'])", rounds(), entry_count()));
        } else if (kind == "read") {
            auto const times = report.value("times", nlohmann::json::object());
            figures.transcript_ms = bench::quantile(times.value("s-long", std::vector<double>{}), 0.5);
            figures.from_entries_ms = bench::quantile(times.value("s-long-entries", std::vector<double>{}), 0.5);
            figures.ok = report.value("ok", false);
            if (report.contains("error"))
                std::fprintf(stderr, "page_transcript_bench: %s\n", report.value("error", "").c_str());
            caller->evaluate_script("window.__stop()");
        } else if (kind == "calls" && phase == Phase::Reading) {
            figures.max_wait_ms = report.value("worst", 0.0);
            figures.in_place_max_wait_ms = report.value("worstInPlace", 0.0);
            figures.ok = figures.ok && report.value("failed", 1) == 0;
            phase = Phase::Done;
            framework.exit(0);
        }
    });
    framework.set_command_handler(&reports);

    auto ran = framework.run([&](platform::WindowFramework& fw) -> std::expected<void, std::string> {
        for (auto [label, window] : {std::pair{"reader", &reader}, std::pair{"caller", &caller}}) {
            platform::WindowOptions options;
            options.label = label;
            options.address = fmt::format("{}/{}.html", origin, label);
            options.title = label;
            options.width = 400;
            options.height = 300;
            auto made = fw.create_window(std::move(options));
            if (!made) return std::unexpected(made.error().message);
            *window = *made;
        }
        // How late the main loop comes to a tick due every 5 ms while the transcript is read.
        struct Ticks {
            Figures* figures;
            Phase const* phase;
            gint64 last = 0;
        };
        static Ticks ticks{&figures, &phase};
        g_timeout_add(5, [](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            gint64 const now = g_get_monotonic_time();
            if (t->last != 0 && *t->phase == Phase::Reading)
                t->figures->main_loop_max_late_ms =
                    std::max(t->figures->main_loop_max_late_ms, static_cast<double>(now - t->last - 5000) / 1000.0);
            t->last = now;
            return G_SOURCE_CONTINUE;
        }, &ticks);
        g_timeout_add_seconds(240, [](gpointer data) -> gboolean {
            static_cast<platform::WindowFramework*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        }, &fw);
        return {};
    });
    framework.set_command_handler(&layer.dispatcher());
    shut_down(*supervisor);
    if (!ran || *ran != 0 || !figures.ok) {
        std::fprintf(stderr, "page_transcript_bench: the pages did not finish (%s)\n",
                     ran ? (figures.ok ? "timed out" : "a wrong answer") : ran.error().c_str());
        return std::nullopt;
    }
    return figures;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto const figures = corvane::run();
    if (!figures) return 1;
    std::printf("sessions_transcript_ms_200k: %.1f\n", figures->transcript_ms);
    std::printf("sessions_transcript_ms_200k_from_entries: %.1f\n", figures->from_entries_ms);
    std::printf("page_call_max_wait_ms_during_200k_transcript: %.1f\n", figures->max_wait_ms);
    std::printf("page_call_max_wait_ms_idle: %.1f\n", figures->idle_max_wait_ms);
    std::printf("page_call_in_place_max_wait_ms_during_200k_transcript: %.1f\n", figures->in_place_max_wait_ms);
    std::printf("main_loop_max_late_ms_during_200k_transcript: %.1f\n", figures->main_loop_max_late_ms);
    return 0;
}
