#pragma once
// Repositories for the git tests: a temporary folder, git run in it, a repository with a commit,
// a bare origin whose HEAD is main with clones of it, and fake programs written as scripts.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "git/git_runner.hpp"
#include "../support/eventually.hpp"
#include "../support/temp_folder.hpp"
#include "util/programs.hpp"

namespace corvane::git_testing {

namespace fs = std::filesystem;

using tests::TempFolder;

// The test program's environment, with a fixed committer so that commits work anywhere.
inline Environment const& environment() {
    static Environment const env = [] {
        Environment e = environment_with_home();
        for (auto const& [name, value] : {std::pair{"GIT_AUTHOR_NAME", "Test"}, std::pair{"GIT_AUTHOR_EMAIL", "test@example.com"},
                                          std::pair{"GIT_COMMITTER_NAME", "Test"},
                                          std::pair{"GIT_COMMITTER_EMAIL", "test@example.com"}})
            e.emplace_back(name, value);
        return e;
    }();
    return env;
}

inline std::string git(fs::path const& folder, std::vector<std::string> const& args) {
    auto out = run_git(folder, environment(), args, std::chrono::seconds(60));
    if (!out) throw std::runtime_error("git failed: " + out.error());
    return *out;
}

inline void write_file(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A commit of `file` with `text` on the current branch; its id.
inline std::string commit_file(fs::path const& folder, std::string const& file, std::string const& text) {
    write_file(folder / file, text);
    git(folder, {"add", "--", file});
    git(folder, {"commit", "-q", "-m", "change " + file});
    return git(folder, {"rev-parse", "HEAD"});
}

// A repository with one commit on main; its commit id.
inline std::string make_repository(fs::path const& folder) {
    fs::create_directories(folder);
    git(folder, {"init", "-q", "-b", "main"});
    return commit_file(folder, "README", "hello\n");
}

// A bare origin (HEAD → main, one commit) and a clone of it at `clone`; the commit id.
inline std::string make_origin_and_clone(fs::path const& origin, fs::path const& clone) {
    fs::path const seed = origin.parent_path() / (origin.filename().string() + "-seed");
    std::string const commit = make_repository(seed);
    git(origin.parent_path(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    git(origin.parent_path(), {"clone", "-q", origin.string(), clone.string()});
    fs::remove_all(seed);
    return commit;
}

// An executable script at `path`.
inline void write_script(fs::path const& path, std::string const& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The environment with PATH replaced (the last PATH pair wins for the child).
inline Environment with_path(std::string const& path, Environment env = environment()) {
    env.emplace_back("PATH", path);
    return env;
}

// A PATH folder holding links to only the named programs (found on the system's PATH), for a test
// that needs every other program missing: "/usr/bin:/bin" holds whatever the machine has installed
// (a distribution's gh among them).
inline std::string only_programs_path(fs::path const& folder, std::vector<std::string> const& names) {
    fs::create_directories(folder);
    for (auto const& name : names) {
        auto const found = find_executable(Environment{{"PATH", "/usr/bin:/bin"}}, name);
        if (!found) throw std::runtime_error(name + " is not installed");
        fs::create_symlink(*found, folder / name);
    }
    return folder.string();
}

inline std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The runs' stop, as a quit requests it, for the life of the value; no stop after it.
struct RunsStop {
    std::stop_source quit;
    RunsStop() { stop_runs_with(quit.get_token()); }
    ~RunsStop() { stop_runs_with({}); }
    RunsStop(RunsStop const&) = delete;
    RunsStop& operator=(RunsStop const&) = delete;
};

// Waits (at most a minute, never a measure of speed) for a file a fake program writes.
inline bool wait_for_file(fs::path const& path) {
    return tests::eventually([&] { return fs::exists(path); }, tests::hang_guard, std::chrono::milliseconds(20));
}

}  // namespace corvane::git_testing

namespace corvane::git_testing {

// An ssh stand-in for GIT_SSH_COMMAND: runs the pack command git asks for inside FAKE_SSH_ROOT
// (so "git@github.com:me/tool.git" is "{root}/me/tool.git") and logs each run to FAKE_SSH_LOG.
// Without the root folder it fails as an unreachable host would.
inline fs::path write_fake_ssh(fs::path const& folder) {
    fs::path const program = folder / "fake-ssh";
    write_script(program, "for last; do :; done\n"
                          "echo \"$last\" >> \"$FAKE_SSH_LOG\"\n"
                          "cd \"$FAKE_SSH_ROOT\" 2>/dev/null || { echo 'ssh: connect to host: Connection refused' >&2; exit 255; }\n"
                          "exec /bin/sh -c \"$last\"\n");
    return program;
}

// A GitHub-hosted origin "me/tool" reached through the fake ssh, with a clone at `clone`.
struct GitHubOrigin {
    fs::path root;    // the fake ssh's root
    fs::path bare;    // {root}/me/tool.git
    fs::path writer;  // a second clone that pushes changes to origin
    Environment env;  // with GIT_SSH_COMMAND and the fake's variables

    GitHubOrigin(fs::path const& temp, fs::path const& clone)
        : root(temp / "ssh-root"), bare(root / "me" / "tool.git"), writer(temp / "writer") {
        fs::create_directories(bare.parent_path());
        make_origin_and_clone(bare, writer);
        env = environment();
        env.emplace_back("GIT_SSH_COMMAND", write_fake_ssh(temp).string());
        env.emplace_back("FAKE_SSH_ROOT", root.string());
        env.emplace_back("FAKE_SSH_LOG", (temp / "ssh.log").string());
        run(temp, {"clone", "-q", "git@github.com:me/tool.git", clone.string()});
    }

    std::string run(fs::path const& folder, std::vector<std::string> const& args) const {
        auto out = run_git(folder, env, args, std::chrono::seconds(60));
        if (!out) throw std::runtime_error("git failed: " + out.error());
        return *out;
    }

    // A new commit on origin's `branch` (made there from main when it is new); its id.
    std::string push_commit(std::string const& branch, std::string const& file) const {
        git(writer, {"fetch", "-q", "origin"});
        auto const existing = resolve_commit(writer, environment(), "refs/remotes/origin/" + branch);
        git(writer, {"checkout", "-q", "-B", branch, existing ? *existing : std::string("origin/main")});
        std::string const commit = commit_file(writer, file, file + "\n");
        git(writer, {"push", "-q", "origin", branch});
        return commit;
    }

    // The environment with origin unreachable.
    [[nodiscard]] Environment unreachable() const {
        Environment e = env;
        e.emplace_back("FAKE_SSH_ROOT", (root / "nowhere").string());
        return e;
    }
};

}  // namespace corvane::git_testing
