#include "app_process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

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
                 std::filesystem::path const& output) {
    AppRun run;
    run.output = output;
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (auto const& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto const& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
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

RuntimeFolder::RuntimeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cvr-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr)  // 0700
        m_path = pattern;
}

RuntimeFolder::~RuntimeFolder() {
    std::error_code error;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, error);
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
std::vector<unsigned long> shown_windows(Display* display, pid_t launched) {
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
} // namespace corvane::testing
