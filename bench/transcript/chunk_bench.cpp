// What one streamed update costs as the thing it grows gets long. Each update is applied with
// `apply_session_update` and drained at once (the drained events are walked, as a publisher
// would), in a working session as a turn runs: the work the supervisor does under its lock.
//
// The easy shape: one agent message streamed as 10,000 chunks of 100 bytes, each ending in a line
// feed. Prints
//   chunk_first_1000_median_us: A     processor time per chunk over the first 1,000 chunks
//   chunk_last_1000_median_us: B      the same over the last 1,000
//   chunk_cost_growth: X              B / A (the median over the runs)
//
// The awkward shapes, each 50,000 updates long:
//   paragraph        one paragraph without a line feed, 10-byte chunks (the names reading)
//   no_white_space   base64-like text without white space, 100-byte chunks (link and path scans)
//   link_run         GitHub's web address followed by a base64url blob, 100-byte chunks (20,000
//                    updates): one address that never ends, which the link search reads on
//   held_reply       the reply of an unprompted turn held aside, lines of 100 bytes
//   two_messages     the main agent and a subagent streaming in turn, chunk by chunk
//   subagent_edits   n edits inside one Agent call (a call and its completion per edit)
//   subagent_calls   a subagent's own transcript growing by one tool call per update
// For each, prints
//   chunk_cost_growth_{shape}: X      the mean cost of the last 1,000 updates over that of the first
//                                     1,000; for subagent_edits the mean cost per edit at n = 4,000
//                                     over that at n = 500; 1 means an update costs the same however
//                                     long the message, the call tree or the transcript
//   lock_hold_p99_us_{shape}: Y       the 99th percentile of one update's cost over the whole run
//                                     (n = 4,000 for subagent_edits)
// Every figure is the median over the runs. The benchmark runs on the default heap, as the program
// does: a chunk that doubles a long text's buffer touches fresh pages (on a virtual machine a
// 4 KiB page's first touch costs tens of microseconds).
// CORVANE_BENCH_SMALL=1: 1,000 chunks, windows of 100; 2,000 updates per awkward shape, windows of
// 200; subagent edits at n = 100 and 400.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "transcript/changes.hpp"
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

LiveSession working_session(ManualClock& clock) {
    LiveSession live;
    live.clock = &clock;
    live.session.id = "s-1";
    live.session.state = SessionState::Working;
    live.turns_in_flight = 1;
    live.read_names = true;
    return live;
}

// The processor seconds of applying and draining one update.
double timed_update(LiveSession& live, nlohmann::json const& update, std::size_t& sink) {
    return bench::cpu_seconds([&] {
        apply_session_update(live, update, false);
        for (auto const& event : drain_session_changes(live))
            if (auto const* entry = std::get_if<SessionEvent::Entry>(&event)) {
                sink += entry->entry.id().size();
                if (entry->appended) sink += entry->appended->text.size();
            }
    });
}

nlohmann::json chunk_update(std::string text, std::optional<std::string> const& key = std::nullopt) {
    nlohmann::json update = {{"sessionUpdate", "agent_message_chunk"},
                             {"content", {{"type", "text"}, {"text", std::move(text)}}}};
    if (key) update["_meta"] = {{"claudeCode", {{"parentToolUseId", *key}}}};
    return update;
}

// The processor time of each chunk of one message, in seconds.
std::vector<double> stream_one_message(std::size_t chunks) {
    ManualClock clock;
    LiveSession live = working_session(clock);
    std::string const piece = [] {
        std::string text = "the agent reads src/main.cpp and writes a line of text that goes on and on";
        text.resize(99, '.');
        return text + "\n";
    }();
    nlohmann::json const update = chunk_update(piece);
    std::vector<double> times;
    times.reserve(chunks);
    std::size_t sink = 0;
    for (std::size_t i = 0; i < chunks; ++i) times.push_back(timed_update(live, update, sink));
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

// --- The awkward shapes -------------------------------------------------------------------------

std::size_t shape_updates() { return small() ? 2000 : 50000; }
std::size_t shape_window() { return small() ? 200 : 1000; }

double mean(std::vector<double>::const_iterator from, std::vector<double>::const_iterator to) {
    double sum = 0;
    for (auto it = from; it != to; ++it) sum += *it;
    return to == from ? 0 : sum / static_cast<double>(to - from);
}

// The cost of each of `count` updates; `update_at(live, i)` gives the i-th (prepared outside the
// timed part when it differs from update to update).
using UpdateAt = std::function<nlohmann::json const&(std::size_t)>;

std::vector<double> run_shape(LiveSession& live, std::size_t count, UpdateAt const& update_at) {
    std::vector<double> times;
    times.reserve(count);
    std::size_t sink = 0;
    for (std::size_t i = 0; i < count; ++i) times.push_back(timed_update(live, update_at(i), sink));
    benchmark::DoNotOptimize(sink);
    return times;
}

std::vector<double> paragraph_shape() {
    ManualClock clock;
    LiveSession live = working_session(clock);
    nlohmann::json const update = chunk_update("lorem ips ");
    return run_shape(live, shape_updates(), [&](std::size_t) -> nlohmann::json const& { return update; });
}

std::vector<double> no_white_space_shape() {
    ManualClock clock;
    LiveSession live = working_session(clock);
    // Base64 as an image's bytes begin: a slash first, so the whole text reads as one path so far.
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<nlohmann::json> updates;
    for (std::size_t variant = 0; variant < 8; ++variant) {
        std::string text;
        for (std::size_t i = 0; i < 100; ++i) text += alphabet[(i * 7 + variant * 13) % alphabet.size()];
        updates.push_back(chunk_update(std::move(text)));
    }
    nlohmann::json const first = chunk_update("/9j/4AAQSkZJRgABAQAAAQABAAD" + std::string(73, 'A'));
    return run_shape(live, shape_updates(), [&](std::size_t i) -> nlohmann::json const& {
        return i == 0 ? first : updates[i % updates.size()];
    });
}

std::vector<double> link_run_shape() {
    ManualClock clock;
    LiveSession live = working_session(clock);
    std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<nlohmann::json> updates;
    for (std::size_t variant = 0; variant < 8; ++variant) {
        std::string text;
        for (std::size_t i = 0; i < 100; ++i) text += alphabet[(i * 7 + variant * 13) % alphabet.size()];
        updates.push_back(chunk_update(std::move(text)));
    }
    nlohmann::json const first = chunk_update("The blob is at https://github.com/");
    std::size_t const count = small() ? 2000 : 20000;
    return run_shape(live, count, [&](std::size_t i) -> nlohmann::json const& {
        return i == 0 ? first : updates[i % updates.size()];
    });
}

std::vector<double> held_reply_shape() {
    ManualClock clock;
    LiveSession live = working_session(clock);
    live.hold_reply = true;
    std::string line = "the agent woke to check the build and reports on what it found in the log";
    line.resize(99, '.');
    nlohmann::json const update = chunk_update(line + "\n");
    return run_shape(live, shape_updates(), [&](std::size_t) -> nlohmann::json const& { return update; });
}

std::vector<double> two_messages_shape() {
    ManualClock clock;
    LiveSession live = working_session(clock);
    std::string line = "two agents write in turn, each a message of its own that grows chunk by chunk";
    line.resize(99, '.');
    nlohmann::json const main = chunk_update(line + "\n");
    nlohmann::json const subagent = chunk_update(line + "\n", "toolu_agent_1");
    return run_shape(live, shape_updates(), [&](std::size_t i) -> nlohmann::json const& {
        return i % 2 == 0 ? main : subagent;
    });
}

nlohmann::json agent_call(std::string const& id) {
    return {{"sessionUpdate", "tool_call"},
            {"toolCallId", id},
            {"title", "Refactor the modules"},
            {"kind", "think"},
            {"status", "in_progress"},
            {"rawInput", {{"description", "Refactor the modules"}, {"prompt", "Rename the old API everywhere"}}},
            {"_meta", {{"claudeCode", {{"toolName", "Agent"}}}}}};
}

nlohmann::json child_meta(std::string const& tool_name, std::string const& parent) {
    return {{"claudeCode", {{"toolName", tool_name}, {"parentToolUseId", parent}}}};
}

// The cost of each edit (its call and its completion) of n edits inside one Agent call.
std::vector<double> subagent_edits_shape(std::size_t n) {
    ManualClock clock;
    LiveSession live = working_session(clock);
    std::size_t sink = 0;
    (void)timed_update(live, agent_call("toolu_agent_1"), sink);
    std::vector<std::pair<nlohmann::json, nlohmann::json>> edits;
    edits.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string const id = "toolu_edit_" + std::to_string(i);
        std::string const path = "/work/project/src/module_" + std::to_string(i) + "/names.cpp";
        nlohmann::json call = {{"sessionUpdate", "tool_call"},
                               {"toolCallId", id},
                               {"title", "Edit " + path},
                               {"kind", "edit"},
                               {"status", "pending"},
                               {"rawInput", {{"file_path", path}, {"old_string", "old_name"}, {"new_string", "new_name"}}},
                               {"_meta", child_meta("Edit", "toolu_agent_1")}};
        nlohmann::json done = {
            {"sessionUpdate", "tool_call_update"},
            {"toolCallId", id},
            {"status", "completed"},
            {"content",
             {{{"type", "diff"}, {"path", path}, {"oldText", "int old_name();\n"}, {"newText", "int new_name();\n"}}}},
            {"_meta", child_meta("Edit", "toolu_agent_1")}};
        edits.emplace_back(std::move(call), std::move(done));
    }
    std::vector<double> times;
    times.reserve(n);
    for (auto const& [call, done] : edits) times.push_back(timed_update(live, call, sink) + timed_update(live, done, sink));
    benchmark::DoNotOptimize(sink);
    return times;
}

std::vector<double> subagent_calls_shape() {
    ManualClock clock;
    LiveSession live = working_session(clock);
    std::size_t sink = 0;
    (void)timed_update(live, agent_call("toolu_agent_1"), sink);
    std::vector<nlohmann::json> calls;
    calls.reserve(shape_updates());
    for (std::size_t i = 0; i < shape_updates(); ++i)
        calls.push_back({{"sessionUpdate", "tool_call"},
                         {"toolCallId", "toolu_read_" + std::to_string(i)},
                         {"title", "Read src/file.cpp"},
                         {"kind", "read"},
                         {"status", "pending"},
                         {"rawInput", {{"file_path", "/work/project/src/file.cpp"}}},
                         {"_meta", child_meta("Read", "toolu_agent_1")}});
    return run_shape(live, calls.size(), [&](std::size_t i) -> nlohmann::json const& { return calls[i]; });
}

struct ShapeFigures {
    double growth = 0;
    double p99_us = 0;
};

ShapeFigures measure_shape(std::function<std::vector<double>()> const& shape) {
    std::vector<double> growths, p99s;
    std::size_t const window = shape_window();
    int const runs = small() ? 1 : 5;
    for (int run = 0; run < runs; ++run) {
        auto const times = shape();
        double const first = mean(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(window));
        double const last = mean(times.end() - static_cast<std::ptrdiff_t>(window), times.end());
        growths.push_back(first > 0 ? last / first : 0);
        p99s.push_back(bench::quantile(times, 0.99) * 1e6);
    }
    return {median(growths), median(p99s)};
}

ShapeFigures measure_subagent_edits() {
    std::size_t const few = small() ? 100 : 500;
    std::size_t const many = small() ? 400 : 4000;
    std::vector<double> growths, p99s;
    int const runs = small() ? 1 : 5;
    for (int run = 0; run < runs; ++run) {
        auto const at_few = subagent_edits_shape(few);
        auto const at_many = subagent_edits_shape(many);
        double const per_edit_few = mean(at_few.begin(), at_few.end());
        double const per_edit_many = mean(at_many.begin(), at_many.end());
        growths.push_back(per_edit_few > 0 ? per_edit_many / per_edit_few : 0);
        p99s.push_back(bench::quantile(at_many, 0.99) * 1e6);
    }
    return {median(growths), median(p99s)};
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
    std::fflush(stdout);

    struct Shape {
        char const* name;
        std::function<corvane::ShapeFigures()> measure;
    };
    char const* only = std::getenv("CORVANE_CHUNK_SHAPE");  // one shape, by name, when set
    Shape const shapes[] = {
        {"paragraph", [] { return corvane::measure_shape(corvane::paragraph_shape); }},
        {"no_white_space", [] { return corvane::measure_shape(corvane::no_white_space_shape); }},
        {"link_run", [] { return corvane::measure_shape(corvane::link_run_shape); }},
        {"held_reply", [] { return corvane::measure_shape(corvane::held_reply_shape); }},
        {"two_messages", [] { return corvane::measure_shape(corvane::two_messages_shape); }},
        {"subagent_edits", [] { return corvane::measure_subagent_edits(); }},
        {"subagent_calls", [] { return corvane::measure_shape(corvane::subagent_calls_shape); }},
    };
    for (auto const& shape : shapes) {
        if (only != nullptr && *only != '\0' && std::string_view(only) != shape.name) continue;
        auto const result = shape.measure();
        std::printf("chunk_cost_growth_%s: %.2f\n", shape.name, result.growth);
        std::printf("lock_hold_p99_us_%s: %.1f\n", shape.name, result.p99_us);
        std::fflush(stdout);
    }
    return 0;
}
