// The shipped program under Xvfb, quitting while work it started is still under way: closing the
// window during a GitHub clone or listing that would take five minutes ends the program and the
// run at once, and SIGTERM to the launched process during a streaming turn runs the ordinary quit (the
// last text written, nothing left running). Agent probes that never answer do not hold the quit; a
// signal with a dialog open closes the dialog and quits; SIGINT and SIGQUIT quit like SIGTERM and
// the signals the program does not take are not passed on to it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app_process.hpp"
#include "process_probe.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);
// A hang detector, not a measure: a quit that waited for the work it started would take the
// clone's five minutes; one that stops it ends far sooner than this. How long quitting takes is
// measured by the quit benchmark (bench/quit).
constexpr auto quit_limit = std::chrono::milliseconds(30s);

// What the program writes when its exit waited out a thread or a job instead of ending it.
bool exit_waited(std::string const& output) { return output.find("did not end within") != std::string::npos; }

bool is_report(HttpRequest const& r, std::string const& kind) {
    return r.path == "/report" && r.body.find("\"kind\":\"" + kind + "\"") != std::string::npos;
}

// The project page's first load runs `script` (with `report` and `api` defined).
std::string page_running(std::string const& script) {
    return R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
const api = window.__CORVANE__;
)" + script + "</script>";
}

class Quit : public ::testing::Test {
protected:
    Quit()
        : folder(fs::path(CORVANE_BINARY_DIR) / "e2e" /
                     (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                      std::to_string(::getpid())),
                 CORVANE_APP_PATH) {}

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure()) return;
        folder.keep();
        for (auto const* name : {"app.log", "agent.log", "gh.log"})
            std::cerr << name << ":\n" << read_text(folder.dir / name) << "\n";
    }

    AppRun start(std::map<std::string, std::string> const& extra = {}) {
        std::string const path = std::string(FAKE_GH_DIR) + ":" + (folder.dir / "bin").string() +
                                 ":/usr/local/bin:/usr/bin:/bin";
        runs.push_back(start_app({folder.program().string()}, folder.environment(site_origin, path, extra),
                                 folder.dir / "app.log"));
        return runs.back();
    }

    // Closes the program's window and waits for the program to end: its exit status.
    std::optional<int> close_and_wait(AppRun const& run) {
        if (!wait_until([&] { return request_close(run.pid) == 1; }, wait_limit)) return std::nullopt;
        return wait_app(run, quit_limit);
    }

    ProgramFolder folder;
    std::string site_origin;
    std::vector<AppRun> runs;
};

TEST_F(Quit, ClosingTheWindowDuringALongGhRunEndsTheProgramAndTheRun) {
    struct Case {
        char const* name;
        char const* call;  // the page's command and its arguments
        char const* sleep_variable;
        char const* logged;  // what the fake gh logs of the run that is cut short
    };
    Case const cases[] = {
        {"clone", "'sessions_add_github_repository', { projectId: 'proj1', owner: 'me', name: 'r1' }",
         "FAKE_GH_CLONE_SLEEP", "repo clone me/r1 "},
        {"listing", "'sessions_github_repositories', {}", "FAKE_GH_SLEEP", ": api user/repos"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> loads = 0;
        FakeSite site(project_site(page_running(std::string("api.invoke(") + c.call + R"()
  .then((v) => report('answered', { ok: true, value: v }), (e) => report('answered', { ok: false, value: e }));
)"), loads));
        site_origin = site.origin();
        fs::path const pids = folder.dir / (std::string(c.name) + ".pids");
        fs::path const log = folder.dir / "gh.log";
        std::filesystem::remove(log);
        auto const app = start({{"FAKE_GH_LOG", log.string()},
                                {"FAKE_GH_REPOS", "1"},
                                {c.sleep_variable, "300"},
                                {"FAKE_GH_PIDS", pids.string()}});
        ASSERT_TRUE(wait_until([&] { return read_text(log).find(c.logged) != std::string::npos; }, wait_limit))
            << "the run did not start";
        ASSERT_TRUE(wait_until([&] { return !read_text(pids).empty(); }, wait_limit));

        auto const status = close_and_wait(app);
        ASSERT_TRUE(status) << "the program waited for the run";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        std::istringstream in(read_text(pids));
        for (pid_t pid = 0; in >> pid;) EXPECT_TRUE(wait_until_gone(pid)) << "a gh run outlived the program";
        // Its window is gone: the answer reached no page.
        EXPECT_FALSE(site.wait_for([](auto const& r) { return is_report(r, "answered"); }, 10ms));
    }
}

TEST_F(Quit, SigtermDuringAStreamingTurnRunsTheOrdinaryQuit) {
    // The agent streams a first part, waits past the store's write interval, streams the rest and
    // hangs; the page reports once the rest reached it.
    auto const update = [](std::string const& text) {
        return R"({"notify": "session/update", "params": {"sessionId": "acp-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
               text + "\"}}}}\n";
    };
    write_file(folder.dir / "agent.script",
               R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"expect": "session/prompt"}
)" + update("First part. ") +
                   R"({"sleep_ms": 3000}
)" + update("Last words.") +
                   R"({"hang": true}
)");
    folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log",
                              folder.dir / "bin");
    std::atomic<int> loads = 0;
    FakeSite site(project_site(page_running(R"(
let seen = false;
api.listen('sessions:event', (e) => {
  if (!seen && JSON.stringify(e.payload).includes('Last words.')) { seen = true; report('seen', true); }
}).then(() => api.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: 'Say it', model: null, mode: null, agent: 'codex' } }))
  .then((id) => report('started', { ok: true, value: id }), (e) => report('started', { ok: false, value: e }));
)"), loads));
    site_origin = site.origin();
    auto const app = start();
    auto const started = started_session(site, wait_limit);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(site.wait_for([](auto const& r) { return is_report(r, "seen"); }, wait_limit))
        << "the last words did not reach the window";
    auto const runners = folder.runner_pids();
    ASSERT_EQ(runners.size(), 1u);

    // To the launched process, as a logout or `kill PID` sends it.
    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    auto const status = wait_app(app, quit_limit);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(wait_until_gone(runners.front())) << "the agent outlived the program";
    EXPECT_TRUE(wait_until([&] { return leftover_members(runners.front()).empty(); }, wait_limit));
    auto const lines = transcript_lines(folder.transcript(*started));
    ASSERT_GE(lines.size(), 2u) << read_text(folder.transcript(*started));
    EXPECT_EQ(lines[0], "person: Say it");
    EXPECT_EQ(lines[1], "agent: First part. Last words.");
}

TEST_F(Quit, AgentProbesThatNeverAnswerDoNotHoldTheQuit) {
    struct Case {
        char const* name;
        char const* hangs;  // the words of the stand-in's command line that never answer
    };
    for (auto const& c : {Case{"version", "--version "}, Case{"mcp list", "mcp list"}}) {
        SCOPED_TRACE(c.name);
        fs::path const log = folder.dir / "codex.log";
        fs::remove(log);
        // Codex with its session runner, and its program as a stand-in: it notes each run, answers
        // what the checks ask before the one that hangs, and hangs there.
        folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log",
                                  folder.dir / "bin");
        write_program(folder.dir / "bin" / "codex",
                      "#!/bin/sh\necho \"$$ $1 $2\" >> " + shell_word(log.string()) +
                          "\nif [ \"$1 $2\" = " + shell_word(c.hangs) + " ]; then exec sleep 300; fi\n"
                          "case \"$1 $2\" in\n"
                          "  \"--version \") echo 'codex-cli 0.159.3' ;;\n"
                          "  \"login status\") echo 'Logged in' ;;\n"
                          "  *) exit 1 ;;\nesac\n");
        std::atomic<int> loads = 0;
        FakeSite site(project_site("<!doctype html><title>project</title>", loads));
        site_origin = site.origin();
        auto const app = start();
        ASSERT_TRUE(wait_until([&] { return read_text(log).find(std::string(" ") + c.hangs) != std::string::npos; },
                               wait_limit))
            << "the probe did not run: " << read_text(log);

        auto const status = close_and_wait(app);
        ASSERT_TRUE(status) << "the program waited for the probe";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_FALSE(exit_waited(read_text(app.output))) << read_text(app.output);
        std::istringstream in(read_text(log));
        std::string words;
        for (pid_t pid = 0; in >> pid && std::getline(in, words);)
            EXPECT_TRUE(wait_until_gone(pid)) << "a probe outlived the program";
        fs::remove(folder.dir / "bin" / "codex");
    }
}

TEST_F(Quit, ASignalWhileADialogIsOpenClosesItAndQuits) {
    for (int const signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::atomic<int> loads = 0;
        FakeSite site(project_site(page_running(R"(
api.invoke('sessions_choose_working_folder', { projectId: 'proj1' })
  .then((v) => report('answered', { ok: true, value: v }), (e) => report('answered', { ok: false, value: e }));
)"), loads));
        site_origin = site.origin();
        auto const app = start();
        // The folder chooser is on screen beside the window; nobody answers it.
        ASSERT_TRUE(wait_until([&] { return shown_window_count(app.pid) >= 2; }, wait_limit)) << "no dialog opened";
        ASSERT_EQ(::kill(app.pid, signal), 0);
        auto const status = wait_app(app, quit_limit);
        ASSERT_TRUE(status) << "the program waited for the dialog";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(read_text(app.output).find("corvane: quitting on a signal"), std::string::npos);
    }
}

TEST_F(Quit, InterruptAndQuitSignalsRunTheOrdinaryQuitAndOthersAreNotPassedOn) {
    struct Case {
        char const* name;
        std::vector<int> signals;  // sent in this order to the launched process
    };
    Case const cases[] = {
        {"SIGINT", {SIGINT}},
        {"SIGQUIT", {SIGQUIT}},
        // Not for the program: had it been passed on, the program would die of it before the
        // SIGTERM that follows.
        {"SIGUSR1 then SIGTERM", {SIGUSR1, SIGUSR2, SIGTERM}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> loads = 0;
        FakeSite site(project_site(page_running("report('loaded', true);"), loads));
        site_origin = site.origin();
        auto const app = start();
        ASSERT_TRUE(site.wait_for([](auto const& r) { return is_report(r, "loaded"); }, wait_limit));
        for (int const signal : c.signals) ASSERT_EQ(::kill(app.pid, signal), 0);
        auto const status = wait_app(app, quit_limit);
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_NE(read_text(app.output).find("corvane: quitting on a signal"), std::string::npos)
            << read_text(app.output);
    }
}

// git's output in `folder` (standard error dropped); empty when it fails.
std::string git_out(fs::path const& folder, std::string const& args) {
    std::string const command = "git -C " + shell_word(folder.string()) + " " + args + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

TEST_F(Quit, AQuitDuringASessionsWorktreeAddLeavesNothingInThePersonsRepository) {
    // The project's one repository; sessions work in worktrees of it. Its checkout's last file
    // never ends (a smudge filter that hangs), so the quit comes in the middle of the add.
    fs::path const repository = folder.work / "repo";
    fs::path const started = folder.dir / "checkout-started";
    ASSERT_EQ(std::system(("git init -q -b main " + shell_word(repository.string())).c_str()), 0);
    write_file(repository / "a" / "one", "one\n");
    write_file(repository / ".gitattributes", "zzz.txt filter=slow\n");
    write_file(repository / "zzz.txt", "last\n");
    std::string const filter = "touch " + shell_word(started.string()) + "; exec sleep 300";
    for (std::string const& args :
         {std::string("add -A"), std::string("-c user.name=T -c user.email=t@example.com commit -q -m first"),
          "config filter.slow.smudge " + shell_word(filter), std::string("config filter.slow.required true")})
        ASSERT_EQ(std::system(("git -C " + shell_word(repository.string()) + " " + args).c_str()), 0) << args;
    write_file(folder.data / "sessions" / "workspaces.json",
               R"([{"projectId":"proj1","folder":")" + folder.work.string() +
                   R"(","repositories":[{"id":"repo1","name":"repo","source":"local","github":null,"path":")" +
                   repository.string() + R"(","lastBranch":null,"defaultBranch":null,"lastGone":false}],"sessionsIn":"copy"}])");
    write_file(folder.dir / "agent.script",
               R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"hang": true}
)");
    folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log",
                              folder.dir / "bin");
    std::atomic<int> loads = 0;
    FakeSite site(project_site(session_start_page("codex", "Big change"), loads));
    site_origin = site.origin();
    auto const app = start();
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, wait_limit)) << "the worktree's checkout did not start";
    ASSERT_NE(git_out(repository, "worktree list --porcelain").find("locked"), std::string::npos);

    ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    auto const status = wait_app(app, quit_limit);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // What the start began goes: the locked worktree, its half-made checkout, the branch.
    auto const leftovers = [&] {
        std::string found;
        std::string const list = git_out(repository, "worktree list --porcelain");
        if (list.find(".sessions") != std::string::npos) found += "worktree ";
        if (!git_out(repository, "branch --list '*big-change*'").empty()) found += "branch ";
        std::error_code error;
        for (auto const& entry : fs::directory_iterator(folder.work / ".sessions", error))
            if (entry.is_directory()) found += "folder ";
        return found;
    };
    EXPECT_TRUE(wait_until([&] { return leftovers().empty(); }, wait_limit)) << leftovers();
}

}  // namespace
}  // namespace corvane::testing
