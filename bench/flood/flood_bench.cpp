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
//   flood_peak_rss_mb_one_message_1gib_through_shell: S   the one-message flood through the shell's
//                                 real host and command layer, with a headless window whose page
//                                 takes the appends: the events go out as the windows get them
//   flood_rss_after_turn_mb_over_idle: T   that process's memory once the turn has ended, above
//                                 what it held before the flood
//   flood_other_call_max_ms_through_shell: U   the worst wait of the page's other calls there:
//                                 `sessions_get` sent through the bridge every 5 ms on a fixed
//                                 schedule (open loop), from its planned time to its answer on the
//                                 window's main loop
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
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "acp/connection.hpp"
#include "platform/headless/headless.hpp"
#include "platform/window/bridge.hpp"
#include "shell/commands/conversation_commands.hpp"
#include "shell/host_services.hpp"
#include "supervisor/runner/agent_start.hpp"
#include "supervisor/runner/inbox_thread.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/message_limit.hpp"
#include "transcript/rebuild.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::small;

struct Result {
    double rss_mb = 0;
    double p99_ms = 0;
    double mb_per_s = 0;
    double max_ms = 0;
    double after_turn_over_idle_mb = 0;
};

double current_rss_mb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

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

enum class Mode { Chunks, Line, OneMessage, OneMessageShell };

constexpr char const* page_origin = "corvane-app://localhost";

// The shell's side in the program: its command layer (runtime, dispatcher, appends registry and
// the host the supervisor publishes through) over a headless window framework, one window whose
// page listens to both session events and takes the appends, and the bridge the page calls through.
struct ShellSide {
    platform::headless::HeadlessFramework framework;
    shell::CommandLayer layer{framework};
    platform::Bridge bridge{platform::CommandAcl({platform::Grant{"local", {"main"}, page_origin}})};
    platform::Window* window = nullptr;

    explicit ShellSide(fs::path const& folder) : framework(folder / "app") {
        bridge.set_handler(&layer.dispatcher());
        platform::WindowOptions options;
        options.label = "main";
        window = *framework.create_window(std::move(options));
        window->listeners().add("sessions:event-appends", 1);
        window->listeners().add("sessions:event", 2);
    }

    // One call from the page; its answer comes back on the main loop, as a web view's does.
    void call(std::string const& name, std::string args, std::function<void(bool)> answered) {
        platform::Reply reply(name, [this, answered = std::move(answered)](platform::Reply::Outcome outcome,
                                                                          std::string) mutable {
            framework.post([answered = std::move(answered), outcome] { answered(outcome == platform::Reply::Outcome::Resolved); });
        });
        bridge.handle(*window, platform::CallFrame::Top, page_origin, name, std::move(args), std::move(reply));
    }
};

// One mode, in this process.
Result run(Mode mode) {
    bool const one_line = mode == Mode::Line;
    bool const through_shell = mode == Mode::OneMessageShell;
    bool const one_message = mode == Mode::OneMessage || through_shell;
    std::size_t const total = small() ? (std::size_t{16} << 20) : (std::size_t{1} << 30);
    bench::TempFolder const temp("corvane-flood-bench");
    fs::path const& folder = temp.path();
    bench::QuietHost quiet;
    std::unique_ptr<ShellSide> shell_side = through_shell ? std::make_unique<ShellSide>(folder) : nullptr;
    SupervisorHost& host = shell_side ? static_cast<SupervisorHost&>(shell_side->layer.host()) : quiet;
    auto store = SessionStore::open(folder);
    auto writer = std::make_unique<StoreWriter>(store);
    auto supervisor = Supervisor::create(SupervisorOptions{
        .host = host, .store = store, .store_writes = writer->sender(), .site = "", .client_version = "0.0.0",
        .remote_control_prefix = "https://remote.test/", .data_folder = folder});
    if (shell_side) shell::register_conversation_commands(shell_side->layer.dispatcher(), supervisor);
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
        if (one_message) {  // an agent streams its reply while its turn runs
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
    // The turn's end reaches the inbox as the agent's answer to the prompt would.
    std::optional<InboxSender> turn_end;
    if (through_shell) turn_end.emplace(inbox_sender);
    { auto dropped = std::move(inbox_sender); }  // the reader's sink holds the inbox open
    if (!start_inbox_thread(*supervisor, "s-1", std::move(inbox_receiver))) std::abort();

    std::atomic<bool> done = false;
    std::vector<double> other_ms;
    std::jthread other;
    if (!through_shell) {
        other = std::jthread([&] {
            while (!done) {
                auto const start = Steady::now();
                benchmark::DoNotOptimize(supervisor->session_view("s-2"));
                other_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    std::string const head =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"plan","entries":[{"content":")";
    std::string const tail = R"(","priority":"medium","status":"pending"}]}}})";
    std::atomic<std::uint64_t> count = 0;  // lines sent, read by the main loop too
    auto flood = [&] {
        if (one_line) {
            send_all(fds[0], head);
            std::string const block(1 << 20, 'x');
            for (std::size_t sent = 0; sent < total; sent += block.size()) send_all(fds[0], block);
            return;
        }
        // Every update differs from the one before (a count at its start), so each one is applied.
        std::string line = head + std::string(1024 - head.size() - tail.size() - 1, 'x') + tail + "\n";
        std::size_t start = head.size();
        if (one_message) {
            std::string const chunk_head =
                R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"a","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
            std::string const chunk_tail = R"("}}}})";
            line = chunk_head + std::string(1000, 'y') + chunk_tail + "\n";
            start = chunk_head.size();  // the count goes in the text, not in the head's words
        }
        std::string block;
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
    };
    auto through = [&] {
        auto state = supervisor->lock();
        auto const& tasks = state->sessions.at("s-1").live.session.tasks;
        return !tasks.empty() && tasks.front().content == "last";
    };

    double idle_mb = 0;
    auto const started = Steady::now();
    if (!through_shell) {
        flood();
        if (!one_line)
            while (!through()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
        // This thread is the windows' main loop: it runs what is posted to it, and the page sends
        // its other call every 5 ms whether or not the last one has been answered.
        ShellSide& side = *shell_side;
        bool registered = false;
        side.call("sessions_take_appends", "{}", [&](bool) { registered = true; });
        while (!registered) {
            side.framework.run_posted();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        idle_mb = current_rss_mb();
        auto const period = std::chrono::milliseconds(5);
        auto next_call = Steady::now();
        std::size_t unanswered = 0;
        auto page_loop_until = [&](auto&& finished) {
            while (!finished()) {
                side.framework.run_posted();
                // The page reads each event as it comes and keeps none of its text.
                for (auto const& sent : side.framework.headless_window("main")->take_emitted())
                    benchmark::DoNotOptimize(sent.data());
                auto const now = Steady::now();
                while (next_call <= now) {
                    auto const planned = next_call;
                    next_call += period;
                    ++unanswered;
                    side.call("sessions_get", R"({"sessionId":"s-2"})", [&, planned](bool ok) {
                        if (!ok) std::abort();
                        --unanswered;
                        other_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - planned).count());
                    });
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        std::jthread sender(flood);
        page_loop_until(through);
        sender.join();
        // The turn ends; what it held is given back.
        turn_end->send(InboxMessage{0, InboxMessage::PromptReply{acp::Json::object({{"stopReason", "end_turn"}})}});
        page_loop_until([&] {
            auto state = supervisor->lock();
            return state->sessions.at("s-1").live.session.state != SessionState::Working;
        });
        auto const settled = Steady::now() + std::chrono::seconds(small() ? 1 : 3);
        page_loop_until([&] { return Steady::now() >= settled && unanswered == 0; });
    }
    if (one_message) {
        // The text went into the message, up to what one message holds.
        std::size_t longest = 0;
        auto state = supervisor->lock();
        for (auto const& entry : state->sessions.at("s-1").live.entries)
            if (auto const* message = std::get_if<entry::Message>(&entry)) longest = std::max(longest, message->text.size());
        std::size_t const sent = static_cast<std::size_t>(count.load()) * 1000;
        if (longest != std::min(sent, message_text_limit)) {
            std::fprintf(stderr, "flood_bench: the message holds %zu bytes of the %zu sent\n", longest, sent);
            std::abort();
        }
    }
    double const seconds = std::chrono::duration<double>(Steady::now() - started).count();
    double const after_mb = current_rss_mb();
    ::close(fds[0]);
    done = true;
    if (other.joinable()) other.join();
    Result result{peak_rss_mb(), bench::quantile(other_ms, 0.99),
                  static_cast<double>(total) / (1 << 20) / seconds,
                  other_ms.empty() ? 0.0 : *std::ranges::max_element(other_ms), after_mb - idle_mb};
    turn_end.reset();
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
    auto const shell = corvane::run_fresh(corvane::Mode::OneMessageShell);
    if (!chunks || !line || !message || !shell) {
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
    std::printf("flood_peak_rss_mb_one_message_1gib_through_shell: %.1f\n", shell->rss_mb);
    std::printf("flood_rss_after_turn_mb_over_idle: %.1f\n", shell->after_turn_over_idle_mb);
    std::printf("flood_other_call_max_ms_through_shell: %.3f\n", shell->max_ms);
    return 0;
}
