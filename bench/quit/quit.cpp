// Quitting the real program while work it started is under way, under Xvfb: from the gesture (the
// window's close button) or the signal to the moment the last process is gone (the launched
// process, which stays behind as the program's guardian and ends only once every member of the
// program's jobs is gone, and every stand-in program the work started). The states:
//   version_probe   Codex's `--version` never answers (the start-up's agent checks)
//   mcp_list        Codex's `mcp list --json` never answers (its MCP server check)
//   dialog_sigterm  SIGTERM while the folder chooser is open and nobody answers it
//   clone           a GitHub clone that would take five minutes (the fake gh)
//   worktree_add    SIGTERM while a session's `git worktree add` checks out a big tree; the last
//                   file's checkout never ends (a smudge filter that hangs)
//   fetch           SIGTERM while a session's start asks an origin that never answers (ssh)
//   side_chat       a side chat opened beside a Claude Code session whose turn is done; the side
//                   chat's agent answers `initialize` and never its `session/load`
//   show_me         a Show me fork of such a session; the fork's agent answers `initialize` and
//                   never its `session/load`
//   startup_undo    SIGTERM while the start-up undoes what a run killed in the middle of a
//                   session's `git worktree add` of the big tree left (a locked, whole checkout);
//                   the undo's `git worktree remove` is under way (it hangs, so the quit meets it)
//   8000_sessions   SIGTERM once a data folder of 8,000 finished sessions of 200 entries each is
//                   restored, nothing working
// Each state runs a few rounds (the big worktree ones one), its figure the slowest of them. The
// small run (CTest) checks out 2,000 files instead of 200,000 and restores 50 sessions.
//
// Prints, on lines of their own:
//   quit_exit_ms_<state>: <the slowest exit of the state's rounds>
//   quit_files_written_8000_sessions_at_rest: <the most files of the data folder one exit of the
//     8000_sessions state wrote or made>
//   quit_exit_ms_max: <the slowest exit over every state>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "../stored_sessions.hpp"
#include "app_process.hpp"
#include "fake_site.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::AppRun;
using corvane::testing::FakeSite;
using corvane::testing::ProgramFolder;
using corvane::testing::read_text;
using corvane::testing::shell_word;
using corvane::testing::wait_until;
using corvane::testing::write_file;
using corvane::testing::write_program;

constexpr auto wait_limit = std::chrono::milliseconds(60s);
// Only a hang reaches it: the state's figure then says so.
constexpr auto gone_limit = std::chrono::milliseconds(60s);

std::map<std::string, double> g_slowest;  // state → ms
std::optional<std::size_t> g_files_written;  // the most files one exit of 8000_sessions wrote

bool small() { return corvane::bench::small(); }

// A pidfd for each process; watched from before the gesture, so a pid used again later is not
// mistaken for it.
std::vector<int> open_pidfds(std::vector<pid_t> const& pids) {
    std::vector<int> fds;
    for (pid_t const pid : pids) {
        int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// Waits until every process has ended; false past the limit.
bool all_gone(std::vector<int> const& fds, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> waits;
    for (int const fd : fds) waits.push_back({fd, POLLIN, 0});
    for (;;) {
        bool every = true;
        for (auto& w : waits) {
            w.revents = 0;
            if (w.fd >= 0) every = false;
        }
        if (every) return true;
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int const ready = ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return false;
        for (auto& w : waits)
            if (w.fd >= 0 && w.revents != 0) w.fd = -1;  // ended: no longer waited for
    }
}

std::vector<pid_t> pids_in(fs::path const& file) {
    std::istringstream in(read_text(file));
    std::vector<pid_t> pids;
    std::string line;
    while (std::getline(in, line)) {
        try {
            pids.push_back(static_cast<pid_t>(std::stol(line)));
        } catch (std::exception const&) {
        }
    }
    return pids;
}

// The processes whose command line holds `word` and an argument that begins with `path`: the
// clean-up that a worktree add cut short by the quit starts, which outlives the program.
std::vector<pid_t> processes_naming(std::string const& word, std::string const& path) {
    std::vector<pid_t> found;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator("/proc", error)) {
        std::string const name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string const line = read_text(entry.path() / "cmdline");
        bool named = false, in_path = false;
        for (std::size_t at = 0; at < line.size();) {
            std::size_t const end = std::min(line.find('\0', at), line.size());
            std::string_view const arg(line.data() + at, end - at);
            named = named || arg == word;
            in_path = in_path || arg.starts_with(path);
            at = end + 1;
        }
        if (named && in_path) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// One state's set-up: what the program runs with, the page's first load, and when the work is under way.
struct Scene {
    std::string page = "<!doctype html><title>project</title>";
    std::string console_page;  // what "/console" serves, when the state has one
    std::map<std::string, std::string> environment;
    std::function<bool()> under_way;        // the work the quit meets has started
    std::function<std::vector<pid_t>()> stand_ins;  // the processes it started that must be gone
    bool by_signal = true;                  // SIGTERM; else the window's close button
};

// The stand-in Codex program: notes its pid and words, answers the checks before the one that
// hangs (the words `hangs`, or none), and hangs there.
void write_codex(fs::path const& bin, fs::path const& log, std::string const& hangs) {
    write_program(bin / "codex", "#!/bin/sh\necho \"$$ $1 $2\" >> " + shell_word(log.string()) +
                                     "\nif [ \"$1 $2\" = " + shell_word(hangs) + " ]; then exec sleep 300; fi\n"
                                     "case \"$1 $2\" in\n"
                                     "  \"--version \") echo 'codex-cli 0.159.3' ;;\n"
                                     "  \"login status\") echo 'Logged in' ;;\n"
                                     "  *) exit 1 ;;\nesac\n");
}

void git(fs::path const& folder, std::vector<std::string> const& args) {
    std::string command = "git -C " + shell_word(folder.string());
    for (auto const& arg : args) command += " " + shell_word(arg);
    command += " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("git failed: " + command);
}

// The project's one repository, `repo` in its folder, and sessions that work in copies of it.
void add_repository(ProgramFolder const& folder, fs::path const& repository) {
    write_file(folder.data / "sessions" / "workspaces.json",
               R"([{"projectId":"proj1","folder":")" + folder.work.string() +
                   R"(","repositories":[{"id":"repo1","name":"repo","source":"local","github":null,"path":")" +
                   repository.string() + R"(","lastBranch":null,"defaultBranch":null,"lastGone":false}],"sessionsIn":"copy"})" +
                   "]");
}

// A repository of `files` small files and a last one whose checkout never ends; the smudge filter
// notes that it started in `started`.
void make_big_repository(fs::path const& repository, int files, fs::path const& started) {
    fs::create_directories(repository);
    git(repository, {"init", "-q", "-b", "main"});
    // Git would pack 200,000 loose objects in a background process after the commit, which outlives
    // the round and writes into the folder while it is removed.
    git(repository, {"config", "gc.auto", "0"});
    git(repository, {"config", "maintenance.auto", "false"});
    for (int i = 0; i < files; ++i) {
        fs::path const file = repository / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i));
        if (i % 1000 == 0) fs::create_directories(file.parent_path());
        std::ofstream(file) << "line " << i << "\n";
    }
    write_file(repository / ".gitattributes", "zzz.txt filter=slow\n");
    write_file(repository / "zzz.txt", "last\n");
    git(repository, {"add", "-A"});
    git(repository, {"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "big"});
    git(repository, {"config", "filter.slow.smudge", "echo $$ > " + shell_word(started.string()) + "; exec sleep 300"});
    git(repository, {"config", "filter.slow.required", "true"});
}

// Claude Code as the scripted fake agent: its own program, in `bin`, gives a version and says it
// is signed in; every process of its runner (the session's, the program's own background ones, a
// side chat's or a fork's) plays one script, logging to a file of its own in `logs` named by its
// pid. The script answers the handshake of a new session and the program's check of its own MCP
// server, ends each turn at once, and never answers `session/load`: the handshake of a side chat
// or a fork of the session hangs there.
void add_scripted_claude(ProgramFolder const& folder, fs::path const& bin, fs::path const& logs) {
    write_program(bin / "claude", "#!/bin/sh\ncase \"$1 $2\" in\n"
                                  "  \"--version \") echo '2.1.400 (Claude Code)' ;;\n"
                                  "  \"auth status\") echo '{\"loggedIn\": true}' ;;\n"
                                  "  *) exit 1 ;;\nesac\n");
    fs::path const script = folder.dir / "agent.script";
    write_file(script, R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"on": "session/prompt", "result": {"stopReason": "end_turn"}}
{"on": "_corvane/mcpStatus", "result": {"servers": [{"name": "corvane", "status": "connected"}, {"name": "corvane-dev", "status": "connected"}]}}
)");
    fs::create_directories(logs);
    write_program(bin / "scripted-claude", "#!/bin/sh\nexec " + shell_word(CORVANE_FAKE_AGENT_PATH) + " " +
                                               shell_word(script.string()) + " " + shell_word(logs.string()) +
                                               "/$$.log\n");
    folder.add_runner("claude-agent-acp", shell_word((bin / "scripted-claude").string()));
}

// A `git worktree add` of `branch` at `worktree` killed outright in the middle of its checkout (the
// big repository's last file never ends), with every process it started, as a run killed then
// leaves it; the note the program had written of it goes into the data folder.
void leave_killed_add(ProgramFolder const& folder, fs::path const& repository, std::string const& branch,
                      fs::path const& started) {
    fs::path const worktree = folder.work / ".sessions" / branch / "repo";
    fs::path const group = folder.dir / "killed-add.group";
    std::string const commit = read_text(repository / ".git" / "refs" / "heads" / "main");
    std::string const command = "setsid sh -c 'echo $$ > \"$0\"; exec git -C \"$1\" worktree add --no-track -b \"$2\" "
                                "\"$3\" \"$4\"' " + shell_word(group.string()) + " " + shell_word(repository.string()) +
                                " " + shell_word(branch) + " " + shell_word(worktree.string()) + " " +
                                shell_word(commit.substr(0, commit.find('\n'))) + " >/dev/null 2>&1 &";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the add did not start");
    if (!wait_until([&] { return !read_text(started).empty() && !read_text(group).empty(); }, 300s))
        throw std::runtime_error("the add's checkout did not reach its last file");
    ::kill(-std::stoi(read_text(group)), SIGKILL);
    std::error_code ignored;
    fs::remove(started, ignored);
    write_file(folder.data / "worktree-adds" / "killed.json",
               R"({"sessionFolder":")" + (folder.work / ".sessions" / branch).string() + R"(","branch":")" + branch +
                   R"(","repositories":1,"worktrees":[{"repository":")" + repository.string() + R"(","worktree":")" +
                   worktree.string() + R"(","branchMade":true}]})");
}

// git, except that its first `worktree remove` notes its pid in `started` and hangs (the quit
// stops it); every other run, the clean-up's own removal among them, is git's.
void write_hanging_remove_git(fs::path const& bin, fs::path const& started) {
    std::string real = "git";
    for (std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : ""; !path.empty();) {
        std::size_t const end = std::min(path.find(':'), path.size());
        fs::path const candidate = fs::path(path.substr(0, end)) / "git";
        if (!path.substr(0, end).empty() && ::access(candidate.c_str(), X_OK) == 0) {
            real = candidate.string();
            break;
        }
        path.remove_prefix(std::min(end + 1, path.size()));
    }
    std::string const once = shell_word((started.parent_path() / "remove-once").string());
    write_program(bin / "git", "#!/bin/sh\nif [ \"$3 $4\" = 'worktree remove' ] && mkdir " + once +
                                   " 2>/dev/null; then echo $$ > " + shell_word(started.string()) +
                                   "; exec sleep 300; fi\nexec " + shell_word(real) + " \"$@\"\n");
}

// The data folder of many restored sessions, made once and copied for each round.
fs::path const& stored_sessions_folder() {
    static fs::path const folder = [] {
        fs::path const made = fs::path(CORVANE_BENCH_DIR) / ("quit-stored-" + std::to_string(::getpid()));
        std::error_code ignored;
        fs::remove_all(made, ignored);
        (void)corvane::bench::fill_data_folder(made, small() ? 50 : 8000, 200, made / "work");
        return made;
    }();
    return folder;
}

// Every file of the folder, with what tells one written again (a new inode) from one left alone.
std::map<std::string, std::pair<ino_t, std::int64_t>> files_under(fs::path const& folder) {
    std::map<std::string, std::pair<ino_t, std::int64_t>> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        files[it->path().lexically_relative(folder).string()] = {
            info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    return files;
}

// Whether an agent process's log holds a message with `method`.
bool received(fs::path const& logs, std::string const& method) {
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(logs, error))
        if (read_text(entry.path()).find("\"method\":\"" + method + "\"") != std::string::npos) return true;
    return false;
}

// A page that starts a Claude Code session and, once its first turn has ended (a fork needs the
// session's conversation), runs `call` (an invoke with `id` the session's id), again while it is
// refused.
std::string session_then_page(std::string const& call) {
    return R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const api = window.__CORVANE__;
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
const again = (id) => )" + call + R"(.catch((e) => { report('refused', e); setTimeout(() => again(id), 200); });
const ended = new Set();
let started = null;
api.listen('sessions:event', (e) => {
  const p = e.payload;
  if (p.type !== 'session' || p.session.stopReason !== 'end_turn' || ended.has(p.session.id)) return;
  ended.add(p.session.id);
  if (p.session.id === started) again(started);
}).then(() => api.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: 'Look', model: null, mode: null, agent: 'claude-code' } }))
  .then((id) => { started = id; if (ended.has(id)) again(id); }, (e) => report('not started', e));
</script>)";
}

// One round of one state; its milliseconds from the gesture to the last process gone, or none.
std::optional<double> quit_round(std::string const& state, int round) {
    ProgramFolder folder(fs::path(CORVANE_BENCH_DIR) / ("quit-" + state + "-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(round)),
                         CORVANE_APP_PATH);
    // To look into a round afterwards: its folder stays.
    if (std::getenv("CORVANE_QUIT_BENCH_KEEP") != nullptr) folder.keep();
    fs::path const bin = folder.dir / "bin";
    fs::create_directories(bin);
    Scene scene;
    FakeSite const* site_seen = nullptr;  // set once the site runs: what its page reported
    if (state == "version_probe" || state == "mcp_list") {
        fs::path const log = folder.dir / "codex.log";
        std::string const hangs = state == "version_probe" ? "--version " : "mcp list";
        folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log", bin);
        write_codex(bin, log, hangs);
        scene.by_signal = false;
        scene.under_way = [log, hangs] { return read_text(log).find(" " + hangs) != std::string::npos; };
        scene.stand_ins = [log] { return pids_in(log); };
    } else if (state == "dialog_sigterm") {
        scene.page = R"(<!doctype html><title>project</title><script>
window.__CORVANE__.invoke('sessions_choose_working_folder', { projectId: 'proj1' });
</script>)";
        scene.stand_ins = [] { return std::vector<pid_t>{}; };
    } else if (state == "clone") {
        fs::path const pids = folder.dir / "gh.pids";
        scene.page = R"(<!doctype html><title>project</title><script>
window.__CORVANE__.invoke('sessions_add_github_repository', { projectId: 'proj1', owner: 'me', name: 'r1' });
</script>)";
        scene.environment = {{"FAKE_GH_REPOS", "1"}, {"FAKE_GH_CLONE_SLEEP", "300"}, {"FAKE_GH_PIDS", pids.string()},
                             {"FAKE_GH_LOG", (folder.dir / "gh.log").string()}};
        scene.by_signal = false;
        scene.under_way = [pids] { return !read_text(pids).empty(); };
        scene.stand_ins = [pids] { return pids_in(pids); };
    } else if (state == "worktree_add" || state == "fetch") {
        folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log", bin);
        write_file(folder.dir / "agent.script",
                   R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"hang": true}
)");
        fs::path const repository = folder.work / "repo";
        fs::path const started = folder.dir / "started.pid";
        if (state == "worktree_add") {
            make_big_repository(repository, small() ? 2000 : 200000, started);
        } else {
            make_big_repository(repository, 10, folder.dir / "unused");
            git(repository, {"remote", "add", "origin", "ssh://corvane.invalid/repo.git"});
            // The origin never answers: its ssh notes its pid and hangs.
            write_program(bin / "hanging-ssh", "#!/bin/sh\necho $$ > " + shell_word(started.string()) + "\nexec sleep 300\n");
            scene.environment = {{"GIT_SSH_COMMAND", (bin / "hanging-ssh").string()}};
        }
        add_repository(folder, repository);
        scene.page = corvane::testing::session_start_page("codex", "Big change");
        scene.under_way = [started] { return !read_text(started).empty(); };
        scene.stand_ins = [started] { return pids_in(started); };
    } else if (state == "startup_undo") {
        fs::path const repository = folder.work / "repo";
        fs::path const started = folder.dir / "started.pid";
        make_big_repository(repository, small() ? 2000 : 200000, started);
        leave_killed_add(folder, repository, "cut-1", started);
        write_hanging_remove_git(bin, started);
        scene.under_way = [started] { return !read_text(started).empty(); };
        scene.stand_ins = [started] { return pids_in(started); };
    } else if (state == "8000_sessions") {
        fs::copy(stored_sessions_folder() / "sessions", folder.data / "sessions",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The restore is over once the page's search of the sessions is answered (a search waits
        // for it, whatever the restore writes or leaves as it was); the start-up's other writes
        // are done once the folder stays as it is for a while.
        scene.console_page = scene.page = R"(<!doctype html><title>project</title><script>
window.__CORVANE__.invoke('sessions_find', { projectId: 'p-0', query: 'no such words' })
  .then(() => fetch('/report', { method: 'POST', body: 'restored' }),
        (e) => fetch('/report', { method: 'POST', body: 'refused ' + JSON.stringify(e) }));
</script>)";
        scene.under_way = [&folder, &site_seen] {
            if (site_seen == nullptr) return false;
            auto const requests = site_seen->requests();
            if (std::ranges::none_of(requests, [](auto const& r) { return r.path == "/report" && r.body == "restored"; }))
                return false;
            auto const before = files_under(folder.data);
            std::this_thread::sleep_for(500ms);
            return files_under(folder.data) == before;
        };
        scene.stand_ins = [] { return std::vector<pid_t>{}; };
    } else if (state == "side_chat" || state == "show_me") {
        fs::path const logs = folder.dir / "agent-logs";
        add_scripted_claude(folder, bin, logs);
        scene.page = session_then_page(
            state == "side_chat"
                ? "api.invoke('side_chat', { sessionId: id }).then(() => api.invoke('side_ask', { sessionId: id, "
                  "text: 'And this?', images: [] }))"
                : "api.invoke('redraw_session', { sessionId: id, renderer: 'page', prompt: 'Show me', look: null "
                  "}).then(() => { throw new Error('ended'); })");
        scene.under_way = [logs] { return received(logs, "session/load"); };
        scene.stand_ins = [&folder] { return folder.runner_pids(); };
    }

    std::atomic<int> loads = 0;
    FakeSite site([project = corvane::testing::project_site(scene.page, loads), &scene](corvane::testing::HttpRequest const& r) {
        // A program with a long history may open the console rather than the last project: the
        // same page there.
        if (r.path == "/console" && !scene.console_page.empty()) {
            corvane::testing::HttpResponse response;
            response.body = scene.console_page;
            return response;
        }
        return project(r);
    });
    site_seen = &site;
    std::string const path = std::string(FAKE_GH_DIR) + ":" + bin.string() + ":/usr/local/bin:/usr/bin:/bin";
    AppRun const app = corvane::testing::start_app({folder.program().string()},
                                                   folder.environment(site.origin(), path, scene.environment),
                                                   folder.dir / "app.log");
    auto const fail = [&](char const* what) -> std::optional<double> {
        std::string reports;
        for (auto const& request : site.requests())
            if (request.path == "/report") reports += request.body + "\n";
        std::fprintf(stderr, "%s (round %d): %s; the page's reports:\n%sits output:\n%s\n", state.c_str(), round, what,
                     reports.c_str(), read_text(app.output).c_str());
        corvane::testing::stop_app(app);
        return std::nullopt;
    };
    bool const ready = state == "dialog_sigterm"
                           ? wait_until([&] { return corvane::testing::shown_window_count(app.pid) >= 2; }, wait_limit)
                           // A checkout of 200,000 files on a busy machine takes its time.
                           : wait_until(scene.under_way, state == "worktree_add" ? std::chrono::milliseconds(300s)
                                                                                 : wait_limit);
    if (!ready) return fail("the work did not start");
    if (!scene.by_signal && !wait_until([&] { return corvane::testing::shown_window_count(app.pid) >= 1; }, wait_limit))
        return fail("no window to close");
    std::vector<pid_t> watched = scene.stand_ins();
    watched.push_back(app.pid);
    std::vector<int> const fds = open_pidfds(watched);
    auto const files_before = state == "8000_sessions" ? files_under(folder.data) : decltype(files_under(folder.data)){};

    auto const start = std::chrono::steady_clock::now();
    if (scene.by_signal)
        ::kill(app.pid, SIGTERM);
    else
        (void)corvane::testing::request_close(app.pid);
    bool const gone = all_gone(fds, gone_limit);
    auto const end = std::chrono::steady_clock::now();
    for (int const fd : fds) ::close(fd);
    if (!gone) return fail("a process outlived the limit");
    // A program that ended before the gesture, or not by its own quit, measured nothing.
    auto const status = corvane::testing::wait_app(app, 10s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return fail("the program did not quit cleanly");
    // The clean-up of a worktree add cut short runs on after the program, on its own: its end is
    // waited for here, outside the figure, before the round's folder goes. Deleting a big checkout
    // takes what it takes on a loaded machine: the wait is for the clean-up's own processes to end
    // (an hour's bound only stands in for a hang), then the folder must be empty.
    if (state == "8000_sessions") {
        std::size_t written = 0;
        for (auto const& [name, file] : files_under(folder.data)) {
            auto const before = files_before.find(name);
            if (before == files_before.end() || before->second != file) {
                ++written;
                if (std::getenv("CORVANE_QUIT_BENCH_SHOW") != nullptr) std::fprintf(stderr, "written: %s\n", name.c_str());
            }
        }
        g_files_written = std::max(g_files_written.value_or(0), written);
    }
    if (state == "worktree_add" || state == "startup_undo") {
        auto const sessions = folder.work / ".sessions";
        auto const emptied = [&] {
            std::error_code error;
            for (auto const& entry : fs::directory_iterator(sessions, error))
                if (entry.is_directory()) return false;
            return true;
        };
        std::vector<int> const cleaning = open_pidfds(processes_naming("corvane-undo", sessions.string()));
        bool const ended = all_gone(cleaning, std::chrono::milliseconds(3600s));
        for (int const fd : cleaning) ::close(fd);
        if (!ended) return fail("the clean-up of the worktree did not end");
        if (!wait_until(emptied, std::chrono::milliseconds(60s))) return fail("the worktree was not cleaned up");
    }
    if (std::getenv("CORVANE_QUIT_BENCH_SHOW") != nullptr)
        std::fprintf(stderr, "%s: %s\n", state.c_str(), read_text(app.output).c_str());
    return std::chrono::duration<double, std::milli>(end - start).count();
}

std::vector<std::string> const states = {"version_probe", "mcp_list", "dialog_sigterm", "clone",
                                          "worktree_add",  "fetch",    "side_chat",      "show_me",
                                          "startup_undo",  "8000_sessions"};

void BM_Quit(benchmark::State& bench, std::string const& state) {
    int round = 0;
    for (auto _ : bench) {
        auto const ms = quit_round(state, round++);
        if (!ms) {
            bench.SkipWithError("the quit did not end");
            g_slowest[state] = -1;
            return;
        }
        if (g_slowest[state] >= 0) g_slowest[state] = std::max(g_slowest[state], *ms);
        bench.SetIterationTime(*ms / 1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Without a display, run again under a virtual one.
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DISPLAY")[0] == '\0') {
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24 -noreset")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    for (auto const& state : states) {
        benchmark::RegisterBenchmark(("quit_" + state).c_str(), [state](benchmark::State& s) { BM_Quit(s, state); })
            ->UseManualTime()
            // The big tree is made anew for each round: one round of it.
            ->Iterations(small() || state == "worktree_add" || state == "startup_undo" ? 1 : 3)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        std::error_code ignored;
        fs::remove_all(fs::path(CORVANE_BENCH_DIR) / ("quit-stored-" + std::to_string(::getpid())), ignored);
    }
    double slowest = 0;
    bool every = true;
    for (auto const& state : states) {
        auto const found = g_slowest.find(state);
        if (found == g_slowest.end()) continue;  // not asked for (--benchmark_filter)
        if (found->second < 0) {
            std::printf("quit_exit_ms_%s: none (the quit did not end)\n", state.c_str());
            every = false;
            continue;
        }
        std::printf("quit_exit_ms_%s: %.0f\n", state.c_str(), found->second);
        slowest = std::max(slowest, found->second);
    }
    if (g_files_written) std::printf("quit_files_written_8000_sessions_at_rest: %zu\n", *g_files_written);
    std::printf("quit_exit_ms_max: %.0f\n", slowest);
    return every ? 0 : 1;
}
