#pragma once
// Runs the real `corvane` program with a given environment and collects its exit and output.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_site.hpp"
#include "../support/temp_folder.hpp"

struct _XDisplay;  // Xlib's Display

namespace corvane::testing {

struct AppRun {
    pid_t pid = -1;
    std::filesystem::path output;  // standard output and error, together
};

// The environment of this process with `set` applied (an empty value removes the variable).
[[nodiscard]] std::vector<std::string> environment_with(std::map<std::string, std::string> const& set);

// `input`, when given, is the program's standard input (else it reads the test's own).
[[nodiscard]] AppRun start_app(std::vector<std::string> const& args, std::vector<std::string> const& env,
                               std::filesystem::path const& output,
                               std::optional<std::filesystem::path> const& input = std::nullopt);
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
// How many top-level windows (its dialogs among them) the program that `launched` runs shows on
// the display DISPLAY names.
[[nodiscard]] int shown_window_count(pid_t launched);
// Writes `text` as the whole file, making its folder first.
void write_file(std::filesystem::path const& path, std::string const& text);
// The same, as a file anyone may run.
void write_program(std::filesystem::path const& path, std::string const& text);
// Removes a test's folder without throwing. The web engine's helper processes can still be
// writing their caches under it for a moment after the program ended (files appear while the
// tree is walked), so a failed removal is tried again for up to a second.
void remove_folder(std::filesystem::path const& path);
// `text` quoted as one word of the shell.
[[nodiscard]] std::string shell_word(std::string const& text);
// Whether `done` came true before the limit (looked at every 50 ms).
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit);

// `text` as a JSON string.
[[nodiscard]] std::string json_text(std::string const& text);

// The scripted model server (tests/tools/model_server) playing `script`, written to `dir` as
// `script_name` (a list of steps in ".json", an ES module in ".mjs"), in a process group of its
// own. It ends when its standard input closes: the test holds the other end of that pipe, and the
// destructor kills the group as well.
class ModelServer {
public:
    ModelServer(std::filesystem::path const& dir, std::string const& script,
                std::string const& script_name = "model-script.json");
    ~ModelServer();
    ModelServer(ModelServer const&) = delete;
    ModelServer& operator=(ModelServer const&) = delete;

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + m_port; }
    [[nodiscard]] bool running() const;
    [[nodiscard]] std::string requests() const { return read_text(m_log); }

private:
    std::filesystem::path m_log;
    int m_input = -1;
    pid_t m_pid = -1;
    std::string m_port;
};

// The model server's request log, one JSON object a request.
[[nodiscard]] std::vector<nlohmann::json> model_requests(std::string const& log);

// A private runtime folder (for XDG_RUNTIME_DIR) that is removed with the object, so the program's
// single-instance folder does not outlive the test. Short: the socket inside must fit a Unix
// socket address.
class RuntimeFolder {
public:
    [[nodiscard]] std::string text() const { return m_folder.path().string(); }

private:
    tests::TempFolder m_folder{"cvr"};
};

// A private install of the shipped program for one test, in a folder of its own under the build
// tree (so the program can be hard-linked there rather than copied): the program beside its
// session runners, a data folder whose last project is proj1 with `work` as its folder, a HOME,
// and the environment the program runs with. The folder is removed with the object unless kept.
class ProgramFolder {
public:
    ProgramFolder(std::filesystem::path dir, std::filesystem::path const& program);
    ~ProgramFolder();
    ProgramFolder(ProgramFolder const&) = delete;
    ProgramFolder& operator=(ProgramFolder const&) = delete;

    // A session runner beside the program: a launcher that notes its pid in runners.pids and its
    // environment in NAME.env, then becomes `command` (shell words) with its own arguments.
    void add_runner(std::string const& name, std::string const& command) const;
    // The pids the runners noted, in start order.
    [[nodiscard]] std::vector<pid_t> runner_pids() const;
    // A variable of the environment the runner `runner` was last started with (one line of it).
    [[nodiscard]] std::optional<std::string> runner_variable(std::string const& runner, std::string const& name) const;
    // What the program is started with: the private folders, the site and the PATH, with `extra`
    // applied last.
    [[nodiscard]] std::vector<std::string> environment(std::string const& site, std::string const& path,
                                                       std::map<std::string, std::string> const& extra = {}) const;
    // Claude Code's own settings in the folder's HOME: its model is the model server at
    // `model_url` with a test key, Write and Bash run without asking, and `env` adds to the
    // environment the settings give Claude Code (the program strips such variables from an
    // agent's environment, so Claude Code reads them there).
    void point_claude_at(std::string const& model_url, std::map<std::string, std::string> const& env = {}) const;
    // Codex as the scripted fake agent: its session runner plays `script` (logging to `log`), and
    // its own program, in `bin`, gives a version, says it is signed in and answers nothing else.
    void add_scripted_codex(std::filesystem::path const& fake_agent, std::filesystem::path const& script,
                            std::filesystem::path const& log, std::filesystem::path const& bin) const;
    [[nodiscard]] std::filesystem::path program() const { return install / "corvane"; }
    [[nodiscard]] std::filesystem::path transcript(std::string const& id) const;
    void keep() { m_keep = true; }

    std::filesystem::path const dir;
    std::filesystem::path const data;     // the program's data folder
    std::filesystem::path const work;     // proj1's folder
    std::filesystem::path const home;
    std::filesystem::path const install;  // the program and its runners

private:
    RuntimeFolder m_runtime;
    bool m_keep = false;
};

// The folder of the real agents' programs (`claude`) that scripts/setup installs.
[[nodiscard]] std::filesystem::path real_agents_bin();

// A page of the site that starts a session of `agent` in proj1 with `prompt` and reports the
// answer to "/report".
[[nodiscard]] std::string session_start_page(std::string_view agent, std::string_view prompt);
// The site's answers around a project page: "/health", "/r/proj1" (`first_page` on its first load,
// a plain page after; `loads` counts them) and "/report".
[[nodiscard]] FakeSite::Handler project_site(std::string first_page, std::atomic<int>& loads);
// The id of the session the page started, waiting up to `limit` for its report; what went wrong
// instead (no report, or the report itself) when it started none.
[[nodiscard]] std::expected<std::string, std::string> started_session(FakeSite const& site,
                                                                      std::chrono::milliseconds limit);
// A transcript file as lines, one for each entry: "person: …", "agent: …", "tool: TITLE STATUS",
// "command: COMMAND[ with its output file]", "error: …", or "other"; safe to read while the
// program writes it.
[[nodiscard]] std::vector<std::string> transcript_lines(std::filesystem::path const& file);

} // namespace corvane::testing
