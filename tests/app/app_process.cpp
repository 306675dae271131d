#include "app_process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

#include "model/transcript_entry.hpp"
#include "../support/eventually.hpp"

// Last: Xlib defines macros (Bool, None, Status) that would rename names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace corvane::testing {

std::vector<std::string> environment_with(std::map<std::string, std::string> const& set) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string const text = *entry;
        auto const name = text.substr(0, text.find('='));
        if (!set.contains(name))
            out.push_back(text);
    }
    for (auto const& [name, value] : set)
        if (!value.empty())
            out.push_back(name + "=" + value);
    return out;
}

AppRun start_app(std::vector<std::string> const& args, std::vector<std::string> const& env,
                 std::filesystem::path const& output, std::optional<std::filesystem::path> const& input) {
    AppRun run;
    run.output = output;
    // Everything the child needs is made before the fork: the test's own threads (its sites) may
    // hold a lock at the fork, so the child does only what is safe there until its exec.
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char const* const input_path = input ? input->c_str() : nullptr;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (input_path != nullptr) {
            int in = ::open(input_path, O_RDONLY);
            ::dup2(in, 0);
        }
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setpgid(0, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    run.pid = pid;
    return run;
}

std::optional<int> wait_app(AppRun const& run, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t const waited = ::waitpid(run.pid, &status, WNOHANG);
        if (waited == run.pid)
            return status;
        if (waited == -1 && errno == ECHILD)
            return std::nullopt;  // already waited for
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop_app(AppRun const& run) {
    if (run.pid <= 0)
        return;
    // A run that has ended is only waited for: a run already waited for is gone, and its pid
    // may belong to another process by now.
    int status = 0;
    if (pid_t const waited = ::waitpid(run.pid, &status, WNOHANG); waited == run.pid || (waited == -1 && errno == ECHILD))
        return;
    ::kill(run.pid, SIGTERM);
    if (!wait_app(run, std::chrono::seconds(10))) {
        ::kill(-run.pid, SIGKILL);
        ::kill(run.pid, SIGKILL);
        (void)wait_app(run, std::chrono::seconds(10));
    }
}

std::string read_text(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_program(std::filesystem::path const& path, std::string const& text) {
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

void remove_folder(std::filesystem::path const& path) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (!error || !std::filesystem::exists(path, error)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string shell_word(std::string const& text) {
    std::string out = "'";
    for (char const c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit) {
    return tests::eventually(done, limit, std::chrono::milliseconds(50));
}

std::string json_text(std::string const& text) {
    std::string out = "\"";
    for (char const c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

ModelServer::ModelServer(std::filesystem::path const& dir, std::string const& script, std::string const& script_name)
    : m_log(dir / "model-requests.jsonl") {
    write_file(dir / script_name, script);
    std::filesystem::path const port_file = dir / "model.port";
    std::vector<std::string> args{"node",      CORVANE_MODEL_SERVER, "--script",    (dir / script_name).string(),
                                  "--log",     m_log.string(),       "--port-file", port_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int input[2] = {-1, -1};
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    m_input = input[1];
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "model.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, "node", &actions, &attr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(input[0]);
    if (m_pid > 0) (void)wait_until([&] { return !read_text(port_file).empty(); }, std::chrono::seconds(30));
    m_port = read_text(port_file);
}

ModelServer::~ModelServer() {
    if (m_input >= 0) ::close(m_input);
    if (m_pid <= 0) return;
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool ModelServer::running() const {
    if (m_pid <= 0 || m_port.empty()) return false;
    // Looked at without reaping: an ended server stays a zombie until the destructor waits for it.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::vector<nlohmann::json> model_requests(std::string const& log) {
    std::vector<nlohmann::json> requests;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (auto request = nlohmann::json::parse(line, nullptr, false); request.is_object())
            requests.push_back(std::move(request));
    return requests;
}


pid_t program_pid(pid_t launched) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::filesystem::path const children =
        "/proc/" + std::to_string(launched) + "/task/" + std::to_string(launched) + "/children";
    do {
        std::ifstream in(children);
        pid_t child = 0;
        if (in >> child && child > 0) return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return launched;
}
// A window listed by the tree may be gone by the next request about it (the program is closing
// its windows): Xlib's default handler would then end this process. Such a window is skipped.
static int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::vector<unsigned long> shown_windows(Display* display, pid_t launched) {
    XSetErrorHandler(ignore_x_error);
    pid_t const pid = program_pid(launched);
    Atom const pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<unsigned long> shown;
    XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &value) != Success || value == nullptr)
            continue;
        bool const ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid;
        XFree(value);
        // GDK's hidden client-leader window carries the process id too: shown windows only.
        XWindowAttributes attributes{};
        if (ours && XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
            shown.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return shown;
}

int shown_window_count(pid_t launched) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    auto const count = static_cast<int>(shown_windows(display, launched).size());
    XCloseDisplay(display);
    return count;
}

int request_close(pid_t launched) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    Atom const protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom const delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    auto const windows = shown_windows(display, launched);
    for (Window const window : windows) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XCloseDisplay(display);
    return static_cast<int>(windows.size());
}

ProgramFolder::ProgramFolder(std::filesystem::path dir_, std::filesystem::path const& program)
    : dir(std::move(dir_)),
      data(dir / "data" / "app.corvane.desktop"),
      work(dir / "work"),
      home(dir / "home"),
      install(dir / "install") {
    remove_folder(dir);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(install);
    write_file(data / "last-project.txt", "/r/proj1\n");
    write_file(data / "sessions" / "workspaces.json",
               R"([{"projectId":"proj1","folder":")" + work.string() + R"(","repositories":[],"sessionsIn":null}])");
    // The program looks for its runners beside its own file.
    std::error_code error;
    std::filesystem::create_hard_link(program, install / "corvane", error);
    if (error) std::filesystem::copy_file(program, install / "corvane");
}

ProgramFolder::~ProgramFolder() {
    std::error_code error;
    if (!m_keep) remove_folder(dir);
}

void ProgramFolder::add_runner(std::string const& name, std::string const& command) const {
    write_program(install / name, "#!/bin/sh\necho $$ >> " + shell_word((dir / "runners.pids").string()) + "\nenv > " +
                                      shell_word((dir / (name + ".env")).string()) + "\nexec " + command + " \"$@\"\n");
}

void ProgramFolder::add_scripted_codex(std::filesystem::path const& fake_agent, std::filesystem::path const& script,
                                       std::filesystem::path const& log, std::filesystem::path const& bin) const {
    add_runner("codex-acp", shell_word(fake_agent.string()) + " " + shell_word(script.string()) + " " +
                                shell_word(log.string()));
    write_program(bin / "codex", "#!/bin/sh\ncase \"$1 $2\" in\n"
                                 "  \"--version \") echo 'codex-cli 0.159.3' ;;\n"
                                 "  \"login status\") echo 'Logged in' ;;\n"
                                 "  *) exit 1 ;;\nesac\n");
}

void ProgramFolder::point_claude_at(std::string const& model_url, std::map<std::string, std::string> const& env) const {
    nlohmann::json variables = {{"ANTHROPIC_BASE_URL", model_url},
                                {"ANTHROPIC_API_KEY", "sk-ant-test"},
                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    for (auto const& [name, value] : env) variables[name] = value;
    nlohmann::json const settings = {{"env", variables}, {"permissions", {{"allow", {"Write", "Bash"}}}}};
    write_file(home / ".claude" / "settings.json", settings.dump());
}

std::filesystem::path real_agents_bin() { return CORVANE_SOURCE_DIR "/tests/node/adapters/node_modules/.bin"; }

std::vector<pid_t> ProgramFolder::runner_pids() const {
    std::istringstream in(read_text(dir / "runners.pids"));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

std::vector<std::string> ProgramFolder::environment(std::string const& site, std::string const& path,
                                                    std::map<std::string, std::string> const& extra) const {
    std::map<std::string, std::string> set{{"CORVANE_URL", site},
                                           {"HOME", home.string()},
                                           {"PATH", path},
                                           {"XDG_DATA_HOME", (dir / "data").string()},
                                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                                           {"XDG_CACHE_HOME", (dir / "cache").string()},
                                           {"XDG_RUNTIME_DIR", m_runtime.text()},
                                           {"ASAN_OPTIONS", "detect_leaks=0"},
                                           {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" CORVANE_UBSAN_SUPPRESSIONS}};
    for (auto const& [name, value] : extra) set.insert_or_assign(name, value);
    return environment_with(set);
}

std::optional<std::string> ProgramFolder::runner_variable(std::string const& runner, std::string const& name) const {
    std::istringstream in(read_text(dir / (runner + ".env")));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    return std::nullopt;
}

std::filesystem::path ProgramFolder::transcript(std::string const& id) const {
    return data / "sessions" / "transcripts" / (id + ".json");
}

std::string session_start_page(std::string_view agent, std::string_view prompt) {
    return R"(<!doctype html><title>project</title><div id="root">project proj1</div><script>
const report = (kind, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ kind, value }) });
window.__CORVANE__.invoke('sessions_start', { req: { projectId: 'proj1', projectName: 'Project one', cardId: null,
    prompt: ')" + std::string(prompt) + R"(', model: null, mode: null, agent: ')" + std::string(agent) +
           R"(' } })
  .then((id) => report('started', { ok: true, value: id }), (e) => report('started', { ok: false, value: e }));
</script>)";
}

FakeSite::Handler project_site(std::string first_page, std::atomic<int>& loads) {
    return [first_page = std::move(first_page), &loads](HttpRequest const& r) {
        HttpResponse response;
        if (r.path == "/health") {
            response = health_response();
        } else if (r.path == "/r/proj1") {
            response.body = ++loads == 1 ? first_page : "<!doctype html><title>project</title><p>proj1</p>";
        } else if (r.path == "/report") {
            response.content_type = "text/plain";
        } else {
            response.status = 404;
        }
        return response;
    };
}

std::expected<std::string, std::string> started_session(FakeSite const& site, std::chrono::milliseconds limit) {
    auto const started = site.wait_for(
        [](HttpRequest const& r) { return r.path == "/report" && r.body.find("\"started\"") != std::string::npos; },
        limit);
    if (!started) return std::unexpected("the page did not report the start");
    std::string const prefix = R"({"kind":"started","value":{"ok":true,"value":")";
    if (!started->body.starts_with(prefix)) return std::unexpected(started->body);
    auto const end = started->body.find('"', prefix.size());
    if (end == std::string::npos) return std::unexpected(started->body);
    return started->body.substr(prefix.size(), end - prefix.size());
}

std::vector<std::string> transcript_lines(std::filesystem::path const& file) {
    // Read from the file itself: opening the session store would sweep away the temporary files of
    // the running program's writes.
    auto const entries = read_transcript(read_text(file));
    if (!entries) return {"unreadable: " + entries.error().to_string()};
    std::vector<std::string> seen;
    for (auto const& entry : *entries) {
        std::visit(
            [&](auto const& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, entry::Message>)
                    seen.push_back((e.role == Role::Person ? "person: " : "agent: ") + e.text);
                else if constexpr (std::is_same_v<E, entry::Tool>)
                    seen.push_back("tool: " + e.title + " " + std::string(wire_string(e.status)));
                else if constexpr (std::is_same_v<E, entry::Command>)
                    seen.push_back("command: " + e.command + (e.output_file ? " with its output file" : ""));
                else if constexpr (std::is_same_v<E, entry::Error>)
                    seen.push_back("error: " + e.text);
                else
                    seen.push_back("other");
            },
            static_cast<TranscriptEntry::variant const&>(entry));
    }
    return seen;
}

} // namespace corvane::testing
