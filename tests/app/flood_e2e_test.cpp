// The shipped program under Xvfb against an agent that floods it: the page starts a Codex session
// whose agent (the scripted fake agent behind a launcher beside the program) answers the prompt
// with one update of 100 MB, one of 30 MiB, and then 1 GiB of small updates as fast as it can.
// Meanwhile the page keeps making a call that takes the supervisor's lock. The program stays up,
// every call answers (the longest wait is printed as flood_e2e_page_call_worst_ms), and on an
// optimised build the program's resident memory stays under 600 MB.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app_process.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto start_limit = std::chrono::milliseconds(60s);
// 1 GiB through the reader, the inbox and the windows' events takes a few seconds on a quiet
// machine; the limit allows for a loaded one.
constexpr auto flood_limit = std::chrono::milliseconds(600s);

std::string const update_head =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"acp-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
std::string const update_tail = "\"}}}}\n";

std::string chunk_step(std::string const& text) {
    return R"({"notify": "session/update", "params": {"sessionId": "acp-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
           text + "\"}}}}\n";
}

// One message of `kib` KiB of text, written by the agent as one line.
std::string large_update_steps(std::size_t kib, char fill) {
    nlohmann::json const head = {{"raw", update_head}};
    nlohmann::json const body = {{"raw_repeat", {{"text", std::string(1024, fill)}, {"count", kib}}}};
    nlohmann::json const tail = {{"raw", update_tail}};
    return head.dump() + "\n" + body.dump() + "\n" + tail.dump() + "\n";
}

// About 1 KiB per line: a plan whose one entry changes with every update, as a flood of progress
// would (each replaces the last, so what the program keeps stays small).
nlohmann::json flood_line() {
    nlohmann::json entry = {{"content", "step {seq} " + std::string(900, 'p')}, {"priority", "medium"}, {"status", "in_progress"}};
    nlohmann::json update = {{"sessionUpdate", "plan"}, {"entries", nlohmann::json::array({entry})}};
    return {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "acp-1"}, {"update", update}}}};
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build reads the agent several times slower: an eighth of the flood shows the same.
constexpr std::size_t flood_lines = std::size_t{1} << 17;
#else
constexpr std::size_t flood_lines = std::size_t{1} << 20;  // 1 GiB of about 1 KiB lines
#endif
constexpr std::string_view done_method = "corvane_test/flood_done";

std::string agent_script() {
    return R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"expect": "session/prompt"}
)" + chunk_step("Before the large line.") +
           large_update_steps(100 * 1000, 'x') +  // 100 MB: past the agent line limit, skipped
           chunk_step("After the large line.") +
           large_update_steps(30 * 1024, 'y') +  // 30 MiB: kept whole, sent to the windows cut
           nlohmann::json{{"flood", {{"count", flood_lines}, {"message", flood_line()}}}}.dump() + "\n" +
           chunk_step("Flood over.") +
           // Answered once everything before it is applied: the agent's log shows the answer.
           nlohmann::json{{"request", done_method}, {"params", {{"sessionId", "acp-1"}}}, {"wait", true}}.dump() +
           "\n" + R"({"reply": {"result": {"stopReason": "end_turn"}}}
{"hang": true}
)";
}

// Starts a session, then makes a call that takes the supervisor's lock every 100 ms and reports
// every half second the longest wait so far, a call still in flight counted as waiting.
std::string flood_page() {
    return R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
window.__CORVANE__.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: 'Flood me', model: null, mode: null, agent: 'codex' } })
  .then((id) => report('started', { ok: true, value: id }), (e) => report('started', { ok: false, value: e }));
let worst = 0, calls = 0, since = null;
(async () => {
  for (;;) {
    since = performance.now();
    try { await window.__CORVANE__.invoke('sessions_runner', {}); } catch (e) {}
    worst = Math.max(worst, performance.now() - since);
    since = null;
    ++calls;
    await new Promise((r) => setTimeout(r, 100));
  }
})();
setInterval(() => {
  const waiting = since === null ? 0 : performance.now() - since;
  report('probe', { worst: Math.max(worst, waiting), calls });
}, 500);
</script>)";
}

// The program's resident memory now and at its highest, in MB, from /proc.
struct Resident {
    double now_mb = 0;
    double peak_mb = 0;
};
std::optional<Resident> resident(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    Resident out;
    bool seen = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        double kib = 0;
        words >> name >> kib;
        if (name == "VmRSS:") out.now_mb = kib / 1024.0, seen = true;
        if (name == "VmHWM:") out.peak_mb = kib / 1024.0;
    }
    return seen ? std::optional(out) : std::nullopt;
}

TEST(Flood, TheProgramStaysUpAnswersAndHoldsItsMemory) {
    ProgramFolder folder(fs::path(CORVANE_BINARY_DIR) / "e2e" / ("flood-" + std::to_string(::getpid())), CORVANE_APP_PATH);
    write_file(folder.dir / "agent.script", agent_script());
    folder.add_runner("codex-acp", shell_word(CORVANE_FAKE_AGENT_PATH) + " " +
                                       shell_word((folder.dir / "agent.script").string()) + " " +
                                       shell_word((folder.dir / "agent.log").string()));
    write_program(folder.dir / "bin" / "codex", "#!/bin/sh\ncase \"$1 $2\" in\n"
                                                "  \"--version \") echo 'codex-cli 0.159.3' ;;\n"
                                                "  \"login status\") echo 'Logged in' ;;\n"
                                                "  *) exit 1 ;;\nesac\n");

    std::mutex probe_mutex;
    nlohmann::json last_probe;
    int probes = 0;
    std::atomic<int> loads = 0;
    FakeSite site([&](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            response.body = ++loads == 1 ? flood_page() : "<!doctype html><title>project</title><p>proj1</p>";
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
            auto const body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("kind", "") == "probe") {
                std::scoped_lock lock(probe_mutex);
                last_probe = body["value"];
                ++probes;
            }
        } else {
            response.status = 404;
        }
        return response;
    });
    auto const run = start_app({folder.program().string()},
                               folder.environment(site.origin(), (folder.dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"),
                               folder.dir / "program.log");
    struct Stop {
        AppRun const& run;
        ~Stop() { stop_app(run); }
    } stop{run};
    bool ok = false;
    struct Keep {
        ProgramFolder& folder;
        bool const& ok;
        ~Keep() {
            if (ok) return;
            folder.keep();
            std::cerr << "program.log:\n" << read_text(folder.dir / "program.log").substr(0, 20000) << "\n";
        }
    } keep{folder, ok};

    auto const started = started_session(site, start_limit);
    ASSERT_TRUE(started) << started.error();
    pid_t const program = program_pid(run.pid);

    // Until the agent's last request is answered: the program is up, and its memory is looked at
    // as it goes (the high-water mark below covers the moments between).
    double highest = 0;
    auto const answered = [&] {
        if (auto const now = resident(program)) highest = std::max(highest, now->now_mb);
        return read_text(folder.dir / "agent.log").find("\"error\"") != std::string::npos;
    };
    ASSERT_TRUE(wait_until(answered, flood_limit)) << "the agent's last request was not answered";
    ASSERT_FALSE(wait_app(run, 0ms)) << "the program ended";
    auto const memory = resident(program);
    ASSERT_TRUE(memory) << "the program is gone";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's shadow memory (and AddressSanitizer's quarantine of freed blocks) is resident
    // too: the bound is the program's own, checked on an optimised build.
    std::cerr << "resident memory at its highest (sanitizer build, not checked): "
              << std::max(highest, memory->peak_mb) << " MB\n";
#else
    EXPECT_LT(std::max(highest, memory->peak_mb), 600.0) << "resident memory at its highest, in MB";
#endif
    std::cerr << "flood_e2e_peak_rss_mb: " << std::max(highest, memory->peak_mb) << "\n";

    // A report made after the flood covers every call made during it. The race checker makes
    // every memory access several times slower, and reading the flood's large lines most of all.
#if defined(__SANITIZE_THREAD__)
    constexpr double hung_call_ms = 180000.0;
#else
    constexpr double hung_call_ms = 20000.0;
#endif
    int const seen = [&] {
        std::scoped_lock lock(probe_mutex);
        return probes;
    }();
    ASSERT_TRUE(wait_until(
        [&] {
            std::scoped_lock lock(probe_mutex);
            return probes >= seen + 2;
        },
        start_limit))
        << "the page stopped reporting";
    {
        std::scoped_lock lock(probe_mutex);
        // How long a call may take is a figure (printed below; about a second is what the program
        // aims at on an optimised build), not a test: this only finds a call that hung.
        EXPECT_LT(last_probe.value("worst", 1e9), hung_call_ms) << "the longest wait of a page call, in ms: " << last_probe.dump();
        std::cerr << "flood_e2e_page_call_worst_ms: " << last_probe.value("worst", 1e9) << " over "
                  << last_probe.value("calls", 0) << " calls\n";
        EXPECT_GT(last_probe.value("calls", 0), 10) << last_probe.dump();
    }

    // The 100 MB line was skipped with its error, the 30 MiB message kept whole, the rest went on.
    // The store writes what changed every 2 s: the last chunk reaches the file within that.
    EXPECT_TRUE(wait_until(
        [&] { return read_text(folder.transcript(*started)).find("Flood over.") != std::string::npos; }, start_limit))
        << "the transcript file never held the last chunk";
    auto const lines = transcript_lines(folder.transcript(*started));
    auto const has = [&](std::string const& line) { return std::ranges::find(lines, line) != lines.end(); };
    EXPECT_TRUE(has("error: The agent sent a message larger than 64 MiB; it was skipped."));
    std::string const transcript = read_text(folder.transcript(*started));
    EXPECT_NE(transcript.find("Before the large line."), std::string::npos);
    EXPECT_NE(transcript.find(std::string(30u << 20, 'y')), std::string::npos) << "the 30 MiB message is kept whole";
    EXPECT_NE(transcript.find("Flood over."), std::string::npos);
    ok = !::testing::Test::HasFailure();
}

}  // namespace
}  // namespace corvane::testing
