// acp_bench: how fast an agent's output is read and routed.
//
// The fake agent renders N session/update notifications (about 250 bytes each, pieces of reply
// text with their members in the agents' order) before it starts, says "ready", waits for a "go"
// notification, then writes them in 1 MiB writes. Each receiver starts its clock when it sends
// "go". Four receivers take the same stream, in turn within every round, at 20k, 50k and 200k
// messages: our reader thread (routing, and handing the lines to a consumer thread that reads
// each into the engine's tape; "reader_tree": the program's own path,
// the supervisor's inbox delivery under the session's delivery gate and the inbox thread's reading
// of each delivered batch into the messages the dispatch takes — pieces of reply text straight into
// their members, any other line into a parsed message — in the inbox thread's batches), the official
// SDK's Node client (client() over ndJsonStream), bare Node readline + JSON.parse, and a plain read
// of the pipe that only counts the bytes. Every side runs with the environment this benchmark was
// given (the program runs on the default heap).
//
// Prints, for each size K: acp_{reader,sdk_client,node_readline,pipe_copy}_messages_per_s_K (the
// medians), acp_read_speedup_vs_node_readline_K, acp_read_speedup_vs_sdk_K and
// acp_read_share_of_pipe_K (the pipe's median time over ours). CORVANE_BENCH_SMALL=1 runs 2k
// messages once (as CTest runs it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

#include "../bench_support.hpp"
#include "acp/connection.hpp"
#include "json/json.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/inbox.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "util/channel.hpp"

namespace {

using corvane::acp::AcpConnection;
using corvane::acp::AgentProcess;
using corvane::acp::Json;
namespace platform = corvane::platform;
using Clock = std::chrono::steady_clock;

using corvane::bench::small;

std::vector<std::size_t> const message_counts =
    small() ? std::vector<std::size_t>{2000} : std::vector<std::size_t>{20000, 50000, 200000};
int const rounds = small() ? 1 : 5;
std::size_t message_count = message_counts.front();  // the size being measured

// One piece of reply text, its members in the order agents write them (the protocol's SDKs put the
// update's kind before its content); written as it stands, not through the JSON library, which
// would sort them by name.
std::string const flood_line =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-0123456789abcdef",)"
    R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
    R"("text":"chunk {seq}: the quick brown fox jumps over the lazy dog while the agent streams its answer"}}}})";

std::filesystem::path const script =
    std::filesystem::temp_directory_path() / fmt::format("corvane-acp-bench-{}.jsonl", ::getpid());

// The fake agent's script for `message_count` messages.
void write_script() {
    auto const& path = script;
    std::ofstream out(path);
    out << R"({"notify": "ready"})" << "\n"
        << R"({"expect": "go"})" << "\n"
        << Json{{"flood", {{"count", message_count}, {"line", flood_line}}}}.dump() << "\n";
}

// Bytes of the whole stream, as the fake agent renders it.
std::size_t stream_bytes() {
    std::string const line = flood_line + "\n";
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

// Counts the "session/update" notifications of a batch, its lines read into the engine's tape
// (buffered values).
std::size_t count_updates(corvane::acp::AgentBatch&& batch, bool& ready) {
    std::size_t updates = 0;
    if (batch.holds_lines()) {
        // One reader for the whole batch, its arena given back after each line: a consumer's way.
        static thread_local corvane::json::TextReader reader{std::string_view()};
        std::string_view rest = batch.text();
        while (!rest.empty()) {
            auto const end = rest.find('\n');
            reader.reset(rest.substr(0, end));
            rest.remove_prefix(end + 1);
            auto const mark = reader.arena().mark();
            corvane::json::BufferedValue root;
            bool const read = reader.buffer_value(root) && reader.finish() && root.is_object();
            if (read)
                for (auto const& member : root.object())
                if (member.key == "method" && member.value.is_string()) {
                    updates += member.value.string() == "session/update";
                    ready = ready || member.value.string() == "ready";
                }
            reader.arena().release(mark);
        }
        return updates;
    }
    for (auto& message : std::move(batch).messages())
        if (auto* note = std::get_if<corvane::acp::AgentNotification>(&message)) {
            updates += note->method == "session/update";
            ready = ready || note->method == "ready";
        }
    return updates;
}

// Our reader: routing on its thread, and the lines read on a consumer thread, in the batches the
// reader hands over.
double time_our_reader() {
    auto started = start_agent();
    auto [sender, receiver] = corvane::channel<corvane::acp::AgentBatch>();
    auto connection = AcpConnection::start(
        {.streams = std::move(started.streams), .process = started.process,
         .deliver = [sender = sender](corvane::acp::AgentBatch&& batch) { sender.send(std::move(batch)); },
         .hook = {}, .log_path = std::nullopt}).value();
    while (auto batch = receiver.recv()) {
        bool ready = false;
        (void)count_updates(std::move(*batch), ready);
        if (ready) break;
    }
    auto begin = Clock::now();
    (void)connection->notify("go", Json::object());
    std::size_t updates = 0;
    while (updates < message_count) {
        auto batch = receiver.recv();
        if (!batch) break;
        bool ready = false;
        updates += count_updates(std::move(*batch), ready);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (updates != message_count) {
        fmt::print(stderr, "acp_bench: our reader got {} of {} messages\n", updates, message_count);
        std::exit(1);
    }
    return seconds;
}

// The program's path: the reader delivers to a session's inbox as the supervisor starts agents
// (`inbox_delivery`, with the session's gate), and a thread takes the inbox as the session's inbox
// thread does (`InboxTaker`): what is waiting, up to its batch limit, a delivered batch read into
// the dispatch's messages a slice at a time (a piece of reply text as an `AgentChunk`, any other
// line as a parsed message); the messages are then let go on that thread, as the dispatch lets them
// go.
double time_program_path() {
    auto started = start_agent();
    auto [sender, receiver] = corvane::channel<corvane::InboxMessage>();
    auto gate = std::make_shared<corvane::acp::DeliveryGate>(corvane::inbox_waiting_bytes_limit,
                                                             corvane::inbox_waiting_messages_limit);
    auto connection = AcpConnection::start({.streams = std::move(started.streams), .process = started.process,
                                            .deliver = corvane::inbox_delivery(std::move(sender), 1, gate),
                                            .hook = {}, .log_path = std::nullopt, .gate = gate}).value();
    // Counts the updates of what one turn of the inbox thread takes; whether "ready" was among them.
    corvane::InboxTaker taker(receiver);
    auto take = [&taker](std::size_t& updates) {
        auto const messages = taker.take({});
        if (messages.empty()) {
            fmt::print(stderr, "acp_bench: the agent's output ended early\n");
            std::exit(1);
        }
        bool ready = false;
        for (auto const& message : messages) {
            updates += std::holds_alternative<corvane::InboxMessage::AgentChunk>(message.payload);
            if (auto const* agent = std::get_if<corvane::InboxMessage::Agent>(&message.payload))
                if (auto const* note = std::get_if<corvane::acp::AgentNotification>(&agent->message)) {
                    updates += note->method == "session/update";
                    ready = ready || note->method == "ready";
                }
        }
        return ready;
    };
    std::size_t updates = 0;
    while (!take(updates)) {
    }
    updates = 0;
    auto begin = Clock::now();
    (void)connection->notify("go", Json::object());
    while (updates < message_count) (void)take(updates);
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return seconds;
}

// The pipe on its own: read the stream and throw it away, from a pipe grown as our reader grows it.
double time_plain_copy() {
    auto started = start_agent();
    (void)::fcntl(started.streams.output.get(), F_SETPIPE_SZ, static_cast<int>(corvane::acp::agent_pipe_size));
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

void BM_AcpReader(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(time_our_reader());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * message_count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes()));
}

void print_rate(std::string const& name, double seconds, std::string const& size) {
    double mb = static_cast<double>(stream_bytes()) / 1e6;
    fmt::print("{}_messages_per_s_{}: {:.0f}\n", name, size, static_cast<double>(message_count) / seconds);
    fmt::print("{}_mb_per_s_{}: {:.1f}\n", name, size, mb / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    using corvane::bench::median;
    write_script();
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("acp_reader", BM_AcpReader)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto node = find_node();
    bool const with_node = node && std::filesystem::exists(node_peers / "node_modules/@agentclientprotocol/sdk");
    if (!with_node)
        fmt::print("acp_node: skipped (Node.js or the pinned SDK in tests/node/acp is missing; run scripts/setup)\n");
    int status = 0;
    for (std::size_t const count : message_counts) {
        message_count = count;
        write_script();
        std::string const size = fmt::format("{}k", count / 1000);
        std::vector<double> ours, trees, sdk, readline, pipe;
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(time_our_reader());
            trees.push_back(time_program_path());
            if (with_node) {
                if (auto t = time_node(*node, "sdk")) sdk.push_back(*t);
                if (auto t = time_node(*node, "readline")) readline.push_back(*t);
            }
            pipe.push_back(time_plain_copy());
        }
        fmt::print("acp_messages_{}: {}\nacp_stream_mb_{}: {:.1f}\n", size, count, size,
                   static_cast<double>(stream_bytes()) / 1e6);
        print_rate("acp_reader", median(ours), size);
        print_rate("acp_reader_tree", median(trees), size);
        print_rate("acp_pipe_copy", median(pipe), size);
        fmt::print("acp_read_share_of_pipe_{}: {:.2f}\n", size, median(pipe) / median(ours));
        if (!with_node) continue;
        if (sdk.size() != ours.size() || readline.size() != ours.size()) {
            fmt::print(stderr, "acp_bench: a Node client failed\n");
            status = 1;
            continue;
        }
        print_rate("acp_sdk_client", median(sdk), size);
        print_rate("acp_node_readline", median(readline), size);
        fmt::print("acp_read_speedup_vs_node_readline_{}: {:.2f}\n", size, median(readline) / median(ours));
        fmt::print("acp_read_tree_speedup_vs_node_readline_{}: {:.2f}\n", size, median(readline) / median(trees));
        fmt::print("acp_read_speedup_vs_sdk_{}: {:.1f}\n", size, median(sdk) / median(ours));
    }
    std::filesystem::remove(script);
    return status;
}
