#pragma once
// Starting child processes. Every child gets: exactly the environment given plus its job's marker
// (`job_marker_name`), its own new process group and a Job that kills the child and all its
// descendants when the ChildProcess is closed or dropped,
// PR_SET_PDEATHSIG(SIGKILL) from a long-lived spawner thread (which starts it without a copy of
// the program's memory: a vfork-style clone), default signal dispositions and an
// empty signal mask, and no descriptor of ours except the three standard streams asked for.
//
//   SpawnRequest request{.program = "git", .args = {"status", "--short"},
//                        .working_folder = "/work/repo", .environment = current_environment(),
//                        .stdin_mode = Stdio::Null, .stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe};
//   auto child = TRY(spawn(request));              // a missing program fails here, at once
//   UniqueFd out = child.take_stdout();            // read it on a thread of your own
//   auto status = TRY(child.wait());               // or poll with try_wait()
//   child.close();                                 // kills the group, then reaps the child
//
// The program is found through the PATH of the given environment when it holds no "/".

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/job.hpp"
#include "platform/process/sys_error.hpp"
#include "platform/process/unique_fd.hpp"

namespace corvane::platform {

// An ordered list of (name, value) pairs, passed to the child as written (for a name given more
// than once with exactly the same spelling, the last pair wins).
using Environment = std::vector<std::pair<std::string, std::string>>;

// This program's own environment, in the order the system keeps it.
[[nodiscard]] Environment current_environment();

// `Socket` serves standard input and output together (both must ask for it): the child reads and
// writes one end of a stream socket pair, and the program's end comes back from `take_stdout`.
enum class Stdio : std::uint8_t { Null, Pipe, Inherit, Socket };

struct SpawnRequest {
    std::string program{};                      // a path, or a name searched in the environment's PATH
    std::vector<std::string> args{};            // after the program name (argv[1...])
    std::optional<std::string> working_folder{};  // none: the program's current folder
    Environment environment{};                  // the child's whole environment
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // The child leads a session of its own (and so a process group of the same id) instead of
    // only a new group: it has no controlling terminal, so nothing it runs can prompt on one.
    bool new_session = false;
};

struct ExitStatus {
    enum class Kind : std::uint8_t { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0;  // the exit code, or the signal number

    // One number for both kinds, as shells report it: the exit code, or 128 + the signal.
    [[nodiscard]] std::uint32_t code() const {
        return static_cast<std::uint32_t>(kind == Kind::Exited ? value : 128 + value);
    }
    friend bool operator==(ExitStatus const&, ExitStatus const&) = default;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] pid_t group() const { return m_job.group(); }
    // The name of the child's job, as its marker carries it (empty once closed).
    [[nodiscard]] std::string const& job_name() const { return m_job.name(); }

    // The parent's ends of the piped streams (empty when the stream was not piped or already taken).
    [[nodiscard]] UniqueFd take_stdin() { return std::move(m_stdin); }
    [[nodiscard]] UniqueFd take_stdout() { return std::move(m_stdout); }
    [[nodiscard]] UniqueFd take_stderr() { return std::move(m_stderr); }

    // Whether the child has ended, without waiting. The ended child is left unreaped (a zombie) so
    // that its group id cannot be reused while the Job may still kill it; close() reaps it.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, SysError> try_wait();
    // Waits until the child ends (same reaping rule as try_wait).
    [[nodiscard]] std::expected<ExitStatus, SysError> wait();

    // A pidfd of the child (readable once it has ended), or none when there is no child. Safe to
    // use until close(): the child stays unreaped until then.
    [[nodiscard]] UniqueFd open_pidfd() const;

    // Kills the whole job now; the child is reaped by close() or the destructor.
    void kill();
    // Kills the whole job, then reaps the child. Closing again does nothing.
    void close();

private:
    friend std::expected<ChildProcess, SysError> spawn(SpawnRequest const& request);

    pid_t m_pid = -1;
    Job m_job;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::optional<ExitStatus> m_status;
};

// Starts the program. Fails (at once, without a running child) when the program cannot be found
// or executed, or the working folder cannot be entered.
[[nodiscard]] std::expected<ChildProcess, SysError> spawn(SpawnRequest const& request);

// Starts a program meant to outlive this one (the person's terminal, say): in a new session, with
// the null device for its streams, no job, no parent-death signal, not our child (the guardian
// adopts it and reaps it when it ends). The streams asked for in `request` are ignored. Gives its
// process id; nobody waits for it here.
[[nodiscard]] std::expected<pid_t, SysError> spawn_detached(SpawnRequest const& request);

}  // namespace corvane::platform
