// Page calls that run git, through the headless bridge, the dispatcher and its blocking pool over
// a full supervisor, as a window calls them, beside the same git command lines run directly.
//
// A session's folder is a repository of three files (one changed, one new); its project lists that
// repository. One round sends 200 calls at once (50 each of "sessions_changes", "sessions_branches",
// "sessions_change" and "sessions_listeners") and waits for all 200 answers. The direct side runs
// the command lines each of those calls runs when it is asked alone (each call's lines in their
// order on a thread of its own, 200 threads at once), started with posix_spawn in the same folder
// with the same environment and read to the end: what the calls' work in other programs costs
// without our runner, pool and supervisor. (Calls asked together may share work in the program:
// the `program_` figures say what one round through it started.) Most of those lines are git's; the listeners' call also runs lsof, ps and docker,
// and a change summary may ask gh. The lines are those the program gave the tools, recorded before the rounds
// (one call of each kind, after a first round that fills the program's caches) by programs on
// the PATH that note their arguments, folder and environment and hand over to the real ones; the
// rounds run the real tools on both sides, in turn within every round.
//
// Prints
//   page_git_calls_200_ms              median of the rounds through the program
//   page_git_calls_200_direct_ms       median of the rounds run directly
//   page_git_calls_200_direct_git_only_ms  the same with the git lines alone (the other tools left
//                                      out), in the same rounds
//   page_git_calls_200_ratio_vs_direct the first over the second
//   page_git_calls_200_git_runs        git processes one direct round starts (each call's own lines)
//   page_git_calls_200_other_runs      processes of other tools (lsof, ps, docker, gh) one direct
//                                      round starts
//   page_git_calls_200_program_git_runs, page_git_calls_200_program_other_runs
//                                      the same for one round through the program, where calls
//                                      asked together may share their work (branch listings of
//                                      one repository do)
//
// The hand-over: the thread that sends the calls plays the window's main thread. In rounds of
// their own, each over a fresh program (so its pool starts its threads during the round, as in
// the program's first calls) that then stands idle for 200 ms, as a window waits for its page's
// calls, it sends the 200 calls at once and then, while they run, one more
// page call every 10 ms (a "sessions_change" for a session that does not exist: no git). Each
// round is run once with the machine as it is and once with one spinning process per processor
// besides (the `_busy` figures; programs of their own, sharing no memory with this one), in turn.
//   page_git_calls_200_main_thread_max_wait_ms  the worst wait of the call made every 10 ms:
//                                      from when it was due to when the main thread had handed it
//                                      over (all the main thread was held, by that call or before
//                                      it); the worst of every round
//   pool_handoff_max_ms_200_git_calls  the slowest hand-over of one call on the main thread (the
//                                      bridge, the dispatcher and `Runtime::spawn_blocking`), of
//                                      the 200 and the calls made every 10 ms; the slowest of every
//                                      round
//   page_git_calls_200_main_thread_max_wait_ms_busy, pool_handoff_max_ms_200_git_calls_busy
//                                      the same with the processors busy
// CORVANE_BENCH_SMALL=1: 20 calls a round (5 of each), 3 rounds.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../bench_support.hpp"
#include "../direct_run.hpp"
#include "../quiet_host.hpp"
#include "git/git_runner.hpp"
#include "platform/headless/headless.hpp"
#include "platform/process/guardian.hpp"
#include "shell/commands/change_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/listener_commands.hpp"
#include "shell/commands/project_commands.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/live_session.hpp"
#include "transcript/rebuild.hpp"
#include "util/programs.hpp"
#include "util/runtime.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char const* site = "https://site.test";

Environment base_environment() {
    Environment e = environment_with_home();
    for (char const* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) e.emplace_back(name, "Bench");
    for (char const* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) e.emplace_back(name, "bench@example.com");
    return e;
}

void git(fs::path const& folder, std::vector<std::string> const& args) {
    auto out = run_git(folder, base_environment(), args, 60s);
    if (!out) throw std::runtime_error("git: " + out.error());
}

void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// One process of a tool as the program started it.
struct ToolRun {
    fs::path program;  // the real tool
    fs::path folder;
    std::vector<std::string> args;
    Environment environment;
};

std::vector<std::string> split_nul(std::string const& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\0', from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    return parts;
}

std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of programs named as the tools the calls run, each noting its run in `log` and handing
// over to the real tool.
struct RecordingTools {
    fs::path bin;
    fs::path log;

    RecordingTools(fs::path const& root, Environment const& environment)
        : bin(root / "recording-bin"), log(root / "tool-log") {
        fs::create_directories(bin);
        fs::create_directories(log);
        for (char const* name : {"git", "lsof", "ps", "gh", "docker"}) {
            auto const real = find_tool(environment, name);
            if (!real) continue;
            fs::path const script = bin / name;
            write(script, "#!/bin/sh\n"
                          "n=\"" + log.string() + "/$$\"\n"
                          "{ printf '%s\\0' '" + real->string() + "' \"$PWD\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \"$n.args\"\n"
                          "env -0 > \"$n.env\"\n"
                          "exec '" + real->string() + "' \"$@\"\n");
            ::chmod(script.c_str(), 0755);
        }
    }
    // The runs noted since the last call, in the order they were noted (one call's runs follow
    // each other).
    std::vector<ToolRun> take() {
        std::vector<std::pair<fs::file_time_type, fs::path>> noted;
        for (auto const& item : fs::directory_iterator(log))
            if (item.path().extension() == ".args") noted.emplace_back(fs::last_write_time(item.path()), item.path());
        std::ranges::sort(noted);
        std::vector<ToolRun> runs;
        for (auto const& [when, path] : noted) {
            auto parts = split_nul(read_all(path));
            if (parts.size() < 2) continue;
            ToolRun run{.program = parts[0], .folder = parts[1], .args = {parts.begin() + 2, parts.end()}, .environment = {}};
            auto env_path = path;
            env_path.replace_extension(".env");
            for (auto const& line : split_nul(read_all(env_path))) {
                auto const eq = line.find('=');
                if (eq == std::string::npos) continue;
                std::string name = line.substr(0, eq);
                // The shell's own variables are not what the program gave the tool.
                if (name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_") continue;
                std::string value = line.substr(eq + 1);
                if (name == "PATH" && value.starts_with(bin.string() + ":")) value = value.substr(bin.string().size() + 1);
                run.environment.emplace_back(std::move(name), std::move(value));
            }
            runs.push_back(std::move(run));
        }
        for (auto const& item : fs::directory_iterator(log)) fs::remove(item.path());
        return runs;
    }
};

// A supervisor with one session over the repository and its project listing it, and the page's
// way to it: a headless window, the bridge and the dispatcher on the program's own pool.
class Program {
public:
    Program(fs::path const& root, fs::path const& repo, Environment environment)
        : folder(root / ("data-" + std::to_string(++made))),
          supervisor(make_supervisor(folder, std::move(environment))),
          framework(folder) {
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main"}, site}}));
        bridge.set_handler(&dispatcher);
        shell::register_change_commands(dispatcher, supervisor);
        shell::register_project_commands(dispatcher, supervisor);
        shell::register_listener_commands(dispatcher, supervisor);
        platform::WindowOptions options;
        options.label = "main";
        window = *framework.create_window(std::move(options));

        Session session;
        session.id = "s1";
        session.project_id = "p1";
        session.state = SessionState::Finished;
        session.started_at = session.state_since = "2026-01-01T00:00:00.000Z";
        auto live = rebuild_from_transcript(session, {}, {}, supervisor->clock());
        auto state = supervisor->lock();
        (void)supervisor->insert_session(*state, "s1", supervisor->new_slot(std::move(live), repo, folder / "images"));
        WorkspaceRecord workspace;
        workspace.project_id = "p1";
        workspace.folder = repo.parent_path();
        workspace.repositories.push_back(RepositoryRecord{
            .id = "r1", .name = repo.filename().string(), .source = RepositorySource::Local, .path = repo});
        state->workspaces.push_back(std::move(workspace));
    }

    // Sends every call at once and waits for all the answers; throws when one is rejected.
    void call_all(std::vector<std::pair<std::string, std::string>> const& calls) {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = calls.size();
        std::string failed;
        for (auto const& [name, args] : calls) {
            platform::Reply reply(name, [&, name](platform::Reply::Outcome outcome, std::string text) {
                std::lock_guard lock(mutex);
                if (outcome != platform::Reply::Outcome::Resolved && failed.empty()) failed = name + ": " + text;
                if (--left == 0) done.notify_all();
            });
            bridge.handle(*window, platform::CallFrame::Top, site, name, args, std::move(reply));
        }
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, 120s, [&] { return left == 0; })) throw std::runtime_error("calls did not settle");
        if (!failed.empty()) throw std::runtime_error("rejected: " + failed);
    }

    struct HandOver {
        double max_wait_ms = 0;     // the call made every 10 ms: due to handed over
        double max_hand_over_ms = 0;  // one call's hand-over
    };

    // Sends every call at once as the window's main thread would, then one light call every
    // `every` while they run, and waits for all the answers.
    HandOver call_all_watching_main_thread(std::vector<std::pair<std::string, std::string>> const& calls,
                                           Steady::duration every) {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t left = 0;
        std::string failed;
        HandOver seen;
        auto const send = [&](std::string const& name, std::string const& args, bool must_resolve) {
            {
                std::lock_guard lock(mutex);
                ++left;
            }
            platform::Reply reply(name, [&, name, must_resolve](platform::Reply::Outcome outcome, std::string text) {
                std::lock_guard lock(mutex);
                if (must_resolve && outcome != platform::Reply::Outcome::Resolved && failed.empty())
                    failed = name + ": " + text;
                if (--left == 0) done.notify_all();
            });
            auto const start = Steady::now();
            bridge.handle(*window, platform::CallFrame::Top, site, name, args, std::move(reply));
            auto const end = Steady::now();
            seen.max_hand_over_ms = std::max(seen.max_hand_over_ms, ms(end - start));
            return end;
        };
        auto const started = Steady::now();
        for (auto const& [name, args] : calls) (void)send(name, args, true);
        for (auto due = started + every;; due += every) {
            {
                std::unique_lock lock(mutex);
                if (done.wait_until(lock, due, [&] { return left == 0; })) break;
            }
            auto const handed = send("sessions_change", R"({"sessionId":"none"})", false);
            seen.max_wait_ms = std::max(seen.max_wait_ms, ms(handed - due));
            // A main thread held past later due times makes the next call at once, and that call's
            // wait counts from its own due time.
            while (due + every < handed) due += every;
        }
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, 120s, [&] { return left == 0; })) throw std::runtime_error("calls did not settle");
        if (!failed.empty()) throw std::runtime_error("rejected: " + failed);
        return seen;
    }

    static double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    static inline int made = 0;
    fs::path folder;
    bench::QuietHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> writes = channel<StoreWrite>();
    std::shared_ptr<Supervisor> supervisor;
    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
    Runtime runtime;  // the program's own pool
    shell::Dispatcher dispatcher{runtime};
    platform::Window* window = nullptr;

private:
    std::shared_ptr<Supervisor> make_supervisor(fs::path const& data, Environment environment) {
        fs::create_directories(data);
        return Supervisor::create(SupervisorOptions{.host = host,
                                                    .store = SessionStore::open(data),
                                                    .store_writes = writes.first,
                                                    .site = "https://corvane.test",
                                                    .client_version = "bench",
                                                    .remote_control_prefix = "https://remote.test/",
                                                    .data_folder = data,
                                                    .environment = std::move(environment)});
    }
};

std::vector<std::pair<std::string, std::string>> const& kinds() {
    static std::vector<std::pair<std::string, std::string>> const calls = {
        {"sessions_changes", R"({"sessionId":"s1","scope":"uncommitted"})"},
        {"sessions_branches", R"({"projectId":"p1","repositoryId":"r1"})"},
        {"sessions_change", R"({"sessionId":"s1"})"},
        {"sessions_listeners", R"({"sessionId":"s1"})"},
    };
    return calls;
}

// Runs each call's lines in their order, every call on a thread of its own, all at once.
void run_direct_all(std::vector<std::vector<ToolRun> const*> const& calls) {
    std::atomic<bool> go = false;
    std::atomic<int> failures = 0;
    {
        std::vector<std::jthread> threads;
        threads.reserve(calls.size());
        for (auto const* runs : calls)
            threads.emplace_back([&, runs] {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                for (auto const& run : *runs) {
                    auto const ran = bench::run_direct(run.program.string(), run.args, run.environment, run.folder.string());
                    if (ran.exit_code < 0) ++failures;
                }
            });
        go.store(true, std::memory_order_release);
    }
    if (failures > 0) throw std::runtime_error("a direct run was ended by a signal");
}

// How long the sending thread stands idle before a round's calls, as a window's main thread waits
// in its event loop until the page calls: straight after building the program (and starting the
// spinners) it has used up its share of a processor, and the first tick would take it away in the
// middle of the first hand-over, which no call from a page meets.
constexpr auto idle_before_calls = std::chrono::milliseconds(200);

// One spinning process per processor, ended with this.
class BusyProcessors {
public:
    BusyProcessors() {
        unsigned const count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            pid_t const pid = ::fork();
            if (pid == 0) {
                // A program of its own at once: a child that went on spinning in this one would share
                // its pages copy-on-write, and every first write of the program measured to each page
                // would then copy it, which no other busy program on the machine costs it.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                char const* const argv[] = {"sh", "-c", "while :; do :; done", nullptr};
                char const* const envp[] = {nullptr};
                ::execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
                ::_exit(127);
            }
            if (pid > 0) m_pids.push_back(pid);
        }
    }
    ~BusyProcessors() {
        for (pid_t const pid : m_pids) ::kill(pid, SIGKILL);
        for (pid_t const pid : m_pids) ::waitpid(pid, nullptr, 0);
    }
    BusyProcessors(BusyProcessors const&) = delete;
    BusyProcessors& operator=(BusyProcessors const&) = delete;

private:
    std::vector<pid_t> m_pids;
};

struct Figures {
    double ours_ms = 0;
    double direct_ms = 0;
    double direct_git_ms = 0;
    std::size_t git_runs = 0;
    std::size_t other_runs = 0;
    std::size_t program_git_runs = 0;
    std::size_t program_other_runs = 0;
    double main_wait_ms = 0;
    double hand_over_ms = 0;
    double main_wait_busy_ms = 0;
    double hand_over_busy_ms = 0;
};

Figures measure(fs::path const& root) {
    std::size_t const each = bench::small() ? 5 : 50;
    Environment const environment = base_environment();
    if (!find_tool(environment, "git")) throw std::runtime_error("no git on PATH");

    // The repository: three files, one of them changed since, and one new.
    fs::path const repo = root / "ws" / "tool";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    for (char const* name : {"README.md", "src/main.cpp", "src/util.cpp"}) write(repo / name, std::string("the file ") + name + "\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "three files"});
    write(repo / "src" / "main.cpp", "the file, changed\n");
    write(repo / "notes.txt", "a new file\n");

    std::vector<std::pair<std::string, std::string>> calls;
    for (std::size_t i = 0; i < each; ++i)
        for (auto const& call : kinds()) calls.push_back(call);

    // What one whole round starts through the program (calls asked together may share work).
    std::size_t program_git_runs = 0;
    std::size_t program_other_runs = 0;
    // The command lines of one call of each kind, recorded through the whole program once a first
    // round has filled its caches, as they are in the rounds.
    std::map<std::string, std::vector<ToolRun>> lines;
    {
        RecordingTools recording(root, environment);
        Environment recorded = environment;
        for (auto& [name, value] : recorded)
            if (name == "PATH") value = recording.bin.string() + ":" + value;
        // The listeners' scan finds lsof and ps on the program's own PATH.
        std::string const own_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        ::setenv("PATH", (recording.bin.string() + ":" + own_path).c_str(), 1);
        Program program(root, repo, recorded);
        program.call_all(calls);
        (void)recording.take();
        program.call_all(calls);
        for (auto const& run : recording.take()) ++(run.program.filename() == "git" ? program_git_runs : program_other_runs);
        for (auto const& call : kinds()) {
            program.call_all({call});
            lines[call.first] = recording.take();
        }
        ::setenv("PATH", own_path.c_str(), 1);
    }

    // The git lines alone, for where the time goes.
    std::map<std::string, std::vector<ToolRun>> git_lines;
    for (auto const& [kind, runs] : lines)
        for (auto const& run : runs)
            if (run.program.filename() == "git") git_lines[kind].push_back(run);

    Program program(root, repo, environment);
    std::vector<std::vector<ToolRun> const*> direct;
    std::vector<std::vector<ToolRun> const*> direct_git;
    Figures figures;
    figures.program_git_runs = program_git_runs;
    figures.program_other_runs = program_other_runs;
    for (auto const& call : calls) {
        direct.push_back(&lines[call.first]);
        direct_git.push_back(&git_lines[call.first]);
        for (auto const& run : lines[call.first]) ++(run.program.filename() == "git" ? figures.git_runs : figures.other_runs);
    }
    program.call_all(calls);  // once before the rounds: the pool's threads started, git's files cached
    std::vector<double> ours, plain, git_only;
    for (int round = 0; round < bench::figure_runs(); ++round) {
        ours.push_back(bench::seconds([&] { program.call_all(calls); }) * 1e3);
        plain.push_back(bench::seconds([&] { run_direct_all(direct); }) * 1e3);
        git_only.push_back(bench::seconds([&] { run_direct_all(direct_git); }) * 1e3);
    }
    // The hand-over, each round over a fresh program, quiet and busy in turn.
    std::vector<double> waits, hand_overs, waits_busy, hand_overs_busy;
    for (int round = 0; round < bench::figure_runs(); ++round) {
        {
            Program fresh(root, repo, environment);
            std::this_thread::sleep_for(idle_before_calls);
            auto const seen = fresh.call_all_watching_main_thread(calls, 10ms);
            waits.push_back(seen.max_wait_ms);
            hand_overs.push_back(seen.max_hand_over_ms);
        }
        {
            Program fresh(root, repo, environment);
            BusyProcessors const busy;
            std::this_thread::sleep_for(idle_before_calls);
            auto const seen = fresh.call_all_watching_main_thread(calls, 10ms);
            waits_busy.push_back(seen.max_wait_ms);
            hand_overs_busy.push_back(seen.max_hand_over_ms);
        }
    }
    // The worst of every round: a person feels the one long wait, not the typical round.
    figures.main_wait_ms = std::ranges::max(waits);
    figures.hand_over_ms = std::ranges::max(hand_overs);
    figures.main_wait_busy_ms = std::ranges::max(waits_busy);
    figures.hand_over_busy_ms = std::ranges::max(hand_overs_busy);
    figures.ours_ms = bench::median(ours);
    figures.direct_ms = bench::median(plain);
    figures.direct_git_ms = bench::median(git_only);
    return figures;
}

void BM_GitCalls(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_GitCalls)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // As the application runs its children: below a guardian, whose jobs are what a run closes.
    if (auto started = corvane::platform::start_guardian(); !started)
        std::fprintf(stderr, "git_calls_bench: no guardian: %s\n", started.error().message().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    corvane::bench::TempFolder const folder("corvane-git-calls-bench");
    try {
        auto const f = corvane::measure(folder.path());
        std::printf("page_git_calls_200_ms: %.1f\n", f.ours_ms);
        std::printf("page_git_calls_200_direct_ms: %.1f\n", f.direct_ms);
        std::printf("page_git_calls_200_direct_git_only_ms: %.1f\n", f.direct_git_ms);
        std::printf("page_git_calls_200_git_runs: %zu\n", f.git_runs);
        std::printf("page_git_calls_200_other_runs: %zu\n", f.other_runs);
        std::printf("page_git_calls_200_program_git_runs: %zu\n", f.program_git_runs);
        std::printf("page_git_calls_200_program_other_runs: %zu\n", f.program_other_runs);
        std::printf("page_git_calls_200_ratio_vs_direct: %.2f\n", f.ours_ms / f.direct_ms);
        std::printf("page_git_calls_200_main_thread_max_wait_ms: %.1f\n", f.main_wait_ms);
        std::printf("pool_handoff_max_ms_200_git_calls: %.2f\n", f.hand_over_ms);
        std::printf("page_git_calls_200_main_thread_max_wait_ms_busy: %.1f\n", f.main_wait_busy_ms);
        std::printf("pool_handoff_max_ms_200_git_calls_busy: %.2f\n", f.hand_over_busy_ms);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "git_calls_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
