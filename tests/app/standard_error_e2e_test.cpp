// The shipped program under Xvfb during a streaming turn, with a standard error it cannot write to
// (a pipe whose reader has gone, a terminal that was then hung up, a full disk): its diagnostic
// lines are lost, not the program, and the quit runs as always, keeping the turn's last words. And
// a quitting signal sent again while the program exits (a script that sends twice, a service
// manager that signals each process of the group) is taken without cutting the exit short.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "app_process.hpp"
#include "process_probe.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto wait_limit = std::chrono::milliseconds(60s);
// A hang detector, not a measure (bench/quit measures how long quitting takes).
constexpr auto quit_limit = std::chrono::milliseconds(30s);

constexpr std::string_view last_words = "Last words.";

std::string chunk(std::string const& text) {
    return R"({"notify": "session/update", "params": {"sessionId": "acp-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": ")" +
           text + "\"}}}}\n";
}

// Answers the start, takes the prompt, streams a first part, waits past the store's write interval
// (so the last words reach the disk only through the exit's write), streams them and hangs.
std::string const agent_script =
    R"({"on": "initialize", "result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}
{"on": "session/new", "result": {"sessionId": "acp-1"}}
{"expect": "session/prompt"}
)" + chunk("First part. ") +
    R"({"sleep_ms": 2500}
)" + chunk(std::string(last_words)) +
    R"({"hang": true}
)";

// The project page's first load starts a Codex session and reports once the last words reached it.
std::string const streaming_page = R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
const api = window.__CORVANE__;
let seen = false;
api.listen('sessions:event', (e) => {
  if (!seen && JSON.stringify(e.payload).includes('Last words.')) { seen = true; report('seen', true); }
}).then(() => api.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: 'Say it', model: null, mode: null, agent: 'codex' } }))
  .then((id) => report('started', { ok: true, value: id }), (e) => report('started', { ok: false, value: e }));
</script>)";

bool is_seen_report(HttpRequest const& r) {
    return r.path == "/report" && r.body.find(R"("kind":"seen")") != std::string::npos;
}

// A pseudo-terminal whose output is read (and kept) until it is hung up by closing its master side.
class Terminal {
public:
    Terminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0)
            return;
        m_slave = name;
        if (::pipe2(m_stop, O_CLOEXEC) != 0) return;
        m_reader = std::thread([this] { read_until_hung_up(); });
    }
    ~Terminal() { hang_up(); }
    Terminal(Terminal const&) = delete;
    Terminal& operator=(Terminal const&) = delete;

    [[nodiscard]] std::string const& slave() const { return m_slave; }
    [[nodiscard]] std::string output() const {
        std::lock_guard lock(m_mutex);
        return m_output;
    }
    // As the terminal's window closing does: the session's leader gets SIGHUP, and every later
    // write to the terminal fails.
    void hang_up() {
        if (m_reader.joinable()) {
            (void)!::write(m_stop[1], "x", 1);
            m_reader.join();
        }
        for (int* fd : {&m_master, &m_stop[0], &m_stop[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    void read_until_hung_up() {
        for (;;) {
            pollfd waits[2] = {{m_master, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents != 0) return;
            char bytes[4096];
            ssize_t const got = ::read(m_master, bytes, sizeof bytes);
            if (got <= 0) {
                // No slave open right now (before the program opens it, say): wait for the stop.
                pollfd stop{m_stop[0], POLLIN, 0};
                (void)::poll(&stop, 1, 50);
                continue;
            }
            std::lock_guard lock(m_mutex);
            m_output.append(bytes, static_cast<std::size_t>(got));
        }
    }

    int m_master = -1;
    int m_stop[2] = {-1, -1};
    std::string m_slave;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_output;
};

// Where the program's standard streams go: standard input on /dev/null and output on `output`
// unless `terminal` names a terminal for all three, which then becomes the controlling terminal of
// a session the launched process leads (as a shell started from a terminal window would have it).
struct Streams {
    fs::path output;
    int error = -1;        // standard error, when no terminal (else with the output)
    std::string terminal;  // a terminal's path
};

// Starts the program as start_app does, with the streams given.
AppRun launch(std::vector<std::string> const& args, std::vector<std::string> const& env, Streams const& streams) {
    // Made before the fork: the test's own threads (its sites) may hold a lock at the fork.
    std::vector<char*> argv;
    for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char const* const output = streams.output.c_str();
    char const* const terminal = streams.terminal.empty() ? nullptr : streams.terminal.c_str();
    pid_t const pid = ::fork();
    if (pid == 0) {
        if (terminal != nullptr) {
            ::setsid();
            int const fd = ::open(terminal, O_RDWR);  // the session's first terminal: its controlling one
            for (int target = 0; target < 3; ++target) ::dup2(fd, target);
        } else {
            ::setpgid(0, 0);
            ::dup2(::open("/dev/null", O_RDONLY), 0);
            ::dup2(::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            ::dup2(streams.error >= 0 ? streams.error : 1, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    AppRun run;
    run.pid = pid;
    run.output = streams.output;
    return run;
}

class StreamingTurn : public ::testing::Test {
protected:
    // A fresh install for each run, so that no run sees another's sessions.
    ProgramFolder& new_folder(std::string const& name) {
        folders.push_back(std::make_unique<ProgramFolder>(
            fs::path(CORVANE_BINARY_DIR) / "e2e" / (name + "-" + std::to_string(::getpid())), CORVANE_APP_PATH));
        ProgramFolder& folder = *folders.back();
        write_file(folder.dir / "agent.script", agent_script);
        folder.add_scripted_codex(CORVANE_FAKE_AGENT_PATH, folder.dir / "agent.script", folder.dir / "agent.log",
                                  folder.dir / "bin");
        return folder;
    }

    // Starts the program of `folder` on `site` with `streams`; the turn streams its last words to
    // the window. The session's id, or what went wrong.
    std::expected<std::string, std::string> start_streaming(ProgramFolder& folder, FakeSite const& site,
                                                            Streams streams) {
        if (streams.output.empty()) streams.output = folder.dir / "app.log";
        std::string const path = (folder.dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
        runs.push_back(launch({folder.program().string()}, folder.environment(site.origin(), path), streams));
        auto const started = started_session(site, wait_limit);
        if (!started) return started;
        if (!site.wait_for(is_seen_report, wait_limit)) return std::unexpected("the last words did not reach the window");
        return started;
    }

    void TearDown() override {
        for (auto const& run : runs) stop_app(run);
        if (!HasFailure()) return;
        for (auto& folder : folders) {
            folder->keep();
            for (auto const* name : {"app.log", "agent.log"})
                std::cerr << (folder->dir / name).string() << ":\n" << read_text(folder->dir / name) << "\n";
        }
    }

    std::vector<std::unique_ptr<ProgramFolder>> folders;
    std::vector<AppRun> runs;
};

// The program ended 0 and the session's transcript keeps the turn's last words.
void expect_quit_kept_the_turn(AppRun const& run, ProgramFolder const& folder, std::string const& id) {
    auto const status = wait_app(run, quit_limit);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "killed by signal " + std::to_string(WTERMSIG(*status))
                                 : "exit " + std::to_string(WEXITSTATUS(*status)));
    auto const lines = transcript_lines(folder.transcript(id));
    ASSERT_GE(lines.size(), 2u) << read_text(folder.transcript(id));
    EXPECT_EQ(lines[0], "person: Say it");
    EXPECT_EQ(lines[1], "agent: First part. Last words.");
    for (pid_t const runner : folder.runner_pids()) EXPECT_TRUE(wait_until_gone(runner)) << "the agent outlived the program";
}

TEST_F(StreamingTurn, AStandardErrorThatCannotBeWrittenLosesTheLinesNotTheProgram) {
    enum class Target { PipeWithoutReader, HungUpTerminal, FullDisk };
    struct Case {
        char const* name;
        Target target;
    };
    Case const cases[] = {
        // SIGTERM: the quit's own line goes to the pipe first.
        {"a pipe whose reader has gone, then SIGTERM", Target::PipeWithoutReader},
        // The hang-up itself quits, and every line after it fails with EIO.
        {"a terminal that is hung up", Target::HungUpTerminal},
        // The window opens (the page starts the session), the turn runs, and SIGTERM quits.
        {"a full disk, then SIGTERM", Target::FullDisk},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder& folder = new_folder(std::string("stderr-") + std::to_string(static_cast<int>(c.target)));
        std::atomic<int> loads = 0;
        FakeSite site(project_site(streaming_page, loads));
        Streams streams;
        std::unique_ptr<Terminal> terminal;
        int error_fd = -1;
        if (c.target == Target::PipeWithoutReader) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);  // nobody will ever read it
            error_fd = ends[1];
        } else if (c.target == Target::FullDisk) {
            error_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(error_fd, 0);
        } else {
            terminal = std::make_unique<Terminal>();
            ASSERT_FALSE(terminal->slave().empty()) << "no pseudo-terminal";
            streams.terminal = terminal->slave();
        }
        streams.error = error_fd;
        auto const id = start_streaming(folder, site, streams);
        if (error_fd >= 0) ::close(error_fd);
        ASSERT_TRUE(id) << id.error() << (terminal ? "\n" + terminal->output() : std::string());

        if (terminal) terminal->hang_up();
        else ASSERT_EQ(::kill(runs.back().pid, SIGTERM), 0);
        expect_quit_kept_the_turn(runs.back(), folder, *id);
        if (HasFailure() && terminal) std::cerr << "the terminal showed:\n" << terminal->output() << "\n";
    }
}

TEST_F(StreamingTurn, ASecondQuittingSignalDuringTheExitIsTaken) {
    // As a service manager signals each process of the group: the launched process (the guardian,
    // which passes it on), then the program itself a moment later, while it exits.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramFolder& folder = new_folder("second-signal-" + std::to_string(round));
        std::atomic<int> loads = 0;
        FakeSite site(project_site(streaming_page, loads));
        auto const id = start_streaming(folder, site, Streams{});
        ASSERT_TRUE(id) << id.error();
        pid_t const program = program_pid(runs.back().pid);
        ASSERT_NE(program, runs.back().pid);

        ASSERT_EQ(::kill(runs.back().pid, SIGTERM), 0);
        std::this_thread::sleep_for(2ms);  // the two signals' spacing, part of what is tried
        ::kill(program, SIGTERM);  // (a program already gone would pass all the same)
        expect_quit_kept_the_turn(runs.back(), folder, *id);
        if (HasFailure()) return;
    }
}

} // namespace
} // namespace corvane::testing
