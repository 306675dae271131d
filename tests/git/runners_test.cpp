// The git and gh runners against fake programs: how the child is started, what it sees, and what
// comes back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "git/git_runner.hpp"
#include "git/git_test_support.hpp"
#include "platform/process/process_probe.hpp"
#include "support/eventually.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::git_testing;

// The child's own stat fields after its name: state, parent, group, session, terminal.
struct StatFields {
    long pid = 0, pgrp = 0, session = 0, tty = -1;
};

StatFields parse_stat(std::string const& line) {
    StatFields fields;
    fields.pid = std::stol(line);
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid >> fields.pgrp >> fields.session >> fields.tty;
    return fields;
}

TEST(GitRunner, ChildRunsInItsOwnSessionWithOnlyTheListedEnvironment) {
    TempFolder temp;
    fs::path const bin = temp.path() / "bin";
    write_script(bin / "git", "for last; do :; done\ncase \"$last\" in\n"
                              "stat) cat /proc/$$/stat;;\n"
                              "env) env;;\n"
                              "*) printf '%s\\n' \"$@\";;\n"
                              "esac\n");
    std::string const path = bin.string() + ":/usr/bin:/bin";

    auto const stat = run_git(temp.path(), {{"PATH", path}}, {"stat"}, 15s);
    ASSERT_TRUE(stat) << stat.error();
    auto const fields = parse_stat(*stat);
    EXPECT_EQ(fields.pgrp, fields.pid);
    EXPECT_EQ(fields.session, fields.pid);
    EXPECT_EQ(fields.tty, 0) << "a controlling terminal";

    // A later pair replaces an earlier one; the fixed value wins over the list's.
    Environment const list{{"PATH", path}, {"A", "1"}, {"A", "2"}, {"GIT_TERMINAL_PROMPT", "1"}, {"b", "x"}};
    auto const env = run_git(temp.path(), list, {"env"}, 15s);
    ASSERT_TRUE(env) << env.error();
    std::vector<std::string> lines;
    std::istringstream in(*env);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("CORVANE_JOB=") && !line.starts_with("PWD=")) lines.push_back(line);
    std::ranges::sort(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"A=2", "GIT_TERMINAL_PROMPT=0", "PATH=" + path, "b=x"}));

    // The prepared reader's fixed options and variables.
    auto const prepared = run_git_text(temp.path(), list, {"env"});
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_NE(prepared->find("GIT_OPTIONAL_LOCKS=0"), std::string::npos);
    auto const args = run_git_text(temp.path(), list, {"x"});
    EXPECT_EQ(args, "-C\n" + temp.path().string() + "\n-c\ncore.quotePath=false\n--literal-pathspecs\nx");
    auto const background = run_git_background(temp.path(), list, {"y"}, 15s);
    EXPECT_EQ(background, "-C\n" + temp.path().string() +
                              "\n-c\ncore.hooksPath=/dev/null\n-c\ncore.fsmonitor=false\ny");
}

TEST(GitRunner, ArgumentsReachGitLiterallyAndRelativePathEntriesNeverRun) {
    TempFolder temp;
    make_repository(temp.path() / "repo");
    std::string const hostile = "$(touch made); rm -rf repo";
    auto const ran = run_git(temp.path(), environment(), {"-C", "repo", "rev-parse", "--verify", "--quiet", hostile}, 15s);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(temp.path() / "made"));
    EXPECT_TRUE(fs::exists(temp.path() / "repo" / "README"));

    // A git in the current folder and behind a relative entry: neither runs, the real one does.
    auto const real = find_executable(environment(), "git");
    ASSERT_TRUE(real);
    std::string const marker = (temp.path() / "ran-fake").string();
    write_script(temp.path() / "git", "touch " + marker + "\n");
    write_script(temp.path() / "rel" / "git", "touch " + marker + "\n");
    auto const before = fs::current_path();
    fs::current_path(temp.path());
    for (std::string const& path : {":" + real->parent_path().string(), "rel:" + real->parent_path().string(),
                                   ".:" + real->parent_path().string()}) {
        auto const top = run_git(temp.path() / "repo", {{"PATH", path}}, {"rev-parse", "--show-toplevel"}, 15s);
        EXPECT_EQ(top, (temp.path() / "repo").string()) << path;
    }
    auto const only_relative = run_git(temp.path() / "repo", {{"PATH", "rel"}}, {"status"}, 15s);
    fs::current_path(before);
    EXPECT_EQ(only_relative, std::unexpected("Git is not installed on this PC."));
    EXPECT_FALSE(fs::exists(marker));
}

TEST(GitRunner, TimeOutKillsEverythingTheRunStarted) {
    TempFolder temp;
    fs::path const bin = temp.path() / "bin";
    fs::path const pids = temp.path() / "pids";
    write_script(bin / "git", "echo $$ > " + pids.string() + "\nsleep 60 &\necho $! >> " + pids.string() + "\nwait\n");
    auto const ran = run_git(temp.path(), with_path(bin.string() + ":/usr/bin:/bin"), {"status"}, 1s);
    EXPECT_EQ(ran, std::unexpected("git status did not finish"));
    std::istringstream in(read_file(pids));
    pid_t group = 0;
    in >> group;
    ASSERT_GT(group, 0);
    for (pid_t pid = group; pid > 0; pid = 0, in >> pid) EXPECT_TRUE(corvane::testing::wait_until_gone(pid)) << pid;
    EXPECT_EQ(corvane::testing::leftover_members(group), std::vector<pid_t>{});
}

// With every turn of the local runs taken, one more waits (and gives nothing once stopped) while
// runs that reach a remote, and gh, go on at once; an ended run gives its turn back.
TEST(GitRunner, LocalRunsTakeTurnsAndRemoteOnesDoNot) {
    TempFolder temp;
    fs::path const bin = temp.path() / "bin";
    fs::path const running = temp.path() / "running";
    fs::path const release = temp.path() / "release";
    fs::create_directories(running);
    // "status" holds its turn until the release file appears (a minute at most); "fetch",
    // "ls-remote" and gh answer at once.
    std::string const hold = "mkdir " + running.string() + "/$$\n"
                             "n=0; while [ ! -e " + release.string() + " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                             "rmdir " + running.string() + "/$$\necho held\n";
    write_script(bin / "git", "for a; do case \"$a\" in\n"
                              "status) " + hold + "exit 0;;\n"
                              "fetch|ls-remote) echo reached; exit 0;;\n"
                              "esac; done\nexit 1\n");
    write_script(bin / "gh", "echo gh\n");
    Environment const env = with_path(bin.string() + ":/usr/bin:/bin");
    auto const holding = [&] { return static_cast<std::size_t>(std::distance(fs::directory_iterator(running), {})); };

    std::size_t const turns = local_git_run_slots();
    std::vector<GitResult> held(turns);
    std::vector<std::jthread> holders;
    for (std::size_t i = 0; i < turns; ++i)
        holders.emplace_back([&, i] { held[i] = run_git(temp.path(), env, {"status"}, 90s); });
    ASSERT_TRUE(tests::eventually([&] { return holding() == turns; }, tests::hang_guard)) << holding();

    EXPECT_EQ(run_git(temp.path(), env, {"-c", "core.hooksPath=/dev/null", "fetch", "origin"}, 10s), "reached");
    EXPECT_EQ(run_git(temp.path(), env, {"-C", ".", "ls-remote", "origin"}, 10s), "reached");
    EXPECT_EQ(run_gh(std::nullopt, {"auth"}, env, 10s), "gh\n");
    EXPECT_EQ(holding(), turns) << "a remote run waited for a local one to end";

    std::stop_source stop;
    std::optional<CapturedOutput> waited{CapturedOutput{}};
    std::atomic<bool> returned = false;
    std::jthread waiter([&] {
        waited = run_prepared_git(git_command(temp.path(), env, {"status"}), 90s, {.stop = stop.get_token()});
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(holding(), turns) << "a run started past the turns";
    EXPECT_FALSE(returned);
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(waited.has_value());
    EXPECT_EQ(holding(), turns) << "the stopped run waited for a turn to end";

    write_file(release, "");
    holders.clear();
    for (auto const& result : held) EXPECT_EQ(result, "held");
    EXPECT_EQ(run_git_text(temp.path(), env, {"status"}), "held");
}

TEST(GhRunner, JsonOfExactlyOneValueAndNoSecretsInSentences) {
    TempFolder temp;
    fs::path const bin = temp.path() / "bin";
    write_script(bin / "gh", "case \"$1\" in\n"
                             "empty) printf '[]\\n';;\n"
                             "trailing) printf '[] x';;\n"
                             "where) pwd;;\n"
                             "token) echo 'bad credentials ghp_abcDEF123 for https://me:ghp_abcDEF123@github.com/a' >&2; exit 1;;\n"
                             "silent) exit 4;;\n"
                             "esac\n");
    Environment const env = with_path(bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(gh_json(std::nullopt, env, {"empty"}), nlohmann::json::array());
    EXPECT_EQ(gh_json(std::nullopt, env, {"trailing"}), std::nullopt);
    EXPECT_EQ(run_gh(temp.path(), {"where"}, env, 10s), temp.path().string() + "\n");
    EXPECT_EQ(run_gh(std::nullopt, {"silent"}, env, 10s), std::unexpected("gh silent failed"));
    auto const token = run_gh(std::nullopt, {"token"}, env, 10s);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "bad credentials ghp_*** for https://github.com/a");
    EXPECT_EQ(run_gh(std::nullopt, {"empty"}, Environment{{"PATH", "/nowhere"}}, 10s),
              std::unexpected("The GitHub CLI (gh) is not installed on this PC, or did not answer."));
}

}  // namespace
}  // namespace corvane
