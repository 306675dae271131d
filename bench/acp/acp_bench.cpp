// acp_bench: how fast an agent's output is read and routed.
//
// The fake agent renders N session/update notifications (about 250 bytes each) before it starts,
// says "ready", waits for a "go" notification, then writes them in 1 MiB writes. Each receiver
// starts its clock when it sends "go". Three receivers take the same
// stream: our reader thread (parsing and routing to a consumer thread through a channel), the
// official SDK's Node client (client() over ndJsonStream), and bare Node readline + JSON.parse. A
// plain copy of the pipe to nowhere shows how fast the producer and the pipe are on their own.
//
// Prints messages per second and MB/s for each, and acp_read_speedup_vs_sdk: the SDK's median
// time over ours. CORVANE_BENCH_SMALL=1 makes the run small (as CTest runs it).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "acp/connection.hpp"
#include "util/channel.hpp"

namespace {

using corvane::acp::AcpConnection;
using corvane::acp::AgentMessage;
using corvane::acp::AgentProcess;
using corvane::acp::Json;
namespace platform = corvane::platform;
using Clock = std::chrono::steady_clock;

bool small_run() {
    char const* small = std::getenv("CORVANE_BENCH_SMALL");
    return small && *small && std::string(small) != "0";
}

std::size_t const message_count = small_run() ? 2000 : 200000;
int const our_runs = small_run() ? 1 : 7;
int const node_runs = small_run() ? 1 : 3;

Json const flood_message = Json::parse(R"({"jsonrpc":"2.0","method":"session/update","params":{
  "sessionId":"sess-0123456789abcdef","update":{"sessionUpdate":"agent_message_chunk",
  "content":{"type":"text","text":"chunk {seq}: the quick brown fox jumps over the lazy dog while the agent streams its answer"}}}})");

std::filesystem::path write_script() {
    auto path = std::filesystem::temp_directory_path() / fmt::format("corvane-acp-bench-{}.jsonl", ::getpid());
    std::ofstream out(path);
    out << R"({"notify": "ready"})" << "\n"
        << R"({"expect": "go"})" << "\n"
        << Json{{"flood", {{"count", message_count}, {"message", flood_message}}}}.dump() << "\n";
    return path;
}

std::filesystem::path const script = write_script();

// Bytes of the whole stream, as the fake agent renders it.
std::size_t stream_bytes() {
    std::string line = flood_message.dump() + "\n";
    std::size_t total = 0;
    for (std::size_t i = 0; i < message_count; ++i) total += line.size() - 5 + std::to_string(i).size();
    return total;
}

AgentProcess::Started start_agent() {
    platform::SpawnRequest request{.program = FAKE_AGENT_PATH, .args = {script.string()},
                                   .environment = platform::current_environment()};
    auto started = AgentProcess::spawn(std::move(request));
    if (!started) {
        fmt::print(stderr, "acp_bench: cannot start the fake agent: {}\n", started.error().message());
        std::exit(1);
    }
    return std::move(*started);
}

// Our reader: parse and route to a consumer thread, in the batches the reader hands over.
double time_our_reader() {
    auto started = start_agent();
    auto [sender, receiver] = corvane::channel<std::vector<AgentMessage>>();
    auto connection = AcpConnection::start(
        {.streams = std::move(started.streams), .process = started.process,
         .deliver = [sender = sender](std::vector<AgentMessage>&& batch) { sender.send(std::move(batch)); },
         .hook = {}, .log_path = std::nullopt});
    while (auto batch = receiver.recv()) {
        bool ready = false;
        for (auto& message : *batch)
            if (auto* note = std::get_if<corvane::acp::AgentNotification>(&message); note && note->method == "ready")
                ready = true;
        if (ready) break;
    }
    auto begin = Clock::now();
    (void)connection->notify("go", Json::object());
    std::size_t updates = 0;
    while (updates < message_count) {
        auto batch = receiver.recv();
        if (!batch) break;
        for (auto& message : *batch)
            if (auto* note = std::get_if<corvane::acp::AgentNotification>(&message); note && note->method == "session/update")
                ++updates;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (updates != message_count) {
        fmt::print(stderr, "acp_bench: our reader got {} of {} messages\n", updates, message_count);
        std::exit(1);
    }
    return seconds;
}

// The pipe on its own: read the stream and throw it away.
double time_plain_copy() {
    auto started = start_agent();
    std::string go = R"({"jsonrpc":"2.0","method":"go","params":{}})"
                     "\n";
    std::vector<char> bytes(1 << 20);
    std::string ready;
    while (ready.find('\n') == std::string::npos) {
        ssize_t n = ::read(started.streams.output.get(), bytes.data(), 1);
        if (n <= 0) break;
        ready.push_back(bytes[0]);
    }
    auto begin = Clock::now();
    [[maybe_unused]] auto written = ::write(started.streams.input.get(), go.data(), go.size());
    std::size_t total = 0;
    std::size_t const want = stream_bytes();
    while (total < want) {
        ssize_t n = ::read(started.streams.output.get(), bytes.data(), bytes.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

std::optional<std::string> find_node() {
    for (char const* path : {"/usr/bin/node", "/usr/local/bin/node"})
        if (::access(path, X_OK) == 0) return std::string(path);
    return std::nullopt;
}

std::filesystem::path const node_peers = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/node/acp";

// One run of the Node client in `mode`; its own measured seconds.
std::optional<double> time_node(std::string const& node, std::string const& mode) {
    std::string command = fmt::format("'{}' '{}' {} '{}' '{}' {}", node, (node_peers / "bench_client.mjs").string(), mode,
                                      FAKE_AGENT_PATH, script.string(), message_count);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    Json result = Json::parse(out, nullptr, false);
    if (!result.is_object() || !result.contains("seconds")) return std::nullopt;
    return result["seconds"].get<double>();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<double> our_times;

void BM_AcpReader(benchmark::State& state) {
    for (auto _ : state) {
        double seconds = time_our_reader();
        our_times.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * message_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes()));
}

void print_rate(std::string const& name, double seconds) {
    double mb = static_cast<double>(stream_bytes()) / 1e6;
    fmt::print("{}_messages_per_s: {:.0f}\n", name, static_cast<double>(message_count) / seconds);
    fmt::print("{}_mb_per_s: {:.1f}\n", name, mb / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("acp_reader", BM_AcpReader)->UseManualTime()->Iterations(our_runs)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    fmt::print("acp_messages: {}\nacp_stream_mb: {:.1f}\n", message_count, static_cast<double>(stream_bytes()) / 1e6);
    std::vector<double> copies;
    for (int i = 0; i < our_runs; ++i) copies.push_back(time_plain_copy());
    print_rate("acp_pipe_copy", median(copies));
    if (our_times.empty())  // the Google Benchmark run was filtered out
        for (int i = 0; i < our_runs; ++i) our_times.push_back(time_our_reader());
    double ours = median(our_times);
    print_rate("acp_reader", ours);

    auto node = find_node();
    if (!node || !std::filesystem::exists(node_peers / "node_modules/@agentclientprotocol/sdk")) {
        fmt::print("acp_node: skipped (Node.js or the pinned SDK in tests/node/acp is missing; run scripts/setup)\n");
        std::filesystem::remove(script);
        return 0;
    }
    std::vector<double> sdk;
    std::vector<double> readline;
    for (int i = 0; i < node_runs; ++i) {
        if (auto t = time_node(*node, "sdk")) sdk.push_back(*t);
        if (auto t = time_node(*node, "readline")) readline.push_back(*t);
    }
    std::filesystem::remove(script);
    if (sdk.empty() || readline.empty()) {
        fmt::print(stderr, "acp_bench: a Node client failed\n");
        return 1;
    }
    print_rate("acp_sdk_client", median(sdk));
    print_rate("acp_node_readline", median(readline));
    fmt::print("acp_read_speedup_vs_sdk: {:.1f}\n", median(sdk) / ours);
    return 0;
}
