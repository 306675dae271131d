// An agent that writes as fast as it can, through the real reader thread, the session's inbox and
// its inbox thread applying every update under the supervisor's lock, while another thread makes a
// trivial locked call every 5 ms. Each mode runs in a fresh process, so its peak resident memory is
// its own. Prints
//   flood_peak_rss_mb: M          the larger peak of the two modes, in MiB
//   flood_peak_rss_mb_chunks: A   1 GiB of 1 KB "session/update" lines
//   flood_peak_rss_mb_line: B     one line of 1 GiB without a line feed, then the end
//   flood_peak_rss_mb_one_message_1gib: C   1 GiB of text streamed into one message, 1,000-byte
//                                 "agent_message_chunk" updates
//   flood_other_call_p99_ms_one_message: Q  the other thread's p99 in that mode
//   flood_other_call_p99_ms: P    p99 of the other thread's locked call, over both modes
//   flood_chunks_mb_per_s: R      how fast the chunks were applied
// The chunks are plan updates (each replaces the last), so what is measured is what the way from
// the pipe to the transcript holds, not a transcript that keeps a gigabyte of text; the one-message
// mode measures what one growing message holds (its text, its pieces, its writes).
// CORVANE_BENCH_SMALL=1: 16 MiB of each.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "acp/connection.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/message_limit.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::small;

struct Result {
    double rss_mb = 0;
    double p99_ms = 0;
    double mb_per_s = 0;
};

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

enum class Mode { Chunks, Line, OneMessage };

// One mode, in this process.
Result run(Mode mode) {
    bool const one_line = mode == Mode::Line;
    std::size_t const total = small() ? (std::size_t{16} << 20) : (std::size_t{1} << 30);
    bench::TempFolder const temp("corvane-flood-bench");
    fs::path const& folder = temp.path();
    bench::QuietHost host;
    auto store = SessionStore::open(folder);
    auto writer = std::make_unique<StoreWriter>(store);
    auto supervisor = Supervisor::create(SupervisorOptions{
        .host = host, .store = store, .store_writes = writer->sender(), .site = "", .client_version = "0.0.0",
        .remote_control_prefix = "https://remote.test/", .data_folder = folder});
    {
        auto state = supervisor->lock();
        for (std::string const id : {"s-1", "s-2"}) {
            Session session;
            session.id = id;
            session.project_id = "p";
            session.started_at = "2026-12-17T09:32:44.123Z";
            supervisor->insert_session(*state, id,
                                       supervisor->new_slot(rebuild_from_transcript(session, {}, {}), folder, folder));
        }
        if (mode == Mode::OneMessage) {  // an agent streams its reply while its turn runs
            auto& live = state->sessions.at("s-1").live;
            live.session.state = SessionState::Working;
            live.turns_in_flight = 1;
        }
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    auto [inbox_sender, inbox_receiver] = channel<InboxMessage>();
    auto gate = std::make_shared<acp::DeliveryGate>(inbox_waiting_bytes_limit, inbox_waiting_messages_limit);
    acp::ConnectionSetup setup;
    setup.streams.input = platform::UniqueFd(::fcntl(fds[1], F_DUPFD_CLOEXEC, 0));
    setup.streams.output = platform::UniqueFd(fds[1]);
    setup.deliver = inbox_delivery(inbox_sender, 0, gate);
    setup.gate = gate;
    auto connection = acp::AcpConnection::start(std::move(setup)).value();
    { auto dropped = std::move(inbox_sender); }  // the reader's sink holds the inbox open
    if (!start_inbox_thread(*supervisor, "s-1", std::move(inbox_receiver))) std::abort();

    std::atomic<bool> done = false;
    std::vector<double> other_ms;
    std::jthread other([&] {
        while (!done) {
            auto const start = Steady::now();
            benchmark::DoNotOptimize(supervisor->session_view("s-2"));
            other_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    auto const started = Steady::now();
    std::string const head =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"plan","entries":[{"content":")";
    std::string const tail = R"(","priority":"medium","status":"pending"}]}}})";
    if (one_line) {
        send_all(fds[0], head);
        std::string const block(1 << 20, 'x');
        for (std::size_t sent = 0; sent < total; sent += block.size()) send_all(fds[0], block);
    } else {
        // Every update differs from the one before (a count at its start), so each one is applied.
        std::string line = head + std::string(1024 - head.size() - tail.size() - 1, 'x') + tail + "\n";
        std::size_t start = head.size();
        if (mode == Mode::OneMessage) {
            std::string const chunk_head =
                R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
            std::string const chunk_tail = R"("}}}})";
            line = chunk_head + std::string(1000, 'y') + chunk_tail + "\n";
            start = chunk_head.size();  // the count goes in the text, not in the head's words
        }
        std::string block;
        std::uint64_t count = 0;
        for (std::size_t sent = 0; sent < total; sent += block.size()) {
            block.clear();
            while (block.size() < (std::size_t{1} << 20)) {
                auto const digits = std::to_string(count++);
                line.replace(start, digits.size(), digits);
                block += line;
            }
            send_all(fds[0], block);
        }
        // The last update applied: the flood has gone through.
        std::string const last = head + "last" + tail + "\n";
        send_all(fds[0], last);
        for (;;) {
            {
                auto state = supervisor->lock();
                auto const& tasks = state->sessions.at("s-1").live.session.tasks;
                if (!tasks.empty() && tasks.front().content == "last") break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (mode == Mode::OneMessage) {
            // The text went into the message, up to what one message holds.
            std::size_t longest = 0;
            auto state = supervisor->lock();
            for (auto const& entry : state->sessions.at("s-1").live.entries)
                if (auto const* message = std::get_if<entry::Message>(&entry)) longest = std::max(longest, message->text.size());
            std::size_t const sent = static_cast<std::size_t>(count) * 1000;
            if (longest != std::min(sent, message_text_limit)) {
                std::fprintf(stderr, "flood_bench: the message holds %zu bytes of the %zu sent\n", longest, sent);
                std::abort();
            }
        }
    }
    double const seconds = std::chrono::duration<double>(Steady::now() - started).count();
    ::close(fds[0]);
    done = true;
    other.join();
    Result result{peak_rss_mb(), bench::quantile(other_ms, 0.99),
                  static_cast<double>(total) / (1 << 20) / seconds};
    connection.reset();
    supervisor.reset();
    writer.reset();  // its last writes go to the store before its folder is removed
    return result;
}

// Runs one mode in a child process and reads its figures back.
std::optional<Result> run_fresh(Mode mode) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        Result const r = run(mode);
        (void)!::write(pipe_fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Result r;
    bool const got = ::read(pipe_fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got) return std::nullopt;
    return r;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto const chunks = corvane::run_fresh(corvane::Mode::Chunks);
    auto const line = corvane::run_fresh(corvane::Mode::Line);
    auto const message = corvane::run_fresh(corvane::Mode::OneMessage);
    if (!chunks || !line || !message) {
        std::fprintf(stderr, "flood_bench: a run failed\n");
        return 1;
    }
    std::printf("flood_peak_rss_mb: %.1f\n", std::max(chunks->rss_mb, line->rss_mb));
    std::printf("flood_peak_rss_mb_chunks: %.1f\n", chunks->rss_mb);
    std::printf("flood_peak_rss_mb_line: %.1f\n", line->rss_mb);
    std::printf("flood_other_call_p99_ms: %.3f\n", std::max(chunks->p99_ms, line->p99_ms));
    std::printf("flood_chunks_mb_per_s: %.1f\n", chunks->mb_per_s);
    std::printf("flood_peak_rss_mb_one_message_1gib: %.1f\n", message->rss_mb);
    std::printf("flood_other_call_p99_ms_one_message: %.3f\n", message->p99_ms);
    return 0;
}
