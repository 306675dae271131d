// What the git layer adds to git itself: a branch list of a repository with many branches, and a
// session's worktrees made and undone in three repositories, each beside the same plain git
// command lines started directly (posix_spawn, read to the end, wait), the two sides in turn within every round. The work
// is in git's processes, so the figures are wall times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bench_support.hpp"
#include "direct_git.hpp"
#include "git/branches.hpp"
#include "git/git_runner.hpp"
#include "git/worktrees.hpp"
#include "util/programs.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Built once on the first call and shared by both sides, so neither pays for building it inside a
// timed step. It gives author and committer a name and mail address, since git commit fails when
// it can work out no identity.
Environment const& environment() {
    static Environment const env = [] {
        Environment e = environment_with_home();
        for (char const* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) e.emplace_back(name, "Bench");
        for (char const* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) e.emplace_back(name, "bench@example.com");
        return e;
    }();
    return env;
}

// Used for the untimed setup. A failing command throws, which ends the run through the catch in
// main instead of measuring a half-made repository.
std::string git(fs::path const& folder, std::vector<std::string> const& args) {
    auto out = run_git(folder, environment(), args, 600s);
    if (!out) throw std::runtime_error("git: " + out.error());
    return *out;
}

// The plain side: the same git command lines started directly, their output read, nothing else done.
void plain_git(fs::path const& folder, std::vector<std::string> const& args) {
    (void)bench::direct_git(folder, environment(), args);
}

// Naming the first branch here keeps it independent of the machine's git configuration. The one
// commit is needed because HEAD must resolve before branches or worktrees can start from it.
fs::path make_repository(fs::path const& folder) {
    fs::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    std::ofstream(folder / "README") << "bench\n";
    git(folder, {"add", "README"});
    git(folder, {"commit", "-q", "-m", "first"});
    return folder;
}

// All in seconds: the list figures are medians over the runs, the worktree figures are means per
// round.
struct Figures {
    double list_ours = 0, list_plain = 0, worktree_ours = 0, worktree_plain = 0;
};

Figures measure(fs::path const& root) {
    bool const small = bench::small();
    std::size_t const branches = small ? 200 : 5000;
    int const rounds = small ? 3 : 50;

    fs::path const many = make_repository(root / "many");
    // Every loose ref below holds this one commit, so the branches differ only in name.
    std::string const head = git(many, {"rev-parse", "HEAD"});
    // Loose refs written directly: as git reads them, without thousands of git runs to make them.
    for (std::size_t i = 0; i < branches; ++i)
        std::ofstream(many / ".git" / "refs" / "heads" / ("branch-" + std::to_string(i))) << head << "\n";

    std::vector<double> list_ours, list_plain;
    for (int round = 0; round < bench::figure_runs(); ++round) {
        list_ours.push_back(bench::seconds([&] {
            auto listing = list_branches(many, std::nullopt, environment());
            // The extra one is main, made with the repository: 200 branches must list as 201. A
            // short or failed listing throws, so it can't count as a fast one.
            if (!listing || listing->branches.size() != branches + 1) throw std::runtime_error("listing");
        }));
        list_plain.push_back(bench::seconds([&] {
            plain_git(many, {"for-each-ref", "--sort=-committerdate", "--format=%(refname)%09%(committerdate:iso-strict)",
                             "refs/heads/"});
        }));
    }

    // The two vectors run in step: commits[i] is the head of repositories[i].
    std::vector<fs::path> repositories;
    std::vector<std::string> commits;
    for (char const* name : {"web", "api", "docs"}) {
        repositories.push_back(make_repository(root / name));
        commits.push_back(git(repositories.back(), {"rev-parse", "HEAD"}));
    }
    fs::path const workspace = root / "workspace";
    double worktree_ours = 0, worktree_plain = 0;
    // Each round takes new names, and the plain side puts a "p" before its own, so the sides never
    // collide in the repositories they share: round 0 uses folder s0 on one side and ps0 on the
    // other.
    for (int round = 0; round < rounds; ++round) {
        std::string const name = "s" + std::to_string(round);
        std::string const branch = "claude/" + name;
        worktree_ours += bench::seconds([&] {
            std::vector<WorktreeItem> items;
            for (std::size_t i = 0; i < repositories.size(); ++i)
                items.push_back({repositories[i].filename().string(), repositories[i], commits[i]});
            auto folder = add_session_worktree(workspace, name, branch, items, environment());
            if (!folder) throw std::runtime_error("worktree: " + folder.error());
            std::vector<MadeWorktree> made;
            // The undo finds each worktree at the session folder plus the item's name, so the
            // three names must differ.
            for (auto const& item : items) made.push_back({item.folder, *folder / item.name});
            // Undoing belongs to the timed work, as the plain side's removal does below.
            undo_session_worktrees(made, branch, *folder, environment());
        });
        worktree_plain += bench::seconds([&] {
            fs::path const folder = workspace / ".sessions" / ("p" + name);
            fs::create_directories(folder);
            for (std::size_t i = 0; i < repositories.size(); ++i) {
                fs::path const worktree = folder / repositories[i].filename();
                plain_git(repositories[i], {"worktree", "add", "--no-track", "-b", "p" + branch, worktree.string(), commits[i]});
            }
            // The worktree has to go first: git refuses to delete a branch that is still checked
            // out in a worktree.
            for (std::size_t i = 0; i < repositories.size(); ++i) {
                plain_git(repositories[i], {"worktree", "remove", "--force", (folder / repositories[i].filename()).string()});
                plain_git(repositories[i], {"branch", "-D", "p" + branch});
            }
            fs::remove_all(folder);
        });
    }
    // The worktree times were summed over the rounds, so dividing by their number gives the cost
    // of one add and undo across all three repositories.
    return {bench::median(list_ours), bench::median(list_plain), worktree_ours / rounds, worktree_plain / rounds};
}

// Runs no git: the printed figures come from measure, which main calls after the registered
// benchmarks.
void BM_GitCore(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_GitCore)->Iterations(1);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Declared outside the try block, so the folder outlives everything measure does in it, a
    // throw included.
    corvane::bench::TempFolder const folder("corvane-git-bench");
    std::filesystem::path const& root = folder.path();
    int code = 0;
    try {
        auto const f = corvane::measure(root);
        std::printf("branch_list_ms: %.2f\n", f.list_ours * 1e3);
        std::printf("branch_list_plain_git_ms: %.2f\n", f.list_plain * 1e3);
        std::printf("session_worktrees_round_ms: %.2f\n", f.worktree_ours * 1e3);
        std::printf("session_worktrees_plain_git_round_ms: %.2f\n", f.worktree_plain * 1e3);
        // Above 1 is time added to plain git: 12 ms against 10 ms prints 1.20.
        std::printf("branch_list_overhead_ratio: %.2f\n", f.list_ours / f.list_plain);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "git_core_bench: %s\n", e.what());
        code = 1;
    }
    return code;
}
