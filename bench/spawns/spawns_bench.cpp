// Starting programs while the program is large and busy: 200 `sessions_workspace` calls at once
// (each runs git twice on a small repository of three files, on the blocking pool), sent through
// the headless bridge and the dispatcher as a window sends them, while the calling thread, standing
// for the window's thread, makes a quick call (`set_view_menu`) every millisecond until the last
// answer has come. The process first fills `program_footprint_mib` of memory page by page, as large
// as the application with its web view is: a start that copies the program costs what that costs.
//
// Prints
//   program_footprint_mib: F
//   concurrent_git_calls_200_s: S             from the first call to the last answer
//   main_thread_call_p99_ms_during_spawns: P  the 99th percentile of the quick calls meanwhile
//   main_thread_call_max_ms_during_spawns: M
// CORVANE_BENCH_SMALL=1: 20 calls and 64 MiB (the names keep their full-size suffixes).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "platform/headless/headless.hpp"
#include "platform/process/spawn.hpp"
#include "shell/commands/project_commands.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/quick_commands.hpp"
#include "supervisor/supervisor.hpp"
#include "util/runtime.hpp"

namespace {

using namespace corvane;
using corvane::bench::small;
using Steady = std::chrono::steady_clock;

constexpr char const* site = "https://site.test";
constexpr char const* project = "p-spawns";

// Memory the size of the application, every page touched, kept until the end.
std::vector<char> program_footprint(std::size_t mib) {
    std::vector<char> memory(mib << 20);
    for (std::size_t at = 0; at < memory.size(); at += 4096) memory[at] = 1;
    return memory;
}

// A repository of three files and one commit.
void make_repository(std::filesystem::path const& folder) {
    std::filesystem::create_directories(folder);
    std::string const command = "cd '" + folder.string() +
                                "' && git init -q -b main && printf a > a.txt && printf b > b.txt && printf c > c.txt"
                                " && git add . && git -c user.name=b -c user.email=b@b commit -q -m one";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "spawns_bench: the repository could not be made\n");
        std::exit(1);
    }
}

class Setup {
public:
    explicit Setup(std::filesystem::path const& folder)
        : writes(channel<StoreWrite>()),
          supervisor(Supervisor::create(SupervisorOptions{
              .host = host,
              .store = SessionStore::open(folder / "data"),
              .store_writes = writes.first,
              .site = "https://corvane.test",
              .client_version = "1.0.0",
              .remote_control_prefix = "https://remote.test/",
              .data_folder = folder / "data",
              .environment = platform::current_environment(),
          })),
          framework(folder / "data") {
        make_repository(folder / "repository");
        {
            auto state = supervisor->lock();
            state->workspaces.push_back(WorkspaceRecord{
                .project_id = project,
                .folder = folder,
                .repositories = {RepositoryRecord{.id = "r-1", .name = "repository", .path = folder / "repository"}},
            });
        }
        bridge.set_acl(platform::CommandAcl({platform::Grant{"remote", {"main"}, site}}));
        bridge.set_handler(&dispatcher);
        shell::register_project_commands(dispatcher, supervisor);
        shell::register_quick_commands(dispatcher, shell::QuickCommandState{
                                                       .update_window_records = [](std::string const&, auto) {},
                                                       .notices = nullptr,
                                                   });
        platform::WindowOptions options;
        options.label = "main";
        window = *framework.create_window(std::move(options));
    }

    // Sends one call; `answered` runs on whichever thread answers it, with whether it resolved.
    template <class F>
    void send(std::string const& name, std::string const& args, F answered) {
        platform::Reply reply(name, [answered](platform::Reply::Outcome outcome, std::string) {
            answered(outcome == platform::Reply::Outcome::Resolved);
        });
        bridge.handle(*window, platform::CallFrame::Top, site, name, args, std::move(reply));
    }

    bench::QuietHost host;
    std::pair<Sender<StoreWrite>, Receiver<StoreWrite>> writes;
    std::shared_ptr<Supervisor> supervisor;
    platform::headless::HeadlessFramework framework;
    platform::Bridge bridge;
    Runtime runtime;
    shell::Dispatcher dispatcher{runtime};
    platform::Window* window = nullptr;
};

struct Figures {
    double all_answered_s = 0;
    double quick_p99_ms = 0;
    double quick_max_ms = 0;
    int failed = 0;
};

Figures run(Setup& setup, int calls) {
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    std::atomic<int> failed{0};
    std::string const args = std::string(R"({"projectId":")") + project + R"(","projectName":"Spawns"})";
    auto const start = Steady::now();
    for (int i = 0; i < calls; ++i) {
        setup.send("sessions_workspace", args, [&](bool resolved) {
            if (!resolved) ++failed;
            std::lock_guard lock(mutex);
            ++answered;
            changed.notify_all();
        });
    }
    std::vector<double> quick_ms;
    auto const deadline = start + std::chrono::minutes(5);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (answered == calls) break;
        }
        if (Steady::now() > deadline) {
            std::fprintf(stderr, "spawns_bench: the calls were not all answered in 5 minutes\n");
            std::exit(1);
        }
        auto const before = Steady::now();
        setup.send("set_view_menu", R"({"sidebar":true,"details":false})", [](bool) {});
        quick_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - before).count());
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return answered == calls; });
    }
    Figures figures;
    figures.all_answered_s = std::chrono::duration<double>(Steady::now() - start).count();
    figures.quick_p99_ms = bench::quantile(quick_ms, 0.99);
    figures.quick_max_ms = quick_ms.empty() ? 0 : *std::max_element(quick_ms.begin(), quick_ms.end());
    figures.failed = failed.load();
    return figures;
}

}  // namespace

int main() {
    std::size_t const footprint_mib = small() ? 64 : 512;
    int const calls = small() ? 20 : 200;
    auto const footprint = program_footprint(footprint_mib);
    bench::TempFolder const folder("corvane-spawns-bench");
    Setup setup(folder.path());
    (void)run(setup, 1);  // the pool's first thread, the git binary in the page cache
    std::vector<double> totals, p99s, maxima;
    int failed = 0;
    for (int round = 0; round < (small() ? 1 : 3); ++round) {
        auto const figures = run(setup, calls);
        totals.push_back(figures.all_answered_s);
        p99s.push_back(figures.quick_p99_ms);
        maxima.push_back(figures.quick_max_ms);
        failed += figures.failed;
    }
    benchmark::DoNotOptimize(footprint.data());
    std::printf("program_footprint_mib: %zu\n", footprint_mib);
    std::printf("concurrent_git_calls_200_s: %.2f\n", bench::median(totals));
    std::printf("main_thread_call_p99_ms_during_spawns: %.2f\n", bench::median(p99s));
    std::printf("main_thread_call_max_ms_during_spawns: %.2f\n", bench::median(maxima));
    if (failed != 0) {
        std::fprintf(stderr, "spawns_bench: %d calls were rejected\n", failed);
        return 1;
    }
    return 0;
}
