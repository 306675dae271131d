/*
 * Turns a spawn request into a running child and manages that child until it is reaped. `spawn`
 * and `spawn_detached` resolve the program, lay out its arguments and environment, and hand
 * borrowed pointers to `start_on_spawner`; `spawn` then wraps the pid, its job and our stream ends
 * in a ChildProcess. Waiting only peeks at the exit status and leaves the child unreaped, so its
 * pid and group id stay reserved until `close` has killed the job. `spawn_detached` makes no job
 * and gives back a bare pid.
 */
#include "platform/process/spawn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/process/path_folders.hpp"
#include "platform/process/spawner.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

// A folder normally passes the X_OK test too, so the regular-file test is what keeps a folder with
// the program's name from being chosen.
bool is_executable_file(std::string const& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execvp would search the program's own PATH; the child's environment is the one that counts.
std::optional<std::string> resolve_program(std::string const& program, Environment const& environment) {
    if (program.empty()) return std::nullopt;
    // A name with a slash skips the search and is not checked here; if it cannot be run, that
    // shows up later as `failed_errno`.
    if (program.find('/') != std::string::npos) return program;
    std::string_view path;
    bool found = false;
    // No break on a match: the last PATH wins, the same entry that `environment_lines` passes on
    // to the child.
    for (auto const& [name, value] : environment) {
        if (name == "PATH") {
            path = value;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    for (std::string_view const folder : path_folders(path)) {
        std::string candidate(folder);
        // `back()` needs a non-empty folder, which `path_folders` guarantees. With PATH
        // "/opt/x::/bin/" and program "ls", the candidates are "/opt/x/ls" and "/bin/ls".
        if (candidate.back() != '/') candidate += '/';
        candidate += program;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The child's environment lines; with a job name, its marker replaces any marker given.
std::vector<std::string> environment_lines(Environment const& environment, std::string const& job) {
    std::vector<std::string> lines;
    lines.reserve(environment.size() + 1);
    for (std::size_t i = 0; i < environment.size(); ++i) {
        auto const& name = environment[i].first;
        // Without a job name, a marker already in the given environment passes through like any
        // other entry.
        if (!job.empty() && name == job_marker_name) continue;
        // Of a repeated name only the last entry is kept, in its own place: A=1, B=2, A=3 becomes
        // B=2, A=3.
        bool const repeated_later = std::any_of(environment.begin() + static_cast<std::ptrdiff_t>(i) + 1, environment.end(),
                                                [&](auto const& pair) { return pair.first == name; });
        if (!repeated_later) lines.push_back(name + "=" + environment[i].second);
    }
    if (!job.empty()) lines.push_back(std::string(job_marker_name) + "=" + job);
    return lines;
}

// Gives -1 with errno set on failure; the kernel makes the descriptor close-on-exec by itself.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The null-terminated array that exec expects. It points into the strings themselves, so `texts`
// must stay alive and unchanged for as long as the array is used.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The child's end and the parent's end of one standard stream.
struct StreamEnds {
    UniqueFd child;
    UniqueFd parent;
};

std::expected<StreamEnds, SysError> make_stream(Stdio mode, int which) {
    switch (mode) {
    case Stdio::Inherit: {
        // The copy is numbered 3 or higher, clear of the standard streams' own numbers, and gives
        // StreamEnds a descriptor to close without closing our own stream.
        int const copy = ::fcntl(which, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return std::unexpected(SysError::from_errno("dup of a standard stream"));
        return StreamEnds{UniqueFd(copy), {}};
    }
    case Stdio::Null: {
        int const fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::unexpected(SysError::from_errno("open /dev/null"));
        return StreamEnds{UniqueFd(fd), {}};
    }
    case Stdio::Socket: break;  // made for both streams at once, in `spawn`
    case Stdio::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(SysError::from_errno("pipe2"));
        // fds[0] reads, fds[1] writes: the child reads its stdin and writes the other two.
        if (which == 0) return StreamEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
        return StreamEnds{UniqueFd(fds[1]), UniqueFd(fds[0])};
    }
    }
    return std::unexpected(SysError::from_code("spawn: unknown stream mode", EINVAL));
}

// A child that failed before its program ran: the program and the folder it was to run in.
SysError start_failure(SpawnRequest const& request, int error) {
    std::string what = "spawn " + request.program;
    if (request.working_folder) what += " in " + *request.working_folder;
    return SysError::from_code(std::move(what), error);
}

}  // namespace

Environment current_environment() {
    Environment environment;
    // `environ` itself may be null, after `clearenv` for instance.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const line(*entry);
        // Only the first '=' separates: "OPTS=a=b" gives the name "OPTS" and the value "a=b".
        auto const equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        environment.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return environment;
}

std::expected<ChildProcess, SysError> spawn(SpawnRequest const& request) {
    auto const path = resolve_program(request.program, request.environment);
    if (!path) return std::unexpected(SysError::from_code("spawn " + request.program, ENOENT));

    std::vector<std::string> arg_texts;
    arg_texts.reserve(request.args.size() + 1);
    arg_texts.push_back(request.program);
    arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv = pointers_to(arg_texts);
    // The same name goes into the child's environment and to `Job::adopt` below; that match is
    // what lets the job find descendants by their marker.
    std::string const job = new_job_name();
    std::vector<std::string> env_texts = environment_lines(request.environment, job);
    std::vector<char*> envp = pointers_to(env_texts);

    Stdio const modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
    bool const socket = modes[0] == Stdio::Socket || modes[1] == Stdio::Socket;
    // Standard input and output must both ask for the socket or neither: Socket with Pipe ends
    // here with EINVAL, as does a socket for standard error.
    if (modes[2] == Stdio::Socket || (socket && (modes[0] != Stdio::Socket || modes[1] != Stdio::Socket)))
        return std::unexpected(SysError::from_code("spawn: a socket serves standard input and output together", EINVAL));
    StreamEnds streams[3];
    if (socket) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
            return std::unexpected(SysError::from_errno("socketpair"));
        // Our end works in both directions and is kept as the standard output stream, so a socket
        // child has an empty `m_stdin`.
        streams[1] = StreamEnds{UniqueFd(fds[1]), UniqueFd(fds[0])};
        // Two streams share one socket end, but each UniqueFd closes what it holds, so the second
        // needs a descriptor of its own.
        int const copy = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return std::unexpected(SysError::from_errno("dup of a socket"));
        streams[0] = StreamEnds{UniqueFd(copy), {}};
    }
    // A socket has already filled streams 0 and 1, leaving only standard error. On an early return
    // the StreamEnds close whatever was opened so far.
    for (int i = socket ? 2 : 0; i < 3; ++i) {
        auto made = make_stream(modes[i], i);
        if (!made) return std::unexpected(made.error());
        streams[i] = std::move(*made);
    }
    // Holds only borrowed pointers and descriptor numbers: `path`, the text vectors, the pointer
    // arrays and `streams` must all outlive the call to `start_on_spawner`.
    PreparedSpawn prepared;
    prepared.path = path->c_str();
    prepared.argv = argv.data();
    prepared.envp = envp.data();
    prepared.working_folder = request.working_folder ? request.working_folder->c_str() : nullptr;
    for (int i = 0; i < 3; ++i) prepared.std_fds[i] = streams[i].child.get();
    prepared.new_session = request.new_session;

    // The child has run its program (or failed before it) when this returns: the child's ends of
    // the streams are ours to close, and a failure is known without waiting on a pipe.
    auto started = start_on_spawner(prepared);
    // Done before the error checks, so it covers each outcome. If we kept a pipe's write end open,
    // reading the child's output would never reach end of file.
    for (auto& stream : streams) stream.child.reset();
    if (!started) return std::unexpected(started.error());
    if (started->failed_errno != 0) return std::unexpected(start_failure(request, started->failed_errno));

    ChildProcess child;
    child.m_pid = started->pid;
    child.m_job = Job::adopt(started->pid, job);
    child.m_stdin = std::move(streams[0].parent);
    child.m_stdout = std::move(streams[1].parent);
    child.m_stderr = std::move(streams[2].parent);
    return child;
}

// The pid and status are exchanged, not just moved, because a moved-from int or optional keeps its
// value: the source must neither reap this child nor report its status.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_job(std::move(other.m_job)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_status(std::exchange(other.m_status, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Kills and reaps the child held so far, so an assignment can block. The self-check above
        // keeps an object from killing its own child.
        close();
        m_pid = std::exchange(other.m_pid, -1);
        m_job = std::move(other.m_job);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

// Dropping a ChildProcess ends a child that is still running.
ChildProcess::~ChildProcess() { close(); }

namespace {

// `si_status` is the exit code or the signal number depending on `si_code`: exit(3) gives Exited
// with 3, a SIGKILL gives Signaled with 9.
ExitStatus status_of(siginfo_t const& info) {
    if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::Exited, info.si_status};
    return {ExitStatus::Kind::Signaled, info.si_status};
}

}  // namespace

std::expected<std::optional<ExitStatus>, SysError> ChildProcess::try_wait() {
    // A status once seen is remembered, so it can still be asked for after `close` has reaped the
    // child.
    if (m_status) return m_status;
    if (m_pid <= 0) return std::unexpected(SysError::from_code("waitid (no child)", ECHILD));
    siginfo_t info{};
    int result;
    do {
        // WNOWAIT leaves the ended child as a zombie. Reaping it here would free its group id
        // while the job may still have to kill that group.
        result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(SysError::from_errno("waitid"));
    // With WNOHANG, `waitid` also succeeds when nothing has ended yet, and `si_pid` then remains
    // 0; the empty optional means still running.
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    m_status = status_of(info);
    return m_status;
}

// Blocks until the child itself ends; its descendants may run on until `kill` or `close`. A child
// stuck writing to a full pipe that nobody reads does not end.
std::expected<ExitStatus, SysError> ChildProcess::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return std::unexpected(SysError::from_code("waitid (no child)", ECHILD));
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(SysError::from_errno("waitid"));
    m_status = status_of(info);
    return *m_status;
}

UniqueFd ChildProcess::open_pidfd() const {
    if (m_pid <= 0) return {};
    // Qualified because the member function hides the free one of the same name. The pid cannot
    // have been reused, as only `close` reaps the child, and it resets `m_pid`.
    return UniqueFd(corvane::platform::open_pidfd(m_pid));
}

// Does not reap: the pid and streams stay, so `wait` can still collect the status and remaining
// output can be read.
void ChildProcess::kill() { m_job.close(); }

void ChildProcess::close() {
    m_job.close();  // before the reap: the group id stays ours until the leader is reaped
    if (m_pid > 0) {
        int status = 0;
        // The status is discarded: unless `wait` or `try_wait` saw it earlier, later calls report
        // ECHILD. Only an interrupted wait is retried.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Makes a second `close` skip the wait, so it cannot reap an unrelated child that was
        // given the same pid.
        m_pid = -1;
    }
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
}

// The stream modes and `new_session` of the request are not consulted here.
std::expected<pid_t, SysError> spawn_detached(SpawnRequest const& request) {
    auto const path = resolve_program(request.program, request.environment);
    if (!path) return std::unexpected(SysError::from_code("spawn " + request.program, ENOENT));
    std::vector<std::string> arg_texts;
    arg_texts.reserve(request.args.size() + 1);
    arg_texts.push_back(request.program);
    arg_texts.insert(arg_texts.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv = pointers_to(arg_texts);
    // The empty job name means no marker is added.
    std::vector<std::string> env_texts = environment_lines(request.environment, {});
    std::vector<char*> envp = pointers_to(env_texts);

    // Nothing of ours is held by a process that outlives us: its streams are the null device.
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) return std::unexpected(SysError::from_errno("open /dev/null"));

    PreparedSpawn prepared;
    prepared.path = path->c_str();
    prepared.argv = argv.data();
    prepared.envp = envp.data();
    prepared.working_folder = request.working_folder ? request.working_folder->c_str() : nullptr;
    // One descriptor serves all three streams, which is why it is opened for both reading and
    // writing.
    for (int& fd : prepared.std_fds) fd = null.get();
    prepared.detached = true;
    auto started = start_on_spawner(prepared);
    if (!started) return std::unexpected(started.error());
    if (started->failed_errno != 0) return std::unexpected(start_failure(request, started->failed_errno));
    return started->pid;
}

}  // namespace corvane::platform
