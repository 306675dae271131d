/*
 * Finds programs by walking the PATH of an environment the caller passes in, and asks the login
 * shell for a newer PATH by running it as a child. The lookups keep no state between calls, so a
 * PATH obtained from the shell takes effect only once the caller puts it in the environment it
 * passes. A failed lookup comes back as an empty optional, without the reason.
 */
#include "util/programs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>


#include "json/ascii.hpp"
#include "platform/folders/private_folder.hpp"
#include "platform/process/path_folders.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

// Walks backwards so that the last of several matching pairs is met first. The view points into
// the environment's own text, so it must not outlive it.
std::optional<std::string_view> environment_value(Environment const& environment, std::string_view name) {
    for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
        if (json::equals_ignoring_ascii_case(it->first, name)) return std::string_view(it->second);
    }
    return std::nullopt;
}

bool is_runnable_file(fs::path const& path) {
    // A path ending in "/" has no filename and is refused before the disk is touched.
    if (!path.has_filename() || !is_valid_utf8(path.filename().native())) return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;  // follows links: npm's bin entries are links
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<fs::path> find_executable_if(Environment const& environment, std::string_view name,
                                           CandidateTest const& test) {
    for (std::string_view const folder : platform::path_folders(environment_value(environment, "PATH").value_or(""))) {
        // Joining with "/" lets an absolute name replace the folder: "/opt/bin" and "/usr/bin/git"
        // give "/usr/bin/git".
        fs::path candidate = fs::path(folder) / name;
        if (is_runnable_file(candidate) && (!test || test(candidate))) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_executable(Environment const& environment, std::string_view name) {
    return find_executable_if(environment, name, {});
}

ToolPresence git_installed(Environment const& environment) {
    return find_executable(environment, "git") ? ToolPresence::Installed : ToolPresence::Missing;
}

std::optional<fs::path> exe_in_folder(fs::path const& folder, std::string_view name) {
    fs::path candidate = folder / name;
    // With an error code passed in, a failed look reads as "no such file" instead of throwing.
    // Execute bits are not checked here.
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> program_folder() {
    std::error_code error;
    fs::path const self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
}

Environment environment_with_home() { return platform::current_environment(); }

std::optional<std::string> fresh_path_from_login_shell(Environment const& environment, std::chrono::nanoseconds limit,
                                                       Clock* clock, std::stop_token stop) {
    std::string shell(environment_value(environment, "SHELL").value_or(""));
    if (shell.empty()) {
        // The account record belongs to the C library, so its shell is copied out at once.
        if (passwd const* account = ::getpwuid(::getuid()); account != nullptr && account->pw_shell != nullptr)
            shell = account->pw_shell;
    }
    if (shell.empty()) shell = "/bin/sh";
    // Login scripts may print greetings; the marker tells the answer from them.
    static constexpr std::string_view marker = "corvane-fresh-path:";
    // The C++ escapes leave "$PATH" for the shell to expand after its login scripts have run. No
    // newline is printed after it, so the text needs no trimming.
    Command command{.program = shell,
                    .args = {"-l", "-c", "printf '%s%s' '" + std::string(marker) + "' \"$PATH\""},
                    .environment = environment};
    auto const answer = run_captured(command, limit, {.stdout_cap = short_answer_cap, .clock = clock, .stop = std::move(stop)});
    if (!answer) return std::nullopt;
    // The last marker counts: after "Welcome" and a newline it sits at 8, and with its 19
    // characters the PATH starts at 27.
    auto const at = answer->out.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    std::string path = answer->out.substr(at + marker.size());
    if (path.empty()) return std::nullopt;
    return path;
}

std::expected<fs::path, std::error_code> runner_temp_folder() { return platform::private_runtime_folder("corvane-runner"); }

std::optional<fs::path> resolve_cmd_shim(fs::path const& path) { return path; }

}  // namespace corvane
