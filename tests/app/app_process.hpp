#pragma once
// Runs the real `corvane` program with a given environment and collects its exit and output.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace corvane::testing {

struct AppRun {
    pid_t pid = -1;
    std::filesystem::path output;  // standard output and error, together
};

// The environment of this process with `set` applied (an empty value removes the variable).
[[nodiscard]] std::vector<std::string> environment_with(std::map<std::string, std::string> const& set);

[[nodiscard]] AppRun start_app(std::vector<std::string> const& args, std::vector<std::string> const& env,
                               std::filesystem::path const& output);
// The exit status (as from waitpid), waiting up to `limit`; none when it is still running.
[[nodiscard]] std::optional<int> wait_app(AppRun const& run, std::chrono::milliseconds limit);
void stop_app(AppRun const& run);
// The program's own process: the launched process stays behind as the program's guardian and runs
// the program as its child, so windows and web processes belong to that child. Waits up to a few
// seconds for the child to appear; the launched pid when there is none.
[[nodiscard]] pid_t program_pid(pid_t launched);
[[nodiscard]] std::string read_text(std::filesystem::path const& path);
// The close button, as a window manager presses it: WM_DELETE_WINDOW to each shown top-level
// window of the program that `launched` runs (on the display DISPLAY names). Gives how many
// windows it reached.
int request_close(pid_t launched);
// The shown top-level windows (X window ids) of the program that `launched` runs.
[[nodiscard]] std::vector<unsigned long> shown_windows(_XDisplay* display, pid_t launched);
// Writes `text` as the whole file, making its folder first.
void write_file(std::filesystem::path const& path, std::string const& text);

// A private runtime folder (for XDG_RUNTIME_DIR) that is removed with the object, so the program's
// single-instance folder does not outlive the test. Short: the socket inside must fit a Unix
// socket address.
class RuntimeFolder {
public:
    RuntimeFolder();
    ~RuntimeFolder();
    RuntimeFolder(RuntimeFolder const&) = delete;
    RuntimeFolder& operator=(RuntimeFolder const&) = delete;
    [[nodiscard]] std::string text() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

} // namespace corvane::testing
