// The listener scan's hot parts: reading ports out of mixed log text, catching up a large output
// file in 1 MiB steps, and one scan over canned tool outputs of a busy machine. Each figure has a
// baseline doing the same plain work in the same rounds: stripping escapes and splitting lines,
// reading the same bytes with pread, and only parsing the tools' outputs. The awkward shapes
// too: an output that names a new port on every line, and lsof's answer for 60,000 sockets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "previews/listeners.hpp"
#include "util/ansi.hpp"
#include "util/utf8.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace previews;

// Appends whole lines until `bytes` is reached, so the result may run over by part of a line. The
// 128 spare bytes hold the longest line, which keeps the text from being reallocated.
std::string mixed_log(std::size_t bytes) {
    // The shapes are mixed on purpose: an escape sequence sits between `localhost:` and `5173`,
    // `report 12` and `airport 3` hold "port" inside other words, and one line ends in \r\n.
    static constexpr std::string_view lines[] = {
        "GET /api/items 200 12.4 ms - 512\n",
        "  \x1b[32m\xe2\x9e\x9c\x1b[39m  \x1b[1mLocal\x1b[22m:   \x1b[36mhttp://localhost:\x1b[1m5173\x1b[22m/\x1b[39m\n",
        "[webpack] compiled successfully in 1234 ms (report 12, airport 3)\n",
        "Server listening on port 8080\n",
        "db ready at postgres://0.0.0.0:5432/app, cache redis://127.0.0.1:6379\n",
        "Debugger listening on ws://127.0.0.1:9229/0f1e2d3c\n",
        "warning: something odd happened in module ./src/components/Widget.tsx line 42\r\n",
    };
    std::string text;
    text.reserve(bytes + 128);
    for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % std::size(lines)];
    return text;
}

// Local addresses, each line a port not named before (as a server that counts up, or a port
// scanner's log, writes them), to `bytes`.
std::string distinct_addresses(std::size_t bytes) {
    static constexpr std::string_view forms[] = {"http://localhost:{}/\n", "redis://127.0.0.1:{}\n",
                                                 "https://[::1]:{}/x\n", "listening on port {}\n"};
    std::string text;
    text.reserve(bytes + 64);
    // Ports run from 1 to 65535 and then start again at 1, so they stay distinct only while the
    // text has at most 65535 lines. At 1 MiB and some 23 bytes a line there are about 45,000, well
    // short of the wrap.
    for (std::uint32_t port = 1; text.size() < bytes; port = port % 65535 + 1) {
        std::string_view const form = forms[port % std::size(forms)];
        auto const at = form.find("{}");
        text.append(form.substr(0, at)).append(std::to_string(port)).append(form.substr(at + 2));
    }
    // Cuts back to the last line break within `bytes`, so the text is never longer than asked and
    // does not end in half a port number. If not even one line fits, rfind gives npos, and npos +
    // 1 is 0: an empty text.
    text.resize(text.rfind('\n', bytes - 1) + 1);
    return text;
}

// lsof's field output for `sockets` listening sockets: each process listens on its ports over
// IPv4 and IPv6, as servers do.
std::string listening_sockets(std::size_t sockets) {
    std::string text;
    std::size_t written = 0;
    for (std::uint32_t pid = 1000; written < sockets; ++pid) {
        text += "p" + std::to_string(pid) + "\ncnode\n";
        // Each port counts as two sockets, one for IPv4 and one for IPv6, so a process brings up
        // to 20. 60,000 sockets take 3,000 processes, pids 1000 to 3999.
        for (int port = 0; port < 10 && written < sockets; ++port, written += 2) {
            // Consecutive pids get adjoining blocks of ten ports: pid 1000 has 11024 to 11033, pid
            // 1001 starts at 11034. The remainder keeps each number between 1024 and 61023, and no
            // port repeats within the first 60,000.
            auto const number = std::to_string(1024 + (pid * 10 + static_cast<std::uint32_t>(port)) % 60000);
            text += "n*:" + number + "\nn[::]:" + number + "\n";
        }
    }
    return text;
}

// The two classify figures are megabytes per second; the others are seconds, which `main` turns
// into milliseconds. `sockets` is CPU time.
struct Figures {
    double classify = 0, classify_plain = 0, tail = 0, tail_plain = 0, scan = 0, scan_parse = 0;
    double distinct_tail = 0, mixed_tail = 0, sockets = 0;
};

class CannedTools final : public ListenerToolRunner {
public:
    std::map<ListenerToolKind, std::string> outputs;
    // A kind with no entry in `outputs` answers none. The text is copied on each call, so a timed
    // scan includes those copies.
    std::optional<std::string> run(Environment const&, ListenerTool const& tool) override {
        auto const found = outputs.find(tool.kind);
        return found == outputs.end() ? std::nullopt : std::optional(found->second);
    }
};

Figures measure(fs::path const& root) {
    bool const small = bench::small();
    int const rounds = bench::figure_runs();
    Figures f;

    // Ports in mixed log text.
    std::string const log = mixed_log(small ? (std::size_t{1} << 20) : (std::size_t{64} << 20));
    // Every timed step adds to this one sum, which is handed to DoNotOptimize at the end so that
    // the compiler cannot drop the work.
    std::size_t sink = 0;
    auto const text_times = bench::alternate(
        rounds,
        [&] {
            // Reset in each round, so that no round starts from what the one before left in it.
            bool carry = false;
            sink += classify_listener(carry, log).size();
        },
        [&] {
            std::string const plain = strip_ansi_escapes(log);
            for (std::size_t at = plain.find_first_of("\r\n"); at != std::string::npos; at = plain.find_first_of("\r\n", at + 1)) ++sink;
        });
    // Megabytes here are 10^6 bytes: the full 64 MiB log is about 67.1 MB, so a median of 0.1 s
    // would print as 671.
    f.classify = static_cast<double>(log.size()) / 1e6 / bench::median(text_times[0]);
    f.classify_plain = static_cast<double>(log.size()) / 1e6 / bench::median(text_times[1]);

    // Catching up a large output file.
    fs::path const big = root / "big.log";
    {
        std::ofstream out(big, std::ios::binary);
        std::size_t const size = small ? (std::size_t{4} << 20) : (std::size_t{100} << 20);
        std::string const chunk = mixed_log(std::size_t{1} << 20);
        for (std::size_t written = 0; written < size; written += chunk.size()) out << chunk;
    }
    // Asked of the file itself, as chunks of whole lines make it a little larger than the size
    // aimed at. The block above has closed the stream by now, so every byte is written.
    auto const size = fs::file_size(big);
    std::uint32_t pid = 1000;
    auto const tail_times = bench::alternate(
        rounds,
        [&] {
            // A new pid for each round. The counter is shared with the whole-tail rounds further
            // down, so no round uses a pid that an earlier one read with.
            ++pid;
            for (std::uintmax_t done = 0; done < size; done += output_tail_read_limit) sink += read_output_tail(big, pid)->size();
            prune_output_tails();
            prune_output_tails();
        },
        [&] {
            int const fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
            std::string buffer(output_tail_read_limit, '\0');
            for (off_t at = 0; static_cast<std::uintmax_t>(at) < size; at += static_cast<off_t>(buffer.size())) {
                sink += static_cast<std::size_t>(::pread(fd, buffer.data(), buffer.size(), at));
                sink += to_valid_utf8(buffer).size();
            }
            ::close(fd);
        });
    f.tail = bench::median(tail_times[0]);
    f.tail_plain = bench::median(tail_times[1]);

    // An output tail of 1 MiB of distinct local addresses against one of ordinary log text, each
    // read whole as a scan first meets it.
    fs::path const distinct_file = root / "distinct.log";
    fs::path const mixed_file = root / "mixed.log";
    std::ofstream(distinct_file, std::ios::binary) << distinct_addresses(std::size_t{1} << 20);
    std::string mixed = mixed_log(std::size_t{1} << 20);
    // `mixed_log` runs over its size; cutting at the last line break within 1 MiB gives this file
    // the same upper bound as the one of distinct addresses, so the two times compare.
    mixed.resize(mixed.rfind('\n', (std::size_t{1} << 20) - 1) + 1);
    std::ofstream(mixed_file, std::ios::binary) << mixed;
    auto const whole_tail_times = bench::alternate(
        rounds,
        [&] {
            sink += read_output_tail(distinct_file, ++pid)->size();
            prune_output_tails();
            prune_output_tails();
        },
        [&] {
            sink += read_output_tail(mixed_file, ++pid)->size();
            prune_output_tails();
            prune_output_tails();
        });
    f.distinct_tail = bench::median(whole_tail_times[0]);
    f.mixed_tail = bench::median(whole_tail_times[1]);

    // The label printed in `main` repeats these two counts; change them together.
    std::string const many_sockets = listening_sockets(small ? 6000 : 60000);
    std::vector<double> socket_times;
    for (int round = 0; round < rounds; ++round)
        socket_times.push_back(bench::cpu_seconds([&] { sink += parse_listening_sockets(many_sockets).size(); }));
    f.sockets = bench::median(socket_times);

    // One scan of a busy machine: processes, listeners and sessions, every session with a command
    // whose server wrote its address to a file.
    std::size_t const processes = small ? 200 : 2000, listeners = small ? 20 : 200, sessions_count = small ? 5 : 50;
    CannedTools tools;
    std::string sockets, table, folders_out, outputs;
    std::vector<ScanSession> sessions;
    for (std::size_t s = 0; s < sessions_count; ++s) {
        fs::path const folder = root / ("s" + std::to_string(s));
        fs::create_directories(folder);
        // Pids come in separate ranges so that no two processes share one: agents from 10000,
        // unrelated daemons from 20000, servers from 30000, shells from 40000. A range holds at
        // most 2,000 here.
        std::uint32_t const agent = 10000 + static_cast<std::uint32_t>(s);
        BackgroundCommand command;
        command.id = "b" + std::to_string(s);
        command.command = "npm run dev -- --session " + std::to_string(s);
        sessions.push_back({"session-" + std::to_string(s), folder, agent, {command}});
        table += std::to_string(agent) + " 1 node agent.js\n";
    }
    for (std::size_t p = 0; p < processes; ++p) table += std::to_string(20000 + p) + " 1 /usr/lib/some/daemon --flag " + std::to_string(p) + "\n";
    for (std::size_t l = 0; l < listeners; ++l) {
        // Deals the listeners out in turn, four to a session in both sizes. Listener 57 of the
        // full run goes to session 7: server 30057 on port 3057, its parent shell 40057, and that
        // shell's parent, agent 10007.
        std::size_t const s = l % sessions_count;
        auto const server = std::to_string(30000 + l), shell = std::to_string(40000 + l);
        auto const port = std::to_string(3000 + l);
        sockets += "p" + server + "\ncnode\nn*:" + port + "\nn[::]:" + port + "\n";
        table += server + " " + shell + " node server.js\n";
        // The shell's command line carries the very text of the session's background command, and
        // its parent is the session's agent.
        table += shell + " " + std::to_string(10000 + s) + " sh -c " + sessions[s].commands[0].command + "\n";
        folders_out += "p" + server + "\nn" + sessions[s].folder.string() + "/app\n";
        fs::path const log_file = sessions[s].folder / ("out" + std::to_string(l) + ".log");
        // The file names the same port as the server's sockets. The temporary stream closes at the
        // end of the statement, so the text is on disk before the scan.
        std::ofstream(log_file) << "  Local: http://localhost:" << port << "/\n";
        // The open file belongs to the shell, not the server: descriptor 1, a regular file.
        outputs += "p" + shell + "\nf1\ntREG\nn" + log_file.string() + "\n";
    }
    tools.outputs = {{ListenerToolKind::ListeningSockets, sockets}, {ListenerToolKind::Processes, table},
                     {ListenerToolKind::WorkingFolders, folders_out}, {ListenerToolKind::StandardOutputs, outputs},
                     {ListenerToolKind::DockerHost, ""}};
    auto const scan_times = bench::alternate(
        rounds, [&] { sink += scan_listeners({}, sessions, tools).size(); },
        [&] {
            // Parses the same four texts that the scan is given, so the gap between the two
            // figures is what a scan does beyond parsing.
            sink += parse_listening_sockets(sockets).size() + parse_process_table(table).size() +
                    parse_working_folders(folders_out).size() + parse_standard_outputs(outputs).size();
        });
    f.scan = bench::median(scan_times[0]);
    f.scan_parse = bench::median(scan_times[1]);
    benchmark::DoNotOptimize(sink);
    return f;
}

// Gives the benchmark library one entry to run; the figures come from `measure`, which `main`
// calls once the library is done.
void BM_Listeners(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Listeners)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    corvane::bench::TempFolder const folder("corvane-listeners-bench");
    auto const f = corvane::measure(folder.path());
    std::printf("strip_and_split_mb_per_s: %.1f\n", f.classify_plain);
    std::printf("output_tail_catch_up_ms: %.2f\n", f.tail * 1e3);
    std::printf("output_tail_plain_pread_ms: %.2f\n", f.tail_plain * 1e3);
    std::printf("scan_canned_ms: %.2f\n", f.scan * 1e3);
    std::printf("scan_canned_parse_only_ms: %.2f\n", f.scan_parse * 1e3);
    std::printf("classify_listener_mb_per_s: %.1f\n", f.classify);
    std::printf("listener_scan_ms_1mib_mixed_log: %.2f\n", f.mixed_tail * 1e3);
    std::printf("listener_scan_ms_1mib_distinct_ports: %.2f\n", f.distinct_tail * 1e3);
    std::printf("parse_listening_sockets_ms_%s: %.2f\n", corvane::bench::small() ? "6000" : "60000", f.sockets * 1e3);
    return 0;
}
