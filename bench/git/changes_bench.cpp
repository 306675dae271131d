// What the changes view adds to git itself: the changed files of a generated repository (many
// files, some modified, some untracked), its working-tree snapshot and a session's changes
// through the supervisor, beside the same diff, ls-files and check-attr command lines started
// directly (posix_spawn, read to the end, wait), the sides in turn within every round; and a
// landed pass over many finished sessions of two repositories, beside the same git command lines
// it needs run directly: per repository its main folder, one fetch and its origin, per worktree
// its status and rev-list. The work is in git's processes, so the figures are wall times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "../quiet_host.hpp"
#include "direct_git.hpp"
#include "git/diffs.hpp"
#include "platform/process/guardian.hpp"
#include "git/git_runner.hpp"
#include "git/landed.hpp"
#include "git/snapshots.hpp"
#include "supervisor/projects/changes.hpp"
#include "supervisor/supervisor.hpp"
#include "transcript/rebuild.hpp"
#include "util/channel.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Environment const& environment() {
    static Environment const env = [] {
        Environment e = environment_with_home();
        for (char const* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) e.emplace_back(name, "Bench");
        for (char const* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) e.emplace_back(name, "bench@example.com");
        return e;
    }();
    return env;
}

std::string git(fs::path const& folder, std::vector<std::string> const& args) {
    auto out = run_git(folder, environment(), args, 600s);
    if (!out) throw std::runtime_error("git: " + out.error());
    return *out;
}

std::string direct_git(fs::path const& folder, std::vector<std::string> const& args) {
    return bench::direct_git(folder, environment(), args, GitPass::Background);
}

std::string direct_reader(fs::path const& folder, std::vector<std::string> const& args) {
    return bench::direct_reader(folder, environment(), args);
}

void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The median wall seconds of each side over alternating rounds (the work is in git's processes,
// which the calling thread's processor time would not see).
template <class A, class B>
std::pair<double, double> wall_medians(A&& ours, B&& theirs) {
    std::vector<double> a, b;
    for (int round = 0; round < bench::figure_runs(); ++round) {
        a.push_back(bench::seconds(ours));
        b.push_back(bench::seconds(theirs));
    }
    return {bench::median(a), bench::median(b)};
}

struct Figures {
    double list_ours = 0, list_plain = 0, snapshot = 0, session = 0, session_direct = 0, landed_ours = 0,
           landed_plain = 0;
};

Figures measure(fs::path const& root) {
    bool const small = bench::small();
    std::size_t const files = small ? 500 : 20000;
    std::size_t const modified = small ? 50 : 2000;
    std::size_t const untracked = small ? 20 : 500;
    std::size_t const sessions = small ? 6 : 100;

    fs::path const repo = root / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    for (std::size_t i = 0; i < files; ++i)
        write(repo / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
              "line one of " + std::to_string(i) + "\nline two\nline three\n");
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "files"});
    for (std::size_t i = 0; i < modified; ++i)
        write(repo / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
              "line one of " + std::to_string(i) + "\nchanged\nline three\nadded\n");
    for (std::size_t i = 0; i < untracked; ++i) write(repo / "new" / ("u" + std::to_string(i) + ".txt"), "new\nfile\n");
    std::string const head = git(repo, {"rev-parse", "HEAD"});

    // A supervisor with one session whose folder is the repository.
    bench::QuietHost host;
    auto [writes, writes_end] = channel<StoreWrite>();
    fs::create_directories(root / "data");
    auto supervisor = Supervisor::create(SupervisorOptions{.host = host,
                                                           .store = SessionStore::open(root / "data"),
                                                           .store_writes = std::move(writes),
                                                           .site = "https://corvane.test",
                                                           .client_version = "bench",
                                                           .remote_control_prefix = "https://remote.test/",
                                                           .data_folder = root / "data",
                                                           .environment = environment()});
    {
        Session session;
        session.id = "s1";
        session.project_id = "p1";
        session.state = SessionState::Finished;
        session.started_at = session.state_since = "2026-01-01T00:00:00.000Z";
        auto live = rebuild_from_transcript(session, {}, {}, supervisor->clock());
        auto state = supervisor->lock();
        (void)supervisor->insert_session(*state, "s1", supervisor->new_slot(std::move(live), repo, root / "images"));
    }

    std::size_t const expected = modified + untracked;
    // The three git commands of a changes list, as our runner gives them: the diff, the untracked
    // files, and the diff attribute of those files (in the same chunks).
    std::vector<std::string> untracked_paths;
    for (std::size_t i = 0; i < untracked; ++i) untracked_paths.push_back("new/u" + std::to_string(i) + ".txt");
    auto const direct_changes = [&] {
        direct_reader(repo, {"diff", "--raw", "-z", "-M", "--numstat", "--no-ext-diff", "--no-textconv", "--no-color",
                             "--src-prefix=a/", "--dst-prefix=b/", "HEAD", "--"});
        direct_reader(repo, {"ls-files", "--others", "--exclude-standard", "-z"});
        for (std::size_t from = 0; from < untracked_paths.size(); from += check_attr_chunk) {
            std::vector<std::string> args{"check-attr", "-z", "diff", "--"};
            auto const end = std::min(untracked_paths.size(), from + check_attr_chunk);
            args.insert(args.end(), untracked_paths.begin() + static_cast<std::ptrdiff_t>(from),
                        untracked_paths.begin() + static_cast<std::ptrdiff_t>(end));
            direct_reader(repo, args);
        }
    };
    auto [list_ours, list_plain] = wall_medians(
        [&] {
            auto const changes = list_changes(repo, "HEAD", environment());
            if (!changes || changes->size() != expected) throw std::runtime_error("list_changes");
        },
        direct_changes);
    std::vector<double> snapshot;
    for (int round = 0; round < bench::figure_runs(); ++round) {
        snapshot.push_back(bench::seconds([&] {
            if (!snapshot_diff(repo, head, environment())) throw std::runtime_error("snapshot_diff");
        }));
    }
    auto [session, session_direct] = wall_medians(
        [&] {
            auto const reply = session_changes(*supervisor, "s1", ChangeScope::Uncommitted);
            if (!reply || reply->repositories.size() != 1 || reply->repositories.front().files.size() != expected)
                throw std::runtime_error("session_changes");
        },
        direct_changes);

    // Landed pass: the finished sessions' worktrees over two repositories with local origins.
    std::vector<std::pair<fs::path, fs::path>> worktrees;  // (main folder, worktree)
    std::vector<fs::path> mains;
    for (char const* name : {"web", "api"}) {
        fs::path const seed = root / (std::string(name) + "-seed");
        fs::create_directories(seed);
        git(seed, {"init", "-q", "-b", "main"});
        write(seed / "README", "landed\n");
        git(seed, {"add", "README"});
        git(seed, {"commit", "-q", "-m", "first"});
        git(root, {"clone", "-q", "--bare", seed.string(), (root / (std::string(name) + ".git")).string()});
        git(root, {"clone", "-q", (root / (std::string(name) + ".git")).string(), (root / "ws" / name).string()});
        mains.push_back(root / "ws" / name);
    }
    for (std::size_t i = 0; i < sessions; ++i) {
        fs::path const folder = root / "ws" / ".sessions" / ("s" + std::to_string(i));
        for (auto const& main : mains) {
            fs::path const worktree = folder / main.filename();
            git(main, {"worktree", "add", "-q", "-b", "b" + std::to_string(i), worktree.string(), "origin/main"});
            worktrees.emplace_back(main, worktree);
        }
    }
    auto [landed_ours, landed_plain] = wall_medians(
        [&] {
            FetchCache cache;
            for (std::size_t i = 0; i < sessions; ++i) {
                PullRequestSource source;
                auto const verdict = session_landed(root / "ws" / ".sessions" / ("s" + std::to_string(i)), {"web", "api"},
                                                    "b" + std::to_string(i), source, cache, environment());
                if (verdict != LandedVerdict::Landed) throw std::runtime_error("landed");
            }
        },
        [&] {
            // Per repository its main folder, its fetch and its origin; per worktree its status and
            // the commits of HEAD and its branch that origin lacks.
            for (std::size_t m = 0; m < mains.size(); ++m) {
                direct_git(worktrees[m].second, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
                direct_git(mains[m], {"fetch", "--quiet", "--prune", "origin"});
                direct_git(mains[m], {"remote", "get-url", "origin"});
            }
            for (std::size_t w = 0; w < worktrees.size(); ++w) {
                auto const& worktree = worktrees[w].second;
                std::string const branch = "refs/heads/b" + std::to_string(w / mains.size());
                direct_git(worktree, {"status", "--porcelain", "--untracked-files=normal"});
                direct_git(worktree, {"rev-list", "--max-count=1", "HEAD", branch, "--not", "--remotes=origin"});
            }
        });
    return {list_ours,   list_plain,   bench::median(snapshot), session, session_direct,
            landed_ours, landed_plain};
}

void BM_Changes(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Changes)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    // As the application runs its children: below a guardian, whose jobs are what a run closes.
    if (auto started = corvane::platform::start_guardian(); !started)
        std::fprintf(stderr, "changes_bench: no guardian: %s\n", started.error().message().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    corvane::bench::TempFolder const folder("corvane-changes-bench");
    std::filesystem::path const& root = folder.path();
    int code = 0;
    try {
        auto const f = corvane::measure(root);
        std::printf("list_changes_ms: %.2f\n", f.list_ours * 1e3);
        std::printf("list_changes_direct_git_ms: %.2f\n", f.list_plain * 1e3);
        std::printf("snapshot_diff_ms: %.2f\n", f.snapshot * 1e3);
        std::printf("session_changes_ms: %.2f\n", f.session * 1e3);
        std::printf("session_changes_direct_git_ms: %.2f\n", f.session_direct * 1e3);
        std::printf("landed_pass_ms: %.2f\n", f.landed_ours * 1e3);
        std::printf("landed_pass_direct_git_ms: %.2f\n", f.landed_plain * 1e3);
        std::printf("landed_pass_ratio_vs_direct_git: %.2f\n", f.landed_ours / f.landed_plain);
        std::printf("list_changes_ratio_vs_direct_git: %.2f\n", f.list_ours / f.list_plain);
        std::printf("changes_ratio_vs_direct_git: %.2f\n", f.session / f.session_direct);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "changes_bench: %s\n", e.what());
        code = 1;
    }
    return code;
}
